import { useTranslation } from 'react-i18next';
import { AppHeader } from '@/components/ui/AppHeader';
import {
  DateRangeInput,
  EmptyState,
  ErrorMessage,
  FilterPanel,
  LoadingSpinner,
  PageDataHeader,
  PaginationFooter,
  SearchInput,
  SelectInput,
} from '@/components/shared/PageDataView';
import { LogLevelBadge } from '@/components/shared/LogLevelBadge';
import { useEventTypes } from '@/hooks/useEventTypes';
import { useLogsPaginated } from '@/hooks/useLogsPaginated';
import { formatDatePTBR } from '@/utils/date.utils';
import { businessLogFilters, countActive } from './logFilters';
import { LogHeaderActions, useLogCleanup, useLogFilterInputs } from './logPage';

export type { LogListItem } from '@/types/logs.types';

const EMPTY = { search: '', level: '', eventType: '', dateFrom: '', dateTo: '' };

export default function Logs() {
  const { t } = useTranslation();
  const q = useLogsPaginated();
  const eventTypes = useEventTypes({ enabled: true });
  const filters = useLogFilterInputs(EMPTY, businessLogFilters, q);
  const { open, inputs, apply, clear } = filters;
  const active = countActive(q.params, ['search', 'level', 'event_type', 'date_from', 'date_to']);

  const cleanup = useLogCleanup(
    'cleanup_old_logs',
    {
      question: t('Deseja remover logs com mais de 30 dias? Esta ação não pode ser desfeita.'),
      title: t('Limpar Logs Antigos'),
      removed: (count) => t('{{count}} logs antigos removidos', { count }),
      consoleFailure: 'Erro ao limpar logs:',
      failure: t('Erro ao limpar logs'),
    },
    q.refresh,
  );
  const items = q.data.items;

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-7xl space-y-4 p-6">
        <PageDataHeader title="Logs de Upload" subtitle="Historico completo de eventos e erros (todos os albuns/eventos)" testId="logs-page-title">
          <LogHeaderActions onRefresh={q.refresh} isLoading={q.isLoading} onToggleFilters={filters.toggle} activeFiltersCount={active} onCleanup={cleanup} />
        </PageDataHeader>
        {open && (
          <FilterPanel onApply={apply} onClear={clear}>
            <SearchInput label="Buscar" placeholder="Buscar em mensagem..." value={inputs.search} onChange={(v) => filters.set('search', v)} />
            <SelectInput
              label="Nível"
              value={inputs.level}
              onChange={(v) => filters.set('level', v)}
              options={[
                { value: '', label: 'Todos' },
                { value: 'debug', label: 'Debug' },
                { value: 'info', label: 'Info' },
                { value: 'warning', label: 'Warning' },
                { value: 'error', label: 'Error' },
              ]}
            />
            <SelectInput
              label="Tipo de Evento"
              value={inputs.eventType}
              onChange={(v) => filters.set('eventType', v)}
              options={[{ value: '', label: 'Todos' }, ...(eventTypes.data ?? []).map((e) => ({ value: e, label: e }))]}
            />
            <div className="md:col-span-2">
              <DateRangeInput
                label="Período"
                dateFrom={inputs.dateFrom}
                dateTo={inputs.dateTo}
                onDateFromChange={(v) => filters.set('dateFrom', v)}
                onDateToChange={(v) => filters.set('dateTo', v)}
              />
            </div>
          </FilterPanel>
        )}
        {q.error ? (
          <ErrorMessage error={q.error} type="logs" />
        ) : q.isLoading ? (
          <LoadingSpinner />
        ) : items.length === 0 ? (
          <EmptyState message="Nenhum log encontrado" hasFilters={active > 0} onClearFilters={clear} />
        ) : (
          <table className="w-full rounded-lg bg-white text-sm shadow-sm" data-testid="logs-table">
            <thead>
              <tr className="text-left text-gray-500">
                <th className="p-2">{t('Data/Hora')}</th>
                <th>{t('Target')}</th>
                <th>{t('Nivel')}</th>
                <th>{t('Tipo')}</th>
                <th>{t('Mensagem')}</th>
              </tr>
            </thead>
            <tbody>
              {items.map((row) => (
                <tr key={row.id} className="border-t">
                  <td className="p-2 whitespace-nowrap">{formatDatePTBR(row.created_at)}</td>
                  <td>
                    <div className="font-semibold">{row.target_name || row.target_id || '-'}</div>
                    {row.event_type && <div className="text-xs text-gray-500">{row.event_type}</div>}
                  </td>
                  <td>
                    <LogLevelBadge level={row.level} />
                  </td>
                  <td className="font-mono text-xs">{row.event_type}</td>
                  <td className="max-w-md">
                    <div className="truncate" title={row.details ? `${row.message}\n\n${t('Detalhes: ')}${row.details}` : row.message}>
                      {row.message}
                    </div>
                    {row.details && (
                      <div className="truncate text-xs text-gray-500" title={row.details}>
                        {row.details}
                      </div>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <PaginationFooter
          isLoading={q.isLoading}
          hasItems={items.length > 0}
          currentPage={q.data.page}
          totalPages={q.data.total_pages}
          total={q.data.total}
          perPage={q.data.per_page}
          onPageChange={q.goToPage}
        />
      </main>
    </div>
  );
}
