import type { KeyboardEvent } from 'react';
import { ArrowDown, ArrowUp } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { cn } from '@/lib/utils';

export type SortDirection = 'ASC' | 'DESC';

export interface SortState {
  field: string;
  direction: SortDirection;
}

/** A new column starts ascending; an active ascending column turns descending. */
export function nextSortDirection(sortKey: string, current?: SortState | null): SortDirection {
  const active = current?.field === sortKey;
  return active && current?.direction === 'ASC' ? 'DESC' : 'ASC';
}

interface Props {
  label: string;
  sortKey: string;
  currentSort?: SortState | null;
  onSort: (field: string, direction: SortDirection) => void;
  className?: string;
}

export function SortableTableHeader({ label, sortKey, currentSort, onSort, className }: Props) {
  const { t } = useTranslation();
  const active = currentSort?.field === sortKey;
  const dir = active ? currentSort?.direction : undefined;
  const fire = () => onSort(sortKey, nextSortDirection(sortKey, currentSort));
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      fire();
    }
  };
  return (
    <th
      role="button"
      tabIndex={0}
      aria-sort={dir === 'ASC' ? 'ascending' : dir === 'DESC' ? 'descending' : 'none'}
      onClick={fire}
      onKeyDown={onKey}
      className={cn('cursor-pointer select-none px-4 py-2 text-left text-xs font-medium uppercase text-gray-500', className)}
    >
      <span className="inline-flex items-center gap-1">
        {t(label)}
        <span className="inline-flex flex-col">
          <ArrowUp className={cn('h-3 w-3', dir === 'ASC' ? 'text-accent' : 'opacity-30')} />
          <ArrowDown className={cn('h-3 w-3', dir === 'DESC' ? 'text-accent' : 'opacity-30')} />
        </span>
      </span>
    </th>
  );
}
