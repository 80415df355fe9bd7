import { useState } from 'react';
import { CheckCircle2, Clock, FolderOpen, Loader2, XCircle } from 'lucide-react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { cn } from '@/lib/utils';
import { invoke } from '@/lib/shell';
import type { QueueStats } from '@/hooks/useQueueStats';
import type { UploadRow } from '@/hooks/useUploadsPaginated';
import { Checkbox } from '@/components/ui/Checkbox';
import { FilterPanel } from '@/components/shared/PageDataView';
import {
  getQueueStatusGroupStatuses,
  isQueueStatusGroupSelected,
  QUEUE_STATUS_OPTIONS,
  toQueueStatusQuery,
  toggleQueueStatus,
  type QueueStatus,
  type QueueStatusGroup,
} from '@/pages/Target/queueStatusFilters';
import { formatFileSize } from '@/utils/validation-helpers';
import { localDateToUtcEnd, localDateToUtcStart } from '@/utils/date.utils';
import { tError } from '@/utils/errorMessage';
import { UploadErrorDetails } from './UploadErrorDetails';

export const STALE_QUEUE_REFRESH_INTERVAL_MS = 300_000;

export const SIZE_CHOICES = {
  small: { label: '< 1MB', min: undefined, max: 1048576 },
  medium: { label: '1-10MB', min: 1048576, max: 10485760 },
  large: { label: '10-100MB', min: 10485760, max: 104857600 },
  xlarge: { label: '> 100MB', min: 104857600, max: undefined },
} as const;

export type SizeChoice = keyof typeof SIZE_CHOICES | '';

export interface PanelValues {
  search: string;
  statuses: QueueStatus[];
  targetId: string;
  dateFrom: string;
  dateTo: string;
  size: SizeChoice;
  mediaType: '' | 'photo' | 'video';
  origin: 'all' | 'manual' | 'monitoring';
}

export const EMPTY_PANEL: PanelValues = { search: '', statuses: [], targetId: '', dateFrom: '', dateTo: '', size: '', mediaType: '', origin: 'all' };

export const FILTER_KEYS = ['search', 'status', 'target_id', 'monitoring_only', 'manual_only', 'date_from', 'date_to', 'min_size', 'max_size', 'media_type'] as const;

/** The query's filter keys exactly as the panel shows them; a control left empty removes its key. */
export function panelToFilters(v: PanelValues, withTarget: boolean): Record<string, unknown> {
  const size = v.size ? SIZE_CHOICES[v.size] : null;
  const out: Record<string, unknown> = {
    search: v.search.trim() ? v.search : undefined,
    status: toQueueStatusQuery(v.statuses),
    manual_only: v.origin === 'manual' ? true : undefined,
    monitoring_only: v.origin === 'monitoring' ? true : undefined,
    min_size: size?.min,
    max_size: size?.max,
    date_from: v.dateFrom ? localDateToUtcStart(v.dateFrom) : undefined,
    date_to: v.dateTo ? localDateToUtcEnd(v.dateTo) : undefined,
    media_type: v.mediaType || undefined,
  };
  if (withTarget) out.target_id = v.targetId || undefined;
  return out;
}

export function activeFilterCount(params: Record<string, unknown>, withTarget: boolean): number {
  return FILTER_KEYS.filter((k) => (withTarget || k !== 'target_id') && params[k] !== undefined && params[k] !== null && params[k] !== '' && params[k] !== false).length;
}

const CARDS: { group: QueueStatusGroup | 'total'; label: string; count: keyof QueueStats; size: keyof QueueStats }[] = [
  { group: 'total', label: /* i18n */ 'Total', count: 'total', size: 'total_size' },
  { group: 'pending', label: /* i18n */ 'Pendentes', count: 'pending', size: 'pending_size' },
  { group: 'uploading', label: /* i18n */ 'Enviando', count: 'uploading', size: 'uploading_size' },
  { group: 'done', label: /* i18n */ 'Concluídos', count: 'done', size: 'done_size' },
  { group: 'failed', label: /* i18n */ 'Falhas', count: 'failed', size: 'failed_size' },
];

