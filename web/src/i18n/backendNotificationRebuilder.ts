import i18n from '@/i18n';

// The back end stores its batch titles in Portuguese; toasts and the history rebuild them in the
// interface language from the batch's kind, count, target and preview.
const TITLES: Record<string, [string, string]> = {
  discovered: ['1 arquivo detectado', '{{count}} arquivos detectados'],
  enqueued: ['1 arquivo na fila', '{{count}} arquivos na fila'],
  uploading: ['Enviando 1 arquivo', 'Enviando {{count}} arquivos'],
  completed: ['1 arquivo enviado', '{{count}} arquivos enviados'],
  error: ['1 erro', '{{count}} erros'],
  duplicate: ['1 duplicata ignorada', '{{count}} duplicatas ignoradas'],
  invalid: ['1 arquivo inválido', '{{count}} arquivos inválidos'],
};
const OTHER: [string, string] = ['1 notificação', '{{count}} notificações'];

export function rebuildNotificationTitle(type: string, count: number, targetName: string): string {
  const suffix = targetName ? i18n.t(' para {{target}}', { target: targetName }) : '';
  const [one, many] = TITLES[type] ?? OTHER;
  const head = count === 1 ? i18n.t(one) : i18n.t(many, { count });
  return head + suffix;
}

export function rebuildNotificationMessage(preview: string[] | undefined, total: number): string {
  if (!preview || preview.length === 0) return '';
  const joined = preview.join(', ');
  if (total > preview.length) return i18n.t('{{preview}}... e mais {{remaining}}', { preview: joined, remaining: total - preview.length });
  return joined;
}
