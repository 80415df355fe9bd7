import { useTranslation } from 'react-i18next';
import type { AlbumListFilters } from '@/types/target.types';
import { SearchAndOrderBar } from './SearchAndOrderBar';

const TIPO_OPTIONS = [
  { value: '', label: /* i18n */ 'Todos' },
  { value: 'publico', label: /* i18n */ 'Público' },
  { value: 'eventos', label: /* i18n */ 'Eventos' },
  { value: 'privado', label: /* i18n */ 'Privado' },
];

const STATUS_OPTIONS = [
  { value: '', label: /* i18n */ 'Todos' },
  { value: '1', label: /* i18n */ 'Online' },
  { value: '0', label: /* i18n */ 'Offline' },
];

export function AlbumFilterBar({ filters, onFilterChange }: { filters: AlbumListFilters; onFilterChange: (f: AlbumListFilters) => void }) {
  const { t } = useTranslation();
  const select = (label: string, value: string, options: typeof TIPO_OPTIONS, onChange: (v: string) => void) => (
    <label>
      <span className="mb-1 block text-xs font-medium uppercase text-gray-500">{t(label)}</span>
      <select value={value} onChange={(e) => onChange(e.target.value)} className="h-9 rounded-md border bg-white px-2 text-sm">
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {t(o.label)}
          </option>
        ))}
      </select>
    </label>
  );
  return (
    <SearchAndOrderBar
      filters={filters}
      searchPlaceholder={/* i18n */ 'Busque pelo título do álbum'}
      onSearchChange={(search) => onFilterChange({ ...filters, search })}
      onOrderChange={(order) => onFilterChange({ ...filters, order })}
    >
      {select(/* i18n */ 'Tipo do álbum', filters.tipo ?? '', TIPO_OPTIONS, (tipo) => {
        const next = { ...filters };
        if (tipo) next.tipo = tipo;
        else delete next.tipo;
        onFilterChange(next);
      })}
      {select(/* i18n */ 'Status', filters.status ?? '', STATUS_OPTIONS, (status) => onFilterChange({ ...filters, status }))}
    </SearchAndOrderBar>
  );
}

export function EventoFilterBar({ filters, onFilterChange }: { filters: AlbumListFilters; onFilterChange: (f: AlbumListFilters) => void }) {
  return (
    <SearchAndOrderBar
      filters={filters}
      searchPlaceholder={/* i18n */ 'Busque pelo título do evento'}
      onSearchChange={(search) => onFilterChange({ ...filters, search })}
      onOrderChange={(order) => onFilterChange({ ...filters, order })}
    />
  );
}
