// The business log of one album or event: every request carries the target, clearing the
// filters included, so the tab never lists another target's rows.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { RotateCw } from 'lucide-react';
import { FilterPanel, FilterToggleButton, RefreshButton, SearchInput, SelectInput } from '@/components/shared/PageDataView';
import { LogLevelBadge } from '@/components/shared/LogLevelBadge';
import { useEventTypes } from '@/hooks/useEventTypes';
import { useLogsPaginated } from '@/hooks/useLogsPaginated';
import { countActive } from '@/pages/logFilters';
import type { TargetType } from '@/types/target.types';
import { formatDatePTBR } from '@/utils/date.utils';

export interface AlbumLogsProps {
  targetId: string;
  targetType: TargetType;
  targetName?: string;
}

const EMPTY = { search: '', level: '', eventType: '' };
const LEVEL_OPTIONS = [
  { value: '', label: 'Todos' },
  { value: 'debug', label: 'Debug' },
  { value: 'info', label: 'Info' },
  { value: 'warning', label: 'Warning' },
  { value: 'error', label: 'Error' },
];

export function AlbumLogs({ targetId, targetType, targetName = '' }: AlbumLogsProps) {
  const { t, i18n } = useTranslation();
  const eventTypes = useEventTypes({ enabled: true });
  const q = useLogsPaginated({ target_id: targetId });
  const [open, setOpen] = useState(false);
  const [inputs, setInputs] = useState(EMPTY);
  const active = countActive(q.params, ['search', 'level', 'event_type']);
  const set = (key: keyof typeof EMPTY, value: string) => setInputs((s) => ({ ...s, [key]: value }));

  const apply = () => {
    q.setFilters({
      target_id: targetId,
      search: inputs.search || undefined,
      level: inputs.level || undefined,
      event_type: inputs.eventType || undefined,
    });
    setOpen(false);
  };
  const clear = () => {
    setInputs(EMPTY);
    q.clearFilters();
    q.setFilters({ target_id: targetId });
    setOpen(false);
  };

  // A failed fetch shows the same empty view as an empty page.
  const items = q.error ? [] : q.data.items;
  const total = q.error ? 0 : q.data.total;
  const typeLabel = targetType === 'evento' ? t('Evento') : t('Álbum');
  const totalText = new Intl.NumberFormat(i18n.language || 'pt-BR').format(total);

  return (
    <div className="space-y-4" data-testid="album-logs">
      <div className="flex items-center justify-between">
        <h2 className="text-lg font-semibold text-gray-900">{t('Logs')}</h2>
        <div className="flex items-center gap-2">
          <RefreshButton onClick={q.refresh} isLoading={q.isLoading} />
          <FilterToggleButton onClick={() => setOpen((v) => !v)} activeFiltersCount={active} />
        </div>
      </div>

      {open && (
        <FilterPanel onApply={apply} onClear={clear}>
          <SearchInput label="Buscar" placeholder="Buscar em mensagem..." value={inputs.search} onChange={(v) => set('search', v)} />
          <SelectInput label="Nível" value={inputs.level} onChange={(v) => set('level', v)} options={LEVEL_OPTIONS} />
          <SelectInput
            label="Tipo de Evento"
            value={inputs.eventType}
            onChange={(v) => set('eventType', v)}
            options={[{ value: '', label: 'Todos' }, ...(eventTypes.data ?? []).map((e) => ({ value: e, label: e }))]}
          />
        </FilterPanel>
      )}

      <div className="rounded-lg bg-white shadow-sm">
        <div className="border-b px-4 py-3">
          <h3 className="font-medium text-gray-900" data-testid="album-logs-heading">
            {t('Logs do {{type}} ({{total}})', { type: typeLabel, total: totalText })}
          </h3>
          {targetName && <p className="text-xs text-gray-500 [font-variant-caps:small-caps]">{targetName}</p>}
        </div>

        {q.isLoading ? (
          <div className="flex justify-center py-10" data-testid="album-logs-loading">
            <RotateCw className="h-6 w-6 animate-spin text-gray-400" />
          </div>
        ) : items.length === 0 ? (
          <div className="flex flex-col items-center gap-3 py-10 text-sm text-gray-500" data-testid="album-logs-empty">
            <p>{t('Nenhum log encontrado')}</p>
            {active > 0 && (
              <button type="button" onClick={clear} className="rounded-md border px-3 py-1.5 text-sm text-gray-700 hover:bg-gray-50">
                {t('Limpar Filtros')}
              </button>
            )}
          </div>
        ) : (
          // The date, the level and the type take the width their text needs in every language
          // (a date of "en" is four characters longer than one of "pt"); the message the rest.
          <table className="w-full text-sm" data-testid="album-logs-table">
            <thead>
              <tr className="text-left text-xs uppercase text-gray-500">
                <th className="whitespace-nowrap px-4 py-2">{t('Data/Hora')}</th>
                <th className="whitespace-nowrap py-2 pr-4">{t('Nível')}</th>
                <th className="whitespace-nowrap py-2 pr-4">{t('Tipo')}</th>
                <th className="w-full py-2 pr-4">{t('Mensagem')}</th>
              </tr>
            </thead>
            <tbody>
              {items.map((row) => (
                <tr key={row.id} className="border-t align-top" data-testid="album-log-row">
                  <td className="whitespace-nowrap px-4 py-2 font-mono text-xs">{formatDatePTBR(row.created_at)}</td>
                  <td className="whitespace-nowrap py-2 pr-4">
                    <LogLevelBadge level={row.level} />
                  </td>
                  <td className="py-2 pr-4 text-xs">
                    <div className="w-40 truncate" title={row.event_type}>
                      {row.event_type}
                    </div>
                  </td>
                  <td className="max-w-0 py-2 pr-4">
                    <div className="truncate" title={row.message}>
                      {row.message}
                    </div>
                    {row.details && (
                      <div className="truncate text-xs text-gray-500" title={row.details}>
                        {row.details}
                      </div>
                    )}
                    {row.file_path && (
                      <div className="truncate font-mono text-xs text-gray-400" title={row.file_path}>
                        {row.file_path}
                      </div>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}

        {!q.error && q.data.total_pages > 1 && (
          <div className="flex items-center justify-between border-t px-4 py-2 text-sm" data-testid="album-logs-paging">
            <span>{t('Página {{current}} de {{total}}', { current: q.data.page, total: q.data.total_pages })}</span>
            <div className="flex gap-2">
              <button
                type="button"
                disabled={q.data.page <= 1}
                onClick={() => q.goToPage(q.data.page - 1)}
                className="rounded-md border px-3 py-1 disabled:opacity-50"
              >
                {t('Anterior')}
              </button>
              <button
                type="button"
                disabled={q.data.page >= q.data.total_pages}
                onClick={() => q.goToPage(q.data.page + 1)}
                className="rounded-md border px-3 py-1 disabled:opacity-50"
              >
                {t('Próxima')}
              </button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
