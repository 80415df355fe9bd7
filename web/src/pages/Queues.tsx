import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useSearchParams } from 'react-router-dom';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { AppHeader } from '@/components/ui/AppHeader';
import { Checkbox } from '@/components/ui/Checkbox';
import { EmptyState, ErrorMessage, FilterToggleButton, LoadingSpinner, PageDataHeader, PaginationFooter, RefreshButton } from '@/components/shared/PageDataView';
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
import { useAlbums } from '@/hooks/useAlbums';
import { useEventos } from '@/hooks/useEventos';
import { toQueueStats, type QueueStats } from '@/hooks/useQueueStats';
import { useUploadsPaginated, compactParams, type UploadRow } from '@/hooks/useUploadsPaginated';
import { confirm, invoke } from '@/lib/shell';
import { formatDatePTBR } from '@/utils/date.utils';
import { tError } from '@/utils/errorMessage';
import { formatFileSize } from '@/utils/validation-helpers';
import { normalizeQueueStatusParam, parseQueueStatusQuery } from './Target/queueStatusFilters';

const RESET_KEYS = ['target_id', 'monitoring_only', 'manual_only', 'date_from', 'date_to', 'min_size', 'max_size', 'media_type', 'search'];

function pageFigures(items: UploadRow[], total: number): QueueStats {
  const count = (list: string[]) => items.filter((r) => list.includes(r.status)).length;
  return {
    total,
    pending: count(['preparing', 'pending']),
    uploading: count(['uploading', 'retrying']),
    done: count(['done']),
    failed: count(['failed', 'cancelled']),
    total_size: 0,
    pending_size: 0,
    uploading_size: 0,
    done_size: 0,
    failed_size: 0,
  };
}