export function StatusCards({ stats, statuses, onChoose }: { stats: QueueStats; statuses: QueueStatus[]; onChoose: (statuses: QueueStatus[]) => void }) {
  const { t } = useTranslation();
  return (
    <div className="mb-4 grid grid-cols-2 gap-3 md:grid-cols-5">
      {CARDS.map((c) => {
        const active = c.group === 'total' ? statuses.length === 0 : isQueueStatusGroupSelected(statuses, c.group);
        return (
          <button
            type="button"
            key={c.group}
            data-testid={`card-${c.group}`}
            data-active={active}
            onClick={() => onChoose(c.group === 'total' ? [] : getQueueStatusGroupStatuses(c.group))}
            className={cn('relative rounded-lg border bg-white p-3 text-left', active && 'border-accent ring-1 ring-accent')}
          >
            <div className="text-xs uppercase text-gray-500">{t(c.label)}</div>
            <div className="text-2xl font-semibold" data-testid={`card-${c.group}-count`}>
              {stats[c.count]}
            </div>
            {stats[c.size] > 0 && <span className="absolute right-2 top-2 text-xs text-gray-500">{formatFileSize(stats[c.size])}</span>}
          </button>
        );
      })}
    </div>
  );
}

interface PanelProps {
  values: PanelValues;
  onChange: (v: PanelValues) => void;
  onApply: () => void;
  onClear: () => void;
  targets?: { value: string; label: string }[];
}

