export const QUEUE_STATUS_OPTIONS = [
  { value: 'preparing', label: /* i18n */ 'Preparando' },
  { value: 'pending', label: /* i18n */ 'Pendente' },
  { value: 'uploading', label: /* i18n */ 'Enviando' },
  { value: 'retrying', label: /* i18n */ 'Retentando' },
  { value: 'done', label: /* i18n */ 'Concluído' },
  { value: 'failed', label: /* i18n */ 'Falhado' },
  { value: 'cancelled', label: /* i18n */ 'Cancelado' },
] as const;

export type QueueStatus = (typeof QUEUE_STATUS_OPTIONS)[number]['value'];
export type QueueStatusGroup = 'pending' | 'uploading' | 'done' | 'failed';

const ORDER: readonly string[] = QUEUE_STATUS_OPTIONS.map((o) => o.value);

const GROUPS: Record<QueueStatusGroup, QueueStatus[]> = {
  pending: ['preparing', 'pending'],
  uploading: ['uploading', 'retrying'],
  done: ['done'],
  failed: ['failed', 'cancelled'],
};

function clean(list: readonly string[]): QueueStatus[] {
  const set = new Set(list.map((s) => s.trim()).filter((s) => ORDER.includes(s)));
  return ORDER.filter((s) => set.has(s)) as QueueStatus[];
}

export function parseQueueStatusQuery(text: string | null | undefined): QueueStatus[] {
  if (!text) return [];
  return clean(text.split(','));
}

export function toQueueStatusQuery(value: string | readonly string[] | null | undefined): string | undefined {
  if (value === null || value === undefined) return undefined;
  if (typeof value === 'string') {
    if (value === '') return undefined;
    if (value === 'pending') return 'preparing,pending';
    return toQueueStatusQuery(parseQueueStatusQuery(value));
  }
  const list = clean(value);
  return list.length ? list.join(',') : undefined;
}

export function normalizeQueueStatusParam(param: string | null | undefined): string | undefined {
  if (param === 'pending') return 'preparing,pending';
  return toQueueStatusQuery(parseQueueStatusQuery(param));
}

export function getQueueStatusGroupStatuses(group: QueueStatusGroup): QueueStatus[] {
  return [...GROUPS[group]];
}

export function toggleQueueStatus(list: readonly string[], status: QueueStatus): QueueStatus[] {
  const current = clean(list);
  return current.includes(status) ? current.filter((s) => s !== status) : clean([...current, status]);
}

export function areSameStatuses(a: readonly string[], b: readonly string[]): boolean {
  return clean(a).join(',') === clean(b).join(',');
}

export function isQueueStatusGroupSelected(list: readonly string[], group: QueueStatusGroup): boolean {
  return areSameStatuses(list, GROUPS[group]);
}
