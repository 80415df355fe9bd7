import { useEffect, useState } from 'react';
import { AlertTriangle, WifiOff } from 'lucide-react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { Checkbox } from '@/components/ui/Checkbox';
import { FilterToggleButton, LoadingSpinner, RefreshButton } from '@/components/shared/PageDataView';
import { Pagination } from '@/components/shared/Pagination';
import { SortableTableHeader, type SortState } from '@/components/shared/SortableTableHeader';
import {
  activeFilterCount,
  EMPTY_PANEL,
  FileCell,
  originLabel,
  panelToFilters,
  ProgressCell,
  QueueFilterPanel,
  StatusBadge,
  StatusCards,
  STALE_QUEUE_REFRESH_INTERVAL_MS,
  type PanelValues,
} from '@/components/upload/queueWidgets';
import { useQueueStats } from '@/hooks/useQueueStats';
import { compactParams } from '@/hooks/useUploadsPaginated';
import { useQueueItemsPaginated } from '@/hooks/useQueueItemsPaginated';
import { invoke } from '@/lib/shell';
import { dataCleanupService } from '@/services/data-cleanup.service';
import type { TargetDetails, TargetType } from '@/types/target.types';
import { formatDatePTBR } from '@/utils/date.utils';
import { getErrorMessage, tError } from '@/utils/errorMessage';
import { formatFileSize } from '@/utils/validation-helpers';
import { getRecurrentQueueIssue } from './queueIssueBanner';
import { buildClearCompletedToastMessage } from './queueNotifications';
import { parseQueueStatusQuery } from './queueStatusFilters';

