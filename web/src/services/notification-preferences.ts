// Which notification kinds the user wants, as the settings page stores them; read by the
// listener (toasts) and by the store (the history list).

export const NOTIFICATIONS_ENABLED_KEY = 'orvane_notifications';
export const NOTIFICATION_PREFERENCES_KEY = 'orvane_notification_preferences';

const OFF_BY_DEFAULT = new Set(['uploading', 'duplicate']);

/** Which kinds show: "uploading" and "duplicate" only when asked for, the others unless turned off. */
export function isNotificationTypeEnabled(type: string): boolean {
  const raw = localStorage.getItem(NOTIFICATION_PREFERENCES_KEY);
  if (raw === null) return !OFF_BY_DEFAULT.has(type);
  let prefs: Record<string, unknown>;
  try {
    prefs = JSON.parse(raw) as Record<string, unknown>;
  } catch {
    return true;
  }
  if (!prefs || typeof prefs !== 'object') return true;
  return OFF_BY_DEFAULT.has(type) ? prefs[type] === true : prefs[type] !== false;
}
