import { cn } from '@/lib/utils';

export function Logo({ className }: { className?: string }) {
  return (
    <svg
      width="92"
      height="42"
      viewBox="0 0 65 18"
      fill="#2DC6F0"
      role="img"
      aria-label="Orvane"
      className={cn('select-none', className)}
    >
      <circle cx="7.05" cy="9" r="5.9" fill="none" stroke="#2DC6F0" strokeWidth="2.3" />
      <g transform="translate(-1 0)">
        <path d="M17 4h2.4v1.6c.8-1.2 2-1.8 3.4-1.8v2.5c-2 0-3.4.9-3.4 3.2V15H17z" />
        <path d="M24 4h2.6l2.6 7.6L31.8 4h2.6l-4 11h-2.4z" />
        <path d="M40 3.8c3 0 4.6 1.4 4.6 4.2V15h-2.3v-1.2c-.7 1-1.8 1.4-3.1 1.4-2 0-3.4-1.1-3.4-2.9 0-2 1.6-3 4-3h2.4v-.3c0-1.5-.9-2.9-2.3-2.9-1 0-2 .3-2.8.9l-.9-1.7c1-.9 2.4-1.5 3.8-1.5zm-1.7 8.3c0 .8.7 1.3 1.7 1.3 1.2 0 2.1-.6 2.5-1.6v-1.2h-2.2c-1.4 0-2 .5-2 1.5z" />
        <path d="M46.5 4h2.4v1.3c.8-1 2-1.5 3.4-1.5 2.3 0 3.8 1.4 3.8 4.1V15h-2.4V8.4c0-1.6-.8-2.4-2.1-2.4-1.5 0-2.6 1-2.6 2.8V15h-2.5z" />
      </g>
      {/* The "e" is a stroke (its bar, then the bowl), clear of the "n" before it. */}
      <path d="M57.7 9.5H63.8A3.05 4.6 0 1 0 63.09 12.46" fill="none" stroke="#2DC6F0" strokeWidth="2.2" />
    </svg>
  );
}