export default function Queues() {
  const { t } = useTranslation();
  const location = useLocation();
  const [search] = useSearchParams();
  const statusParam = normalizeQueueStatusParam(search.get('status'));
  const list = useUploadsPaginated({ status: statusParam });
  const { params, data, isLoading, error, selected } = list;
  const [panel, setPanel] = useState<PanelValues>({ ...EMPTY_PANEL, statuses: parseQueueStatusQuery(statusParam) });
  const [panelOpen, setPanelOpen] = useState(false);
  const [stats, setStats] = useState<QueueStats>(toQueueStats([]));
  const lastApplied = useRef<string | undefined>(statusParam);
  const albums = useAlbums();
  const eventos = useEventos();

  // A new status in the address starts over from it, whatever filters were set.
  useEffect(() => {
    if (statusParam === lastApplied.current) return;
    lastApplied.current = statusParam;
    setPanel({ ...EMPTY_PANEL, statuses: parseQueueStatusQuery(statusParam) });
    setPanelOpen(false);
    const next = { ...params, status: statusParam, page: 1 };
    for (const k of RESET_KEYS) delete (next as Record<string, unknown>)[k];
    list.replaceParams(next);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [statusParam]);

  useEffect(() => {
    list.refresh();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [location.key]);

  useEffect(() => {
    const timer = setInterval(list.refresh, STALE_QUEUE_REFRESH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [list.refresh]);

  const statsKey = JSON.stringify(compactParams(params));
  useEffect(() => {
    let gone = false;
    invoke<number[]>('get_uploads_stats', { params: JSON.parse(statsKey) })
      .then((n) => !gone && setStats(toQueueStats(n)))
      .catch(() => !gone && setStats(pageFigures(data.items, data.total)));
    return () => {
      gone = true;
    };
  }, [statsKey, data]);

  const apply = useCallback(
    (values: PanelValues) => {
      list.setFilters(panelToFilters(values, true));
      setPanelOpen(false);
    },
    [list],
  );
  const clear = () => {
    setPanel(EMPTY_PANEL);
    list.clearFilters();
    setPanelOpen(false);
  };

  const targets = useMemo(
    () => [
      ...(albums.data ?? []).map((a) => ({ value: a.id, label: t('Álbum: {{title}}', { title: a.title ?? '' }) })),
      ...(eventos.data ?? []).map((e) => ({ value: e.id, label: t('Evento: {{title}}', { title: e.title ?? '' }) })),
    ],
    [albums.data, eventos.data, t],
  );

  const pageRows = data.items;
  const selectedRows = pageRows.filter((r) => selected.has(r.id));
  const failedSel = selectedRows.filter((r) => r.status === 'failed' || r.status === 'cancelled');
  const retryableSel = selectedRows.filter((r) => r.status === 'failed');
  const cancellable = selectedRows.filter((r) => r.status === 'pending' || r.status === 'retrying').length;
  const hasSelection = selected.size > 0;
  const filtersActive = activeFilterCount(params, true) > 0;
  const sort: SortState | null = params.order_by ? { field: String(params.order_by), direction: params.order_dir === 'ASC' ? 'ASC' : 'DESC' } : null;
  const onSort = (field: string, direction: 'ASC' | 'DESC') => list.setFilters({ order_by: field, order_dir: direction });

  const clearFailed = async () => {
    const count = hasSelection ? failedSel.length : stats.failed;
    const ok = await confirm(t('Deseja remover {{count}} falha(s) {{scope}}?', { count, scope: hasSelection ? t('selecionada(s)') : t('da fila') }), {
      title: t('Limpar Falhas'),
      kind: 'warning',
      okLabel: t('Sim, Limpar'),
      cancelLabel: t('Não'),
    }).catch(() => false);
    if (!ok) return;
    try {
      const n = hasSelection
        ? await invoke<number>('clear_failed_uploads_batch', { uploadIds: failedSel.map((r) => r.id) })
        : await invoke<number>('clear_failed_uploads', { params: compactParams(params) });
      if (n > 0) toast.success(t('{{count}} falha(s) removida(s)', { count: n }));
      else toast.info(t('Nenhuma falha encontrada para limpar'));
      list.clearSelection();
      list.refresh();
    } catch (err) {
      toast.error(tError(err, t('Erro ao limpar falhas')));
    }
  };

  const retry = async () => {
    try {
      let n: number;
      if (hasSelection) n = await list.retrySelected();
      else {
        n = await invoke<number>('retry_failed_uploads', { params: compactParams(params) });
        list.clearSelection();
        list.refresh();
      }
      if (n > 0) toast.success(t('{{count}} upload(s) retentado(s)', { count: n }));
      else toast.info(t('Nenhum upload podia ser retentado'));
    } catch (err) {
      toast.error(tError(err, t('Erro ao retentar uploads')));
    }
  };

  const cancel = async () => {
    const ok = await confirm(t('Deseja cancelar {{count}} upload(s) selecionado(s)?', { count: cancellable }), {
      title: t('Cancelar Uploads'),
      kind: 'warning',
      okLabel: t('Sim, Cancelar'),
      cancelLabel: t('Não'),
    }).catch(() => false);
    if (!ok) return;
    try {
      const n = await list.cancelSelected();
      if (n > 0) {
        const ignored = cancellable - n;
        toast.success(t('{{count}} upload(s) cancelado(s)', { count: n }), {
          description: ignored > 0 ? t('{{count}} item(ns) ignorado(s). Use "Limpar falhas" para remover falhas.', { count: ignored }) : undefined,
        });
      } else {
        toast.info(t('Nenhum upload selecionado podia ser cancelado'), {
          description: t('Cancelar só afeta uploads pendentes ou retentando. Use "Limpar falhas" para remover falhas.'),
        });
      }
    } catch (err) {
      toast.error(tError(err, t('Erro ao cancelar uploads')));
    }
  };

  const allOnPage = pageRows.length > 0 && pageRows.every((r) => selected.has(r.id));
  const someOnPage = pageRows.some((r) => selected.has(r.id));
  const th = 'px-3 py-2 text-left text-xs font-medium uppercase text-gray-500';

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-[1400px] p-6">
        <PageDataHeader title={/* i18n */ 'Fila Global de Uploads'} subtitle={/* i18n */ 'Todos os uploads do sistema (todos os albuns/eventos)'} testId="queues-header">
          {(hasSelection ? failedSel.length > 0 : stats.failed > 0) && (
            <button type="button" className="h-9 rounded-md border bg-white px-3 text-sm" onClick={() => void clearFailed()}>
              {t('Limpar falhas ({{count}})', { count: hasSelection ? failedSel.length : stats.failed })}
            </button>
          )}
          {hasSelection
            ? retryableSel.length > 0 && (
                <button type="button" className="h-9 rounded-md border bg-white px-3 text-sm" onClick={() => void retry()}>
                  {t('Retentar ({{count}})', { count: retryableSel.length })}
                </button>
              )
            : stats.failed > 0 && (
                <button type="button" className="h-9 rounded-md border bg-white px-3 text-sm" onClick={() => void retry()}>
                  {t('Retentar Todas')}
                </button>
              )}
          {cancellable > 0 && (
            <button type="button" className="h-9 rounded-md border bg-white px-3 text-sm" onClick={() => void cancel()}>
              {t('Cancelar ({{count}})', { count: cancellable })}
            </button>
          )}
          <RefreshButton onClick={list.refresh} isLoading={isLoading} />
          <FilterToggleButton onClick={() => setPanelOpen((o) => !o)} activeFiltersCount={activeFilterCount(params, true)} />
        </PageDataHeader>
        {panelOpen && <QueueFilterPanel values={panel} onChange={setPanel} onApply={() => apply(panel)} onClear={clear} targets={targets} />}
        <StatusCards
          stats={stats}
          statuses={parseQueueStatusQuery(typeof params.status === 'string' ? params.status : '')}
          onChoose={(statuses) => {
            const next = { ...panel, statuses };
            setPanel(next);
            apply(next);
          }}
        />
        {error && <ErrorMessage error={error} type="uploads" />}
        {isLoading && pageRows.length === 0 ? (
          <LoadingSpinner />
        ) : pageRows.length === 0 ? (
          <EmptyState message={/* i18n */ 'Nenhum upload encontrado'} hasFilters={filtersActive} onClearFilters={clear} />
        ) : (
          <div className="overflow-x-auto rounded-lg border bg-white">
            <table className="w-full text-sm" data-testid="queues-table">
              <thead className="bg-gray-50">
                <tr>
                  <th className={th}>
                    <Checkbox
                      checked={allOnPage ? true : someOnPage ? 'indeterminate' : false}
                      onCheckedChange={() => (allOnPage ? list.clearSelection() : list.selectAll())}
                    />
                  </th>
                  <th className={th}>{t('Target')}</th>
                  <th className={th}>{t('Pasta')}</th>
                  <SortableTableHeader label="Arquivo" sortKey="file_name" currentSort={sort} onSort={onSort} />
                  <SortableTableHeader label="Tamanho" sortKey="file_size" currentSort={sort} onSort={onSort} />
                  <th className={th}>{t('Status')}</th>
                  <SortableTableHeader label="Progresso" sortKey="progress" currentSort={sort} onSort={onSort} />
                  <th className={th}>{t('Origem')}</th>
                  <SortableTableHeader label="Data" sortKey="created_at" currentSort={sort} onSort={onSort} />
                </tr>
              </thead>
              <tbody>
                {pageRows.map((r) => (
                  <tr key={r.id} className="border-t" data-testid="queue-row" data-status={r.status}>
                    <td className="px-3 py-2">
                      <Checkbox checked={selected.has(r.id)} onCheckedChange={() => list.toggleSelection(r.id)} />
                    </td>
                    <td className="px-3 py-2">{r.target_name || r.target_id}</td>
                    <td className="px-3 py-2">{r.subfolder && r.subfolder.trim() ? r.subfolder : t('Raiz')}</td>
                    <td className="px-3 py-2">
                      <FileCell row={r} />
                    </td>
                    <td className="px-3 py-2">{formatFileSize(r.file_size)}</td>
                    <td className="px-3 py-2">
                      <StatusBadge status={r.status} />
                    </td>
                    <td className="px-3 py-2">
                      <ProgressCell value={r.progress} />
                    </td>
                    <td className="px-3 py-2">{t(originLabel(r))}</td>
                    <td className="px-3 py-2">{formatDatePTBR(r.created_at, false)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
        <PaginationFooter
          isLoading={isLoading && pageRows.length === 0}
          hasItems={pageRows.length > 0}
          currentPage={data.page}
          totalPages={data.total_pages}
          total={data.total}
          perPage={data.per_page}
          onPageChange={list.goToPage}
        />
      </main>
    </div>
  );
}
