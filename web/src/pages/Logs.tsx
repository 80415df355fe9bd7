import { useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { Trash2 } from 'lucide-react';
import { AppHeader } from '@/components/ui/AppHeader';
import {
  DateRangeInput,
  EmptyState,
  ErrorMessage,
  FilterPanel,
  FilterToggleButton,
  LoadingSpinner,
  PageDataHeader,
  PaginationFooter,
  RefreshButton,
  SearchInput,
  SelectInput,
} from '@/components/shared/PageDataView';
import { usePaginatedQuery } from '@/hooks/usePaginatedQuery';
import { confirm, invoke } from '@/lib/shell';
import { formatDatePTBR } from '@/utils/date.utils';
import { tError } from '@/utils/errorMessage';
import { businessLogFilters, countActive } from './logFilters';

export interface LogListItem {
  id: number;
  created_at: string;
  target_id?: string | null;
  target_name?: string | null;
  level: string;
  event_type: string;
  message: string;
  details?: string | null;
}

const LEVEL_COLORS: Record<string, string> = {
  debug: 'bg-gray-100 text-gray-700',
  info: 'bg-blue-100 text-blue-700',
  warning: 'bg-yellow-100 text-yellow-800',
  error: 'bg-red-100 text-red-700',
};

export function LevelBadge({ level }: { level: string }) {
  return <span className={`rounded px-2 py-0.5 text-xs ${LEVEL_COLORS[level] ?? LEVEL_COLORS.info}`}>{level.toUpperCase()}</span>;
}

const EMPTY = { search: '', level: '', eventType: '', dateFrom: '', dateTo: '' };

export default function Logs() {
  const { t } = useTranslation();
  const q = usePaginatedQuery<LogListItem>({
    command: 'query_logs_paginated',
    validateResult: (r) => !!r && Array.isArray((r as { items?: unknown }).items),
  });
  const eventTypes = useQuery({
    queryKey: ['event-types'],
    queryFn: () => invoke<string[]>('get_event_types'),
    staleTime: 60_000,
    gcTime: 300_000,
  });
  const [open, setOpen] = useState(false);
  const [inputs, setInputs] = useState(EMPTY);
  const active = countActive(q.params, ['search', 'level', 'event_type', 'date_from', 'date_to']);

  const cleanup = async () => {
    const ok = await confirm(t('Deseja remover logs com mais de 30 dias? Esta ação não pode ser desfeita.'), {
      title: t('Limpar Logs Antigos'),
      kind: 'warning',
      okLabel: t('Sim, Limpar'),
      cancelLabel: t('Cancelar'),
    });
    if (!ok) return;
    try {
      const count = await invoke<number>('cleanup_old_logs', { days: 30 });
      toast.success(t('{{count}} logs antigos removidos', { count }));
      q.refresh();
    } catch (err) {
      console.error('Erro ao limpar logs:', err);
      toast.error(tError(err, t('Erro ao limpar logs')));
    }
  };

  const apply = () => {
    q.setFilters(businessLogFilters(inputs));
    setOpen(false);
  };
  const clear = () => {
    setInputs(EMPTY);
    q.clearFilters();
    setOpen(false);
  };
  const items = q.data.items;

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-7xl space-y-4 p-6">
        <PageDataHeader title="Logs de Upload" subtitle="Historico completo de eventos e erros (todos os albuns/eventos)" testId="logs-page-title">
          <RefreshButton onClick={q.refresh} isLoading={q.isLoading} />
          <FilterToggleButton onClick={() => setOpen((v) => !v)} activeFiltersCount={active} />
          <button type="button" className="flex items-center gap-1 rounded border border-red-200 px-3 py-1.5 text-sm text-red-600" onClick={() => void cleanup()}>
            <Trash2 className="h-4 w-4" />
            {t('Limpar Antigos')}
          </button>
        </PageDataHeader>
        {open && (
          <FilterPanel onApply={apply} onClear={clear}>
            <SearchInput label="Buscar" placeholder="Buscar em mensagem..." value={inputs.search} onChange={(v) => setInputs((s) => ({ ...s, search: v }))} />
            <SelectInput
              label="Nível"
              value={inputs.level}
              onChange={(v) => setInputs((s) => ({ ...s, level: v }))}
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
              onChange={(v) => setInputs((s) => ({ ...s, eventType: v }))}
              options={[{ value: '', label: 'Todos' }, ...(eventTypes.data ?? []).map((e) => ({ value: e, label: e }))]}
            />
            <div className="md:col-span-2">
              <DateRangeInput
                label="Período"
                dateFrom={inputs.dateFrom}
                dateTo={inputs.dateTo}
                onDateFromChange={(v) => setInputs((s) => ({ ...s, dateFrom: v }))}
                onDateToChange={(v) => setInputs((s) => ({ ...s, dateTo: v }))}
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
                    <LevelBadge level={row.level} />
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
