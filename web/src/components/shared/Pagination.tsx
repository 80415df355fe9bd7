import { useState, type KeyboardEvent } from 'react';
import { ChevronLeft, ChevronRight, ChevronsLeft, ChevronsRight } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { cn } from '@/lib/utils';

export type PageEntry = number | '...';

/** At most 7 entries: every page, or the first and last with the current neighbourhood. */
export function pageEntries(current: number, total: number): PageEntry[] {
  if (total <= 7) return Array.from({ length: total }, (_, i) => i + 1);
  if (current <= 4) return [1, 2, 3, 4, 5, '...', total];
  if (current >= total - 3) return [1, '...', total - 4, total - 3, total - 2, total - 1, total];
  return [1, '...', current - 1, current, current + 1, '...', total];
}

/** The jump field's text as a page, or null when it names none. */
export function parseJump(text: string, totalPages: number): number | null {
  if (!/^\s*[+-]?\d+\s*$/.test(text)) return null;
  const n = parseInt(text, 10);
  return n >= 1 && n <= totalPages ? n : null;
}

interface Props {
  currentPage: number;
  totalPages: number;
  total: number;
  perPage: number;
  onPageChange: (page: number) => void;
  className?: string;
}

// One page needs no navigator.
export const showsPages = (totalPages: number) => totalPages > 1;

export function Pagination({ currentPage, totalPages, total, perPage, onPageChange, className }: Props) {
  const { t } = useTranslation();
  const [jump, setJump] = useState('');
  if (!showsPages(totalPages)) return null;
  const start = (currentPage - 1) * perPage + 1;
  const end = Math.min(currentPage * perPage, total);
  const applyJump = () => {
    if (jump.trim() === '') return;
    const page = parseJump(jump, totalPages);
    if (page === null) return;
    onPageChange(page);
    setJump('');
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') applyJump();
  };
  const btn = 'inline-flex h-8 min-w-8 items-center justify-center rounded border px-2 text-sm disabled:opacity-40';
  return (
    <div className={cn('flex flex-wrap items-center justify-between gap-3', className)} data-testid="pagination">
      <p className="text-sm text-gray-600">{t('Mostrando {{start}} a {{end}} de {{total}} resultados', { start, end, total })}</p>
      <div className="flex items-center gap-1">
        <label className="mr-2 flex items-center gap-1 text-sm text-gray-600">
          {t('Ir para:')}
          <input
            type="number"
            min={1}
            max={totalPages}
            placeholder="#"
            value={jump}
            onChange={(e) => setJump(e.target.value)}
            onKeyDown={onKey}
            onBlur={applyJump}
            className="h-8 w-16 rounded border px-2"
            data-testid="pagination-jump"
          />
        </label>
        <button type="button" className={btn} title={t('Primeira página')} disabled={currentPage <= 1} onClick={() => onPageChange(1)}>
          <ChevronsLeft className="h-4 w-4" />
        </button>
        <button type="button" className={btn} title={t('Página anterior')} disabled={currentPage <= 1} onClick={() => onPageChange(Math.max(1, currentPage - 1))}>
          <ChevronLeft className="h-4 w-4" />
        </button>
        {pageEntries(currentPage, totalPages).map((entry, i) =>
          entry === '...' ? (
            <span key={`e${i}`} className="px-1 text-gray-500">
              ...
            </span>
          ) : (
            <button
              type="button"
              key={entry}
              aria-current={entry === currentPage ? 'page' : undefined}
              className={cn(btn, entry === currentPage && 'border-accent bg-accent text-white')}
              onClick={() => onPageChange(entry)}
            >
              {entry}
            </button>
          ),
        )}
        <button
          type="button"
          className={btn}
          title={t('Próxima página')}
          disabled={currentPage >= totalPages}
          onClick={() => onPageChange(Math.min(totalPages, currentPage + 1))}
        >
          <ChevronRight className="h-4 w-4" />
        </button>
        <button type="button" className={btn} title={t('Última página')} disabled={currentPage >= totalPages} onClick={() => onPageChange(totalPages)}>
          <ChevronsRight className="h-4 w-4" />
        </button>
      </div>
    </div>
  );
}