export default function QueueTab({ target }: { target: TargetDetails; targetType: TargetType }) {
  const { t } = useTranslation();
  const targetId = target.id;
  const list = useQueueItemsPaginated(targetId);
  const { params, data, isLoading, error } = list;
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const clearSelection = () => setSelected(new Set());
  const toggleSelection = (id: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const filters = compactParams(params);
  delete filters.page;
  delete filters.per_page;
  const { stats, refresh: refreshStats } = useQueueStats(targetId, 1000, filters);
  const [panel, setPanel] = useState<PanelValues>(EMPTY_PANEL);
  const [open, setOpen] = useState(false);

  useEffect(() => setSelected(new Set()), [targetId]);

  useEffect(() => {
    const timer = setInterval(() => {
      list.refresh();
      void refreshStats();
    }, STALE_QUEUE_REFRESH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [list.refresh, refreshStats]);

  const statusText = typeof params.status === 'string' ? params.status : '';
  useEffect(() => {
    setPanel((p) => ({ ...p, statuses: parseQueueStatusQuery(statusText) }));
  }, [statusText]);

  const both = () => {
    list.refresh();
    void refreshStats();
  };
  const apply = (values: PanelValues) => {
    list.setFilters(panelToFilters(values, false));
    setOpen(false);
  };
  const clear = () => {
    setPanel(EMPTY_PANEL);
    list.clearFilters();
    setOpen(false);
  };
  const filtersActive = activeFilterCount(params, false) > 0;

  const retry = async () => {
    const count = selected.size;
    try {
      const n = await invoke<number>('retry_uploads_batch', { uploadIds: [...selected] });
      if (n > 0) {
        toast.success(t('{{count}} upload(s) retentado(s)', { count: n }), {
          description: n < count ? t('{{count}} item(ns) ignorado(s) (apenas falhados podem ser retentados)', { count: count - n }) : undefined,
        });
      } else {
        toast.info(t('Nenhum upload selecionado pode ser retentado'), { description: t('Apenas uploads com status "falhado" podem ser retentados') });
      }
      clearSelection();
      both();
    } catch (err) {
      toast.error(t('Erro ao retentar uploads'), { description: tError(err, t('Erro desconhecido')) });
    }
  };
  const cancel = async () => {
    try {
      const n = await invoke<number>('cancel_uploads_batch', { uploadIds: [...selected] });
      toast.success(t('{{count}} uploads cancelados', { count: n }));
      clearSelection();
      both();
    } catch (err) {
      toast.error(tError(err, t('Erro ao cancelar uploads')));
    }
  };
  const clearFinished = async () => {
    try {
      const n = await invoke<number>('clear_completed_and_failed', { targetId });
      if (n > 0) toast.success(buildClearCompletedToastMessage(n, stats.done, stats.failed, filtersActive));
      both();
    } catch (err) {
      toast.error(tError(err, t('Erro ao limpar itens da fila')));
    }
  };

  const issue = getRecurrentQueueIssue(data.items);
  const resetLocal = async () => {
    if (!window.confirm(t('Isso vai apagar todos os dados locais (fila, cache, logs) e fechar o app. Suas credenciais e configurações no Orvane não são afetadas. Continuar?'))) return;
    try {
      await dataCleanupService.clearAllDataAndExit();
    } catch (err) {
      toast.error(tError(getErrorMessage(err, ''), t('Falha ao resetar dados: ')) || t('Falha ao resetar dados: '));
    }
  };

  if (isLoading && data.items.length === 0) return <LoadingSpinner />;
  if (stats.total === 0 && !filtersActive && data.items.length === 0) {
    return (
      <div className="rounded-lg bg-white p-10 text-center text-gray-500" data-testid="queue-empty">
        <p className="font-medium">{t('Fila vazia')}</p>
        <p className="text-sm">{t('Nenhum arquivo na fila de upload para este álbum/evento.')}</p>
      </div>
    );
  }
  const sort: SortState | null = params.order_by ? { field: String(params.order_by), direction: params.order_dir === 'ASC' ? 'ASC' : 'DESC' } : null;
  const onSort = (field: string, direction: 'ASC' | 'DESC') => list.setFilters({ order_by: field, order_dir: direction });
  const rows = data.items;
  const allOnPage = rows.length > 0 && rows.every((r) => selected.has(r.id));
  const someOnPage = rows.some((r) => selected.has(r.id));
  const th = 'px-3 py-2 text-left text-xs font-medium uppercase text-gray-500';

  return (
    <div className="space-y-3" data-testid="queue-tab">
      {issue?.kind === 'network' && (
        <div className="flex gap-3 rounded border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900">
          <WifiOff className="h-5 w-5" />
          <div>
            <p className="font-semibold">{t('Sua conexão com a internet está instável')}</p>
            <p>{t('{{count}} uploads falharam por conexão. Verifique a internet; a fila continuará tentando os próximos arquivos.', { count: issue.count })}</p>
          </div>
        </div>
      )}
      {issue?.kind === 'local' && (
        <div className="flex gap-3 rounded border border-red-300 bg-red-50 p-3 text-sm text-red-800">
          <AlertTriangle className="h-5 w-5" />
          <div className="flex-1">
            <p className="font-semibold">{t('O uploader está encontrando erros locais recorrentes')}</p>
            <p>
              {t('{{count}} uploads falharam por permissões ou outro problema local. Resetar os dados locais pode recuperar monitoramentos que ficaram inconsistentes.', {
                count: issue.count,
              })}
            </p>
          </div>
          <button type="button" className="h-8 rounded bg-red-600 px-3 text-white" onClick={() => void resetLocal()}>
            {t('Resetar dados locais')}
          </button>
        </div>
      )}
      <div className="flex flex-wrap items-center justify-between gap-2">
        <h2 className="text-lg font-semibold">{t('Fila de Upload')}</h2>
        <div className="flex flex-wrap gap-2">
          {selected.size > 0 && (
            <>
              <button type="button" className="h-9 rounded-md border bg-white px-3 text-sm" onClick={() => void retry()}>
                {t('Retentar ({{count}})', { count: selected.size })}
              </button>
              <button type="button" className="h-9 rounded-md border bg-white px-3 text-sm" onClick={() => void cancel()}>
                {t('Cancelar ({{count}})', { count: selected.size })}
              </button>
            </>
          )}
          {(stats.done > 0 || stats.failed > 0) && (
            <button type="button" className="h-9 rounded-md border bg-white px-3 text-sm" onClick={() => void clearFinished()}>
              {t('Limpar Concluídos/Falhados ({{count}})', { count: stats.done + stats.failed })}
            </button>
          )}
          <RefreshButton onClick={both} isLoading={isLoading} />
          <FilterToggleButton onClick={() => setOpen((o) => !o)} activeFiltersCount={activeFilterCount(params, false)} />
        </div>
      </div>
      {open && <QueueFilterPanel values={panel} onChange={setPanel} onApply={() => apply(panel)} onClear={clear} />}
      <StatusCards
        stats={stats}
        statuses={parseQueueStatusQuery(statusText)}
        onChoose={(statuses) => {
          const next = { ...panel, statuses };
          setPanel(next);
          apply(next);
        }}
      />
      <div className="overflow-x-auto rounded-lg border bg-white">
        <table className="w-full text-sm">
          <thead className="bg-gray-50">
            <tr>
              <th className={th}>
                <Checkbox checked={allOnPage ? true : someOnPage ? 'indeterminate' : false} onCheckedChange={() => (allOnPage ? clearSelection() : setSelected(new Set(rows.map((r) => r.id))))} />
              </th>
              <th className={th}>{t('Pasta')}</th>
              <th className={th}>{t('Arquivo')}</th>
              <SortableTableHeader label="Tamanho" sortKey="file_size" currentSort={sort} onSort={onSort} />
              <th className={th}>{t('Status')}</th>
              <SortableTableHeader label="Progresso" sortKey="progress" currentSort={sort} onSort={onSort} />
              <th className={th}>{t('Origem')}</th>
              <th className={th}>{t('Tentativas')}</th>
              <SortableTableHeader label="Data" sortKey="created_at" currentSort={sort} onSort={onSort} />
            </tr>
          </thead>
          <tbody>
            {error ? (
              <tr>
                <td colSpan={9} className="px-3 py-4 text-center text-red-600">
                  {t('Erro ao carregar: {{detail}}', { detail: t(error, { defaultValue: error }) })}
                </td>
              </tr>
            ) : rows.length === 0 ? (
              <tr>
                <td colSpan={9} className="px-3 py-4 text-center text-gray-500">
                  {filtersActive ? t('Nenhum item encontrado com os filtros aplicados') : t('Nenhum item na fila')}
                </td>
              </tr>
            ) : (
              rows.map((r) => (
                <tr key={r.id} className="border-t" data-testid="queue-row" data-status={r.status}>
                  <td className="px-3 py-2">
                    <Checkbox checked={selected.has(r.id)} onCheckedChange={() => toggleSelection(r.id)} />
                  </td>
                  <td className="px-3 py-2">{r.subfolder && r.subfolder.trim() ? r.subfolder : t('Raiz')}</td>
                  <td className="px-3 py-2">
                    <FileCell row={r} />
                  </td>
                  <td className="px-3 py-2">{formatFileSize(r.file_size)}</td>
                  <td className="px-3 py-2">
                    <StatusBadge status={r.status} upper />
                  </td>
                  <td className="px-3 py-2">
                    <ProgressCell value={r.progress} />
                  </td>
                  <td className="px-3 py-2">{t(originLabel(r))}</td>
                  <td className="px-3 py-2">{r.retries > 0 ? `${r.retries}x` : '-'}</td>
                  <td className="px-3 py-2">{r.discovered_at ? formatDatePTBR(r.discovered_at, false) : '-'}</td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      </div>
      {data.total_pages > 1 && <Pagination currentPage={data.page} totalPages={data.total_pages} total={data.total} perPage={data.per_page} onPageChange={list.goToPage} />}
    </div>
  );
}
