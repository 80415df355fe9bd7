import { memo, useCallback } from 'react';
import { AlertCircle, FileQuestion, FolderOpen, Image, Loader2, RefreshCw, Search, Video, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { Pagination } from '@/components/shared/Pagination';
import { SortableTableHeader, type SortDirection } from '@/components/shared/SortableTableHeader';
import { Badge, type BadgeProps } from '@/components/ui/badge';
import {
  useMonitoringFilesPaginated,
  type MonitoringFileItem,
  type MonitoringFilesFilters,
  type MonitoringTableMode,
} from '@/hooks/useMonitoringFilesPaginated';
import { hasTranslation } from '@/i18n';
import { invoke } from '@/lib/shell';
import { formatDatePTBR } from '@/utils/date.utils';
import { tError } from '@/utils/errorMessage';
import { formatBytes } from '@/validation/rules';

export const MODE_TEXTS: Record<MonitoringTableMode, { title: string; empty: string }> = {
  discovered: { title: 'Arquivos Descobertos', empty: 'Nenhum arquivo descoberto' },
  ignored: { title: 'Arquivos Ignorados', empty: 'Nenhum arquivo ignorado' },
  enqueued: { title: 'Arquivos na Fila', empty: 'Nenhum arquivo na fila' },
  uploading: { title: 'Arquivos Enviando', empty: 'Nenhum arquivo enviando' },
  active: { title: 'Fila / Enviando', empty: 'Nenhum arquivo na fila ou enviando' },
  uploaded: { title: 'Arquivos Enviados', empty: 'Nenhum arquivo enviado' },
  failed: { title: 'Arquivos com Falha', empty: 'Nenhum arquivo com falha' },
};

type Variant = NonNullable<BadgeProps['variant']>;
const STATUS_BADGES: Record<string, [string, Variant]> = {
  valid: ['Válido', 'default'],
  in_server: ['No servidor', 'secondary'],
  invalid_extension: ['Extensão inválida', 'destructive'],
  system_file: ['Arquivo de sistema', 'destructive'],
  hidden_file: ['Arquivo oculto', 'destructive'],
  pending: ['Pendente', 'secondary'],
  uploading: ['Enviando', 'secondary'],
  done: ['Enviado', 'default'],
  failed: ['Falhou', 'destructive'],
};

export function statusBadge(status: string): [string, Variant] {
  return STATUS_BADGES[status] ?? [status, 'outline'];
}

const STATUS_OPTIONS = ['valid', 'in_server', 'invalid_extension', 'system_file', 'hidden_file'];
const PAGE_SIZES = [24, 50, 100, 200];

/** The folder cell's tooltip: root and subfolder joined, else whichever exists, else "Raiz". */
export function folderTooltip(item: Pick<MonitoringFileItem, 'root_path' | 'subfolder'>, root: string): string {
  const base = item.root_path ?? '';
  const sub = item.subfolder ?? '';
  if (base && sub) return `${base}/${sub}`;
  return base || sub || root;
}

function TypeIcon({ type }: { type?: string | null }) {
  if (type === 'photo') return <Image className="h-4 w-4 shrink-0 text-sky-600" aria-hidden />;
  if (type === 'video') return <Video className="h-4 w-4 shrink-0 text-purple-600" aria-hidden />;
  return <FileQuestion className="h-4 w-4 shrink-0 text-gray-400" aria-hidden />;
}

// Rows are drawn again only when their item changes: a page change keeps the shown page's
// items in place while the next one loads.
const FileRow = memo(function FileRow({ item, onOpen }: { item: MonitoringFileItem; onOpen: (path: string) => void }) {
  const { t } = useTranslation();
  const [label, variant] = statusBadge(item.status);
  const sub = item.subfolder?.trim() ? item.subfolder : null;
  const open = t('Abrir no Finder');
  return (
    <tr className="border-t border-gray-100 hover:bg-gray-50" data-testid="monitoring-file-row">
      <td className="px-4 py-2 text-gray-600" title={folderTooltip(item, t('Raiz'))}>
        <div className="max-w-[180px] truncate">{sub ?? t('Raiz')}</div>
      </td>
      {/* A long name wraps inside its cell, as in the queues: the other columns stay in view. */}
      <td className="px-4 py-2">
        <span className="flex min-w-0 items-center gap-2">
          <TypeIcon type={item.media_type} />
          <span className="min-w-0 break-all" title={item.file_name} data-testid="monitoring-file-name">
            {item.file_name}
          </span>
        </span>
      </td>
      <td className="whitespace-nowrap px-4 py-2 text-gray-600">{formatBytes(item.file_size)}</td>
      <td className="px-4 py-2">
        <Badge variant={variant} className="whitespace-nowrap" data-testid="monitoring-file-status">
          {t(label)}
        </Badge>
      </td>
      <td className="whitespace-nowrap px-4 py-2 text-gray-600">{formatDatePTBR(item.created_at, false)}</td>
      <td className="px-2 py-2">
        <button type="button" className="rounded p-1 text-gray-500 hover:bg-gray-100" title={open} aria-label={open} onClick={() => onOpen(item.file_path)}>
          <FolderOpen className="h-4 w-4" />
        </button>
      </td>
    </tr>
  );
});

interface Props {
  targetId: string;
  mode: MonitoringTableMode;
  isVisible: boolean;
}

export function MonitoringFilesTable({ targetId, mode, isVisible }: Props) {
  const { t } = useTranslation();
  const q = useMonitoringFilesPaginated(targetId, mode, { perPage: 50, enabled: isVisible });
  const texts = MODE_TEXTS[mode];
  const sort = q.filters.order_by ? { field: q.filters.order_by, direction: q.filters.order_dir ?? 'DESC' } : null;
  const onSort = (field: string, direction: SortDirection) => q.setFilters({ order_by: field as MonitoringFilesFilters['order_by'], order_dir: direction });
  const openLocation = useCallback(
    async (path: string) => {
      try {
        await invoke('open_file_location', { path });
      } catch (err) {
        toast.error(tError(err, t('Erro ao abrir no Finder')));
      }
    },
    [t],
  );
  const hasStatusFilter = mode === 'discovered' || mode === 'ignored';
  const select = 'rounded border border-gray-300 bg-white px-2 py-1 text-sm';
  const iconButton = 'inline-flex items-center gap-1 rounded border border-gray-300 px-2 py-1 text-sm hover:bg-gray-50 disabled:opacity-50';

  let body;
  if (q.isLoading && q.items.length === 0) {
    body = (
      <div className="flex items-center justify-center gap-2 py-10 text-sm text-gray-500">
        <Loader2 className="h-4 w-4 animate-spin" />
        {t('Carregando...')}
      </div>
    );
  } else if (q.error) {
    body = (
      <div className="flex flex-col items-center gap-2 py-8 text-center text-sm" data-testid="monitoring-files-error">
        <AlertCircle className="h-6 w-6 text-red-500" />
        <div className="font-medium text-red-700">{t('Erro ao carregar dados')}</div>
        <div className="text-gray-600">{hasTranslation(q.error) ? t(q.error) : q.error}</div>
        <button type="button" className={iconButton} onClick={() => void q.refresh()}>
          {t('Tentar novamente')}
        </button>
      </div>
    );
  } else if (q.items.length === 0) {
    body = (
      <div className="rounded border border-dashed border-gray-300 py-8 text-center text-sm text-gray-500" data-testid="monitoring-files-empty">
        {t(texts.empty)}
      </div>
    );
  } else {
    body = (
      <>
        <div className="overflow-x-auto rounded border border-gray-200">
          <table className="w-full text-sm" data-testid="monitoring-files-table">
            <thead className="bg-gray-50">
              <tr>
                <th className="px-4 py-2 text-left text-xs font-medium uppercase text-gray-500">{t('Pasta')}</th>
                <SortableTableHeader label="Arquivo" sortKey="file_name" currentSort={sort} onSort={onSort} />
                <SortableTableHeader label="Tamanho" sortKey="file_size" currentSort={sort} onSort={onSort} />
                <SortableTableHeader label="Status" sortKey="status" currentSort={sort} onSort={onSort} />
                <SortableTableHeader label="Data" sortKey="created_at" currentSort={sort} onSort={onSort} />
                <th className="w-10" />
              </tr>
            </thead>
            <tbody>
              {q.items.map((item) => (
                <FileRow key={`${item.file_id}-${item.target_id}`} item={item} onOpen={openLocation} />
              ))}
            </tbody>
          </table>
        </div>
        <Pagination currentPage={q.currentPage} totalPages={q.totalPages} total={q.total} perPage={q.perPage} onPageChange={q.goToPage} className="mt-3" />
      </>
    );
  }

  return (
    <section className="rounded-lg bg-white p-4 shadow-sm" data-testid="monitoring-files" data-mode={mode}>
      <div className="mb-3 flex flex-wrap items-center justify-between gap-2">
        <h3 className="font-semibold">
          {t(texts.title)}{' '}
          <span className="text-sm font-normal text-gray-500" data-testid="monitoring-files-count">
            {q.total === 1 ? t('1 arquivo') : t('{{count}} arquivos', { count: q.total })}
          </span>
        </h3>
        <div className="flex flex-wrap items-center gap-2">
          <label className="relative">
            <Search className="pointer-events-none absolute left-2 top-1/2 h-4 w-4 -translate-y-1/2 text-gray-400" />
            <input
              type="search"
              className="w-48 rounded border border-gray-300 py-1 pl-8 pr-2 text-sm"
              placeholder={t('Buscar arquivo...')}
              value={q.filters.search ?? ''}
              onChange={(e) => q.setFilters({ search: e.target.value || undefined })}
            />
          </label>
          {hasStatusFilter && (
            <select
              className={select}
              aria-label={t('Status')}
              data-testid="monitoring-files-status"
              value={q.filters.status ?? ''}
              onChange={(e) => q.setFilters({ status: e.target.value || undefined })}
            >
              <option value="">{t('Todos os status')}</option>
              {STATUS_OPTIONS.map((s) => (
                <option key={s} value={s}>
                  {t(statusBadge(s)[0])}
                </option>
              ))}
            </select>
          )}
          <select
            className={select}
            aria-label={t('Tipo')}
            data-testid="monitoring-files-type"
            value={q.filters.media_type ?? ''}
            onChange={(e) => q.setFilters({ media_type: (e.target.value || undefined) as MonitoringFilesFilters['media_type'] })}
          >
            <option value="">{t('Todos')}</option>
            <option value="photo">{t('Foto')}</option>
            <option value="video">{t('Vídeo')}</option>
          </select>
          <label className="flex items-center gap-1 text-xs text-gray-500">
            {t('Linhas por página')}
            <select className={select} data-testid="monitoring-files-per-page" value={q.perPage} onChange={(e) => q.setPerPage(Number(e.target.value))}>
              {PAGE_SIZES.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className={iconButton} title={t('Limpar filtros')} disabled={q.isFetching} onClick={q.clearFilters}>
            <X className="h-4 w-4" />
            {t('Limpar')}
          </button>
          <button type="button" className={iconButton} title={t('Atualizar')} aria-label={t('Atualizar')} disabled={q.isFetching} onClick={() => void q.refresh()}>
            <RefreshCw className={q.isFetching ? 'h-4 w-4 animate-spin' : 'h-4 w-4'} />
          </button>
        </div>
      </div>
      {body}
    </section>
  );
}