export function QueueFilterPanel({ values, onChange, onApply, onClear, targets }: PanelProps) {
  const { t } = useTranslation();
  const set = (patch: Partial<PanelValues>) => onChange({ ...values, ...patch });
  const sel = 'h-9 w-full rounded-md border bg-white px-2 text-sm';
  const lbl = 'mb-1 block text-xs font-medium uppercase text-gray-500';
  return (
    <FilterPanel onApply={onApply} onClear={onClear}>
      <label>
        <span className={lbl}>{t('Buscar por arquivo')}</span>
        <input className={sel} value={values.search} placeholder={t('Buscar por nome do arquivo...')} onChange={(e) => set({ search: e.target.value })} />
      </label>
      <fieldset>
        <legend className={lbl}>{t('Status')}</legend>
        <div className="flex flex-wrap gap-2">
          {QUEUE_STATUS_OPTIONS.map((o) => (
            <label key={o.value} className="flex items-center gap-1 text-sm">
              <Checkbox checked={values.statuses.includes(o.value)} onCheckedChange={() => set({ statuses: toggleQueueStatus(values.statuses, o.value) })} />
              {t(o.label)}
            </label>
          ))}
        </div>
      </fieldset>
      {targets && (
        <label>
          <span className={lbl}>{t('Target')}</span>
          <select className={sel} value={values.targetId} onChange={(e) => set({ targetId: e.target.value })}>
            <option value="">{t('Todos os albuns/eventos')}</option>
            {targets.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
      )}
      <div>
        <span className={lbl}>{t('Data de Criação')}</span>
        <div className="flex gap-2">
          <input type="date" className={sel} value={values.dateFrom} onChange={(e) => set({ dateFrom: e.target.value })} />
          <input type="date" className={sel} value={values.dateTo} onChange={(e) => set({ dateTo: e.target.value })} />
        </div>
      </div>
      <label>
        <span className={lbl}>{t('Tamanho')}</span>
        <select className={sel} value={values.size} onChange={(e) => set({ size: e.target.value as SizeChoice })}>
          <option value="">{t('Todos')}</option>
          {Object.entries(SIZE_CHOICES).map(([k, v]) => (
            <option key={k} value={k}>
              {v.label}
            </option>
          ))}
        </select>
      </label>
      <label>
        <span className={lbl}>{t('Tipo de Mídia')}</span>
        <select className={sel} value={values.mediaType} onChange={(e) => set({ mediaType: e.target.value as PanelValues['mediaType'] })}>
          <option value="">{t('Todos')}</option>
          <option value="photo">{t('Foto')}</option>
          <option value="video">{t('Vídeo')}</option>
        </select>
      </label>
      <label>
        <span className={lbl}>{t('Origem')}</span>
        <select className={sel} value={values.origin} onChange={(e) => set({ origin: e.target.value as PanelValues['origin'] })}>
          <option value="all">{t('Todos')}</option>
          <option value="manual">{t('Manual')}</option>
          <option value="monitoring">{t('Monitoramento')}</option>
        </select>
      </label>
    </FilterPanel>
  );
}

const STATUS_LOOK: Record<string, { color: string; Icon: typeof Clock }> = {
  pending: { color: 'bg-yellow-100 text-yellow-800', Icon: Clock },
  preparing: { color: 'bg-yellow-100 text-yellow-800', Icon: Clock },
  uploading: { color: 'bg-blue-100 text-blue-700', Icon: Loader2 },
  retrying: { color: 'bg-orange-100 text-orange-700', Icon: Clock },
  done: { color: 'bg-green-100 text-green-700', Icon: CheckCircle2 },
  failed: { color: 'bg-red-100 text-red-700', Icon: XCircle },
  cancelled: { color: 'bg-gray-100 text-gray-600', Icon: XCircle },
};

export function StatusBadge({ status, upper = false }: { status: string; upper?: boolean }) {
  const look = STATUS_LOOK[status] ?? STATUS_LOOK.pending;
  const Icon = look.Icon;
  return (
    <span className={cn('inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs', look.color)} data-testid="status-badge">
      <Icon className={cn('h-3 w-3', status === 'uploading' && 'animate-spin')} />
      {upper ? status.toUpperCase() : status}
    </span>
  );
}

export function ProgressCell({ value }: { value: number }) {
  return (
    <div className="flex items-center gap-2">
      <div className="h-2 w-20 overflow-hidden rounded bg-gray-200">
        <div className="h-full bg-accent" style={{ width: `${Math.max(0, Math.min(100, value))}%` }} />
      </div>
      <span className="text-xs">{value}%</span>
    </div>
  );
}

/** What the file cell shows of a row: both the global listing and the target's queue items carry it. */
export type FileCellRow = Pick<UploadRow, 'id' | 'file_name' | 'file_path' | 'error' | 'error_user_message' | 'error_kind' | 'target_id' | 'monitoring_id'>;

export function FileCell({ row }: { row: FileCellRow }) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const reveal = async () => {
    setBusy(true);
    try {
      await invoke('open_file_location', { path: row.file_path });
      toast.success(t('Pasta aberta!'), { duration: 2000 });
    } catch (err) {
      toast.error(tError(err, t('Erro ao abrir pasta')));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div>
      <div className="flex items-center gap-1">
        <span className="break-all">{row.file_name}</span>
        {row.file_path && (
          <button type="button" title={t('Abrir no Finder')} disabled={busy} onClick={() => void reveal()} className="text-gray-500 hover:text-gray-800">
            <FolderOpen className="h-3 w-3" />
          </button>
        )}
      </div>
      <UploadErrorDetails
        userMessage={row.error_user_message}
        technicalError={row.error}
        errorKind={row.error_kind}
        filePath={row.file_path}
        uploadId={row.id}
        targetId={row.target_id}
        monitoringId={row.monitoring_id}
      />
    </div>
  );
}

export function originLabel(row: Pick<UploadRow, 'monitoring_id'>) {
  return row.monitoring_id !== null && row.monitoring_id !== undefined ? /* i18n */ 'Monitoramento' : /* i18n */ 'Up. Manual';
}
