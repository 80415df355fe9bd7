import type { ReactNode } from 'react';
import { Filter, RotateCw, Search, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { cn } from '@/lib/utils';
import { Pagination, showsPages } from './Pagination';

export function PageDataHeader({ title, subtitle, testId, children }: { title: string; subtitle?: string; testId?: string; children?: ReactNode }) {
  const { t } = useTranslation();
  return (
    <div className="mb-4 flex flex-wrap items-start justify-between gap-3" data-testid={testId}>
      <div>
        <h1 className="text-2xl font-semibold text-gray-900">{t(title)}</h1>
        {subtitle && <p className="text-sm text-gray-500">{t(subtitle)}</p>}
      </div>
      {children && <div className="flex items-center gap-2">{children}</div>}
    </div>
  );
}

export function RefreshButton({ onClick, isLoading }: { onClick: () => void; isLoading?: boolean }) {
  const { t } = useTranslation();
  return (
    <button type="button" onClick={onClick} disabled={isLoading} className="inline-flex h-9 items-center gap-1 rounded-md bg-gray-100 px-3 text-sm hover:bg-gray-200 disabled:opacity-50">
      <RotateCw className={cn('h-4 w-4', isLoading && 'animate-spin')} />
      {t('Atualizar')}
    </button>
  );
}

export function FilterToggleButton({ onClick, activeFiltersCount }: { onClick: () => void; activeFiltersCount: number }) {
  const { t } = useTranslation();
  return (
    <button type="button" onClick={onClick} className="inline-flex h-9 items-center gap-1 rounded-md bg-gray-100 px-3 text-sm hover:bg-gray-200">
      <Filter className="h-4 w-4" />
      {t('Filtros')}
      {activeFiltersCount > 0 && <span className="rounded-full bg-blue-600 px-1.5 text-xs text-white">{activeFiltersCount}</span>}
    </button>
  );
}

export function FilterPanel({ onApply, onClear, children }: { onApply: () => void; onClear: () => void; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <div className="mb-4 rounded-lg border bg-gray-50 p-4">
      <div className="grid gap-3 md:grid-cols-3">{children}</div>
      <div className="mt-3 flex justify-end gap-2">
        <button type="button" onClick={onClear} className="inline-flex h-9 items-center gap-1 rounded-md border bg-white px-3 text-sm">
          <X className="h-4 w-4" />
          {t('Limpar')}
        </button>
        <button type="button" onClick={onApply} className="inline-flex h-9 items-center gap-1 rounded-md bg-accent px-3 text-sm text-white">
          <Filter className="h-4 w-4" />
          {t('Aplicar Filtros')}
        </button>
      </div>
    </div>
  );
}

export function SearchInput({ value, onChange, placeholder, label }: { value: string; onChange: (v: string) => void; placeholder?: string; label?: string }) {
  const { t } = useTranslation();
  return (
    <label className="block">
      {label && <span className="mb-1 block text-xs font-medium uppercase text-gray-500">{t(label)}</span>}
      <span className="relative block">
        <Search className="absolute left-2 top-1/2 h-4 w-4 -translate-y-1/2 text-gray-400" />
        <input
          type="text"
          value={value}
          placeholder={placeholder ? t(placeholder) : undefined}
          onChange={(e) => onChange(e.target.value)}
          className="h-9 w-full rounded-md border bg-white pl-8 pr-2 text-sm"
        />
      </span>
    </label>
  );
}

export interface Option {
  value: string;
  label: string;
}

export function SelectInput({ value, onChange, label, options }: { value: string; onChange: (v: string) => void; label: string; options: Option[] }) {
  const { t } = useTranslation();
  return (
    <label className="block">
      <span className="mb-1 block text-xs font-medium uppercase text-gray-500">{t(label)}</span>
      <select value={value} onChange={(e) => onChange(e.target.value)} className="h-9 w-full rounded-md border bg-white px-2 text-sm">
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {t(o.label)}
          </option>
        ))}
      </select>
    </label>
  );
}

export function DateRangeInput({
  dateFrom,
  dateTo,
  onDateFromChange,
  onDateToChange,
  label,
}: {
  dateFrom: string;
  dateTo: string;
  onDateFromChange: (v: string) => void;
  onDateToChange: (v: string) => void;
  label: string;
}) {
  const { t } = useTranslation();
  return (
    <div>
      <span className="mb-1 block text-xs font-medium uppercase text-gray-500">{t(label)}</span>
      <div className="flex gap-2">
        <input type="date" value={dateFrom} onChange={(e) => onDateFromChange(e.target.value)} className="h-9 flex-1 rounded-md border px-2 text-sm" />
        <input type="date" value={dateTo} onChange={(e) => onDateToChange(e.target.value)} className="h-9 flex-1 rounded-md border px-2 text-sm" />
      </div>
    </div>
  );
}

export function RadioGroup({ value, onChange, label, options }: { value: string; onChange: (v: string) => void; label: string; options: Option[] }) {
  const { t } = useTranslation();
  return (
    <fieldset>
      <legend className="mb-1 text-xs font-medium uppercase text-gray-500">{t(label)}</legend>
      <div className="flex flex-wrap gap-3">
        {options.map((o) => (
          <label key={o.value} className="flex items-center gap-1 text-sm">
            <input type="radio" name={label} value={o.value} checked={value === o.value} onChange={() => onChange(o.value)} />
            {t(o.label)}
          </label>
        ))}
      </div>
    </fieldset>
  );
}

export function ErrorMessage({ error, type }: { error: string; type: string }) {
  const { t } = useTranslation();
  return (
    <div className="rounded-lg border border-red-200 bg-red-50 p-4 text-sm text-red-700">{t('Erro ao carregar {{type}}: {{error}}', { type, error })}</div>
  );
}

export function LoadingSpinner() {
  return (
    <div className="flex min-h-[300px] items-center justify-center">
      <div className="h-8 w-8 animate-spin rounded-full border-4 border-accent border-t-transparent" />
    </div>
  );
}

export function EmptyState({ icon, message, hasFilters, onClearFilters }: { icon?: ReactNode; message: string; hasFilters?: boolean; onClearFilters?: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="flex flex-col items-center gap-2 py-12 text-gray-500" data-testid="empty-state">
      {icon}
      <p>{t(message)}</p>
      {hasFilters && onClearFilters && (
        <button type="button" onClick={onClearFilters} className="rounded-md border px-3 py-1 text-sm">
          {t('Limpar Filtros')}
        </button>
      )}
    </div>
  );
}

export function TableContainer({ children }: { children: ReactNode }) {
  return (
    <div className="overflow-x-auto rounded-lg border bg-white">
      <table className="w-full text-sm">{children}</table>
    </div>
  );
}

export function TableHeaderCell({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  return <th className="px-4 py-2 text-left text-xs font-medium uppercase text-gray-500">{typeof children === 'string' ? t(children) : children}</th>;
}

export function PaginationFooter({
  isLoading,
  hasItems,
  currentPage,
  totalPages,
  total,
  perPage,
  onPageChange,
}: {
  isLoading: boolean;
  hasItems: boolean;
  currentPage: number;
  totalPages: number;
  total: number;
  perPage: number;
  onPageChange: (page: number) => void;
}) {
  // No navigator, no bar.
  if (isLoading || !hasItems || !showsPages(totalPages)) return null;
  return (
    <div className="mt-3 rounded-lg border bg-white px-4 py-2">
      <Pagination currentPage={currentPage} totalPages={totalPages} total={total} perPage={perPage} onPageChange={onPageChange} />
    </div>
  );
}
