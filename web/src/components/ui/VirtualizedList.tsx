import { useRef, type ReactNode } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { useTranslation } from 'react-i18next';
import { cn } from '@/lib/utils';

interface Props<T> {
  items: T[];
  renderItem: (item: T, index: number) => ReactNode;
  estimateSize?: number;
  overscan?: number;
  className?: string;
  emptyMessage?: string;
}

/** Draws only the rows in view plus `overscan` on each side, in a box at most 400 px high. */
export function VirtualizedList<T>({ items, renderItem, estimateSize = 64, overscan = 5, className, emptyMessage = 'Nenhum item encontrado' }: Props<T>) {
  const { t } = useTranslation();
  const parentRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => parentRef.current,
    estimateSize: () => estimateSize,
    overscan,
  });
  if (items.length === 0) {
    return <div className="py-6 text-center text-sm text-gray-500">{t(emptyMessage)}</div>;
  }
  return (
    <div ref={parentRef} className={cn('max-h-[400px] overflow-auto', className)} data-testid="virtualized-list">
      <div style={{ height: virtualizer.getTotalSize(), position: 'relative', width: '100%' }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            data-index={row.index}
            ref={virtualizer.measureElement}
            style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${row.start}px)` }}
          >
            {renderItem(items[row.index], row.index)}
          </div>
        ))}
      </div>
    </div>
  );
}
