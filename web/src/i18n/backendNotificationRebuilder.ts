import i18n from '@/i18n';

// The back end stores its batch titles in Portuguese; toasts and the history rebuild them in the
// interface language from the batch's kind, count, target and preview.
const TITLES: Record<string, [string, string]> = {
  discovered: [/* i18n */ '1 arquivo detectado', /* i18n */ '{{count}} arquivos detectados'],
  enqueued: [/* i18n */ '1 arquivo na fila', /* i18n */ '{{count}} arquivos na fila'],
  uploading: [/* i18n */ 'Enviando 1 arquivo', /* i18n */ 'Enviando {{count}} arquivos'],
  completed: [/* i18n */ '1 arquivo enviado', /* i18n */ '{{count}} arquivos enviados'],
  error: [/* i18n */ '1 erro', /* i18n */ '{{count}} erros'],
  duplicate: [/* i18n */ '1 duplicata ignorada', /* i18n */ '{{count}} duplicatas ignoradas'],
  invalid: [/* i18n */ '1 arquivo inválido', /* i18n */ '{{count}} arquivos inválidos'],
};
const OTHER: [string, string] = [/* i18n */ '1 notificação', /* i18n */ '{{count}} notificações'];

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
