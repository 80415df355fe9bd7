import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Search } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useDebounce } from '@/hooks/useDebounce';
import type { OrderOption } from '@/types/target.types';

export const ORDER_OPTIONS: { value: OrderOption; label: string }[] = [
  { value: 'data_desc', label: /* i18n */ 'Mais recentes' },
  { value: 'data_asc', label: /* i18n */ 'Mais antigos' },
  { value: 'titulo_asc', label: /* i18n */ 'Título (A-Z)' },
  { value: 'titulo_desc', label: /* i18n */ 'Título (Z-A)' },
];

interface Props {
  filters: { search?: string; order?: OrderOption };
  onSearchChange: (search: string) => void;
  onOrderChange: (order: OrderOption) => void;
  searchPlaceholder: string;
  orderOptions?: typeof ORDER_OPTIONS;
  children?: ReactNode;
}

export function SearchAndOrderBar({ filters, onSearchChange, onOrderChange, searchPlaceholder, orderOptions = ORDER_OPTIONS, children }: Props) {
  const { t } = useTranslation();
  const [text, setText] = useState(filters.search ?? '');
  const debounced = useDebounce(text, 500);
  const report = useRef(onSearchChange);
  report.current = onSearchChange;
  const current = filters.search ?? '';

  useEffect(() => {
    if (debounced !== current) report.current(debounced);
    // Only a settled text is reported; the filter's own changes do not echo back.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [debounced]);

  const lower = searchPlaceholder.toLowerCase();
  const label = lower.includes('álbum') || lower.includes('album') ? t('Buscar por álbum') : t('Buscar por evento');
  return (
    <div className="mb-3 flex flex-wrap items-end gap-3">
      {children}
      <label className="min-w-[240px] flex-1">
        <span className="mb-1 block text-xs font-medium uppercase text-gray-500">{label}</span>
        <span className="relative block">
          <Search className="absolute left-2 top-1/2 h-4 w-4 -translate-y-1/2 text-gray-400" />
          <input
            type="text"
            data-testid="target-search"
            value={text}
            placeholder={t(searchPlaceholder)}
            onChange={(e) => setText(e.target.value)}
            className="h-9 w-full rounded-md border bg-white pl-8 pr-2 text-sm"
          />
        </span>
      </label>
      <label>
        <span className="mb-1 block text-xs font-medium uppercase text-gray-500">{t('Ordenar por')}</span>
        <select
          value={filters.order ?? orderOptions[0].value}
          onChange={(e) => onOrderChange(e.target.value as OrderOption)}
          className="h-9 rounded-md border bg-white px-2 text-sm"
          data-testid="target-order"
        >
          {orderOptions.map((o) => (
            <option key={o.value} value={o.value}>
              {t(o.label)}
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}
