import { invoke } from '@/lib/shell';

export interface NotificationAdvancedSettings {
  batchWindowSecs: number;
}

export const NOTIFICATION_ADVANCED_DEFAULTS = { BATCH_WINDOW_SECS: 30, MIN_BATCH_WINDOW_SECS: 5, MAX_BATCH_WINDOW_SECS: 300 } as const;
export const NOTIFICATION_ADVANCED_PREFERENCE_KEYS = { BATCH_WINDOW_SECS: 'notification_batch_window_secs' } as const;

export function normalizeNotificationBatchWindowSecs(value: unknown): number {
  const n = typeof value === 'number' ? value : parseInt(value == null ? '' : String(value), 10);
  if (!Number.isFinite(n)) return NOTIFICATION_ADVANCED_DEFAULTS.BATCH_WINDOW_SECS;
  return Math.min(NOTIFICATION_ADVANCED_DEFAULTS.MAX_BATCH_WINDOW_SECS, Math.max(NOTIFICATION_ADVANCED_DEFAULTS.MIN_BATCH_WINDOW_SECS, Math.round(n)));
}

export async function loadNotificationAdvancedSettings(): Promise<NotificationAdvancedSettings> {
  const stored = await invoke<string | null>('get_preference', { key: NOTIFICATION_ADVANCED_PREFERENCE_KEYS.BATCH_WINDOW_SECS });
  return { batchWindowSecs: normalizeNotificationBatchWindowSecs(stored) };
}

export async function applyNotificationBatchWindowSecs(seconds: unknown): Promise<number> {
  const value = normalizeNotificationBatchWindowSecs(seconds);
  const answer = await invoke<unknown>('set_notification_batch_window_secs', { batchWindowSecs: value });
  return typeof answer === 'number' ? normalizeNotificationBatchWindowSecs(answer) : value;
}

export async function saveNotificationAdvancedSettings(settings: NotificationAdvancedSettings): Promise<NotificationAdvancedSettings> {
  const value = normalizeNotificationBatchWindowSecs(settings.batchWindowSecs);
  await invoke('set_preference', { key: NOTIFICATION_ADVANCED_PREFERENCE_KEYS.BATCH_WINDOW_SECS, value: String(value) });
  return { batchWindowSecs: await applyNotificationBatchWindowSecs(value) };
}
