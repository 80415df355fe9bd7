import { forwardRef, type HTMLAttributes } from 'react';
import { cn } from '@/lib/utils';

type DivProps = HTMLAttributes<HTMLDivElement>;

export const Card = forwardRef<HTMLDivElement, DivProps>(({ className, ...p }, ref) => (
  <div ref={ref} className={cn('rounded-lg border border-gray-200 bg-white shadow-sm', className)} {...p} />
));
Card.displayName = 'Card';
export const CardHeader = forwardRef<HTMLDivElement, DivProps>(({ className, ...p }, ref) => (
  <div ref={ref} className={cn('flex flex-col space-y-1.5 p-6', className)} {...p} />
));
CardHeader.displayName = 'CardHeader';
export const CardTitle = forwardRef<HTMLHeadingElement, HTMLAttributes<HTMLHeadingElement>>(({ className, ...p }, ref) => (
  <h3 ref={ref} className={cn('text-lg font-semibold leading-none', className)} {...p} />
));
CardTitle.displayName = 'CardTitle';
export const CardDescription = forwardRef<HTMLParagraphElement, HTMLAttributes<HTMLParagraphElement>>(({ className, ...p }, ref) => (
  <p ref={ref} className={cn('text-sm text-gray-500', className)} {...p} />
));
CardDescription.displayName = 'CardDescription';
export const CardContent = forwardRef<HTMLDivElement, DivProps>(({ className, ...p }, ref) => (
  <div ref={ref} className={cn('p-6 pt-0', className)} {...p} />
));
CardContent.displayName = 'CardContent';
export const CardFooter = forwardRef<HTMLDivElement, DivProps>(({ className, ...p }, ref) => (
  <div ref={ref} className={cn('flex items-center p-6 pt-0', className)} {...p} />
));
CardFooter.displayName = 'CardFooter';
