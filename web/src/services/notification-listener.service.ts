import { toast } from 'sonner';
import i18n from '@/i18n';
import { rebuildNotificationMessage, rebuildNotificationTitle } from '@/i18n/backendNotificationRebuilder';
import { listen, type UnlistenFn } from '@/lib/shell';
import { useNotificationStore } from '@/store/notificationStore';
import type { NotificationData } from '@/types/notification.types';
import { isNotificationTypeEnabled, NOTIFICATIONS_ENABLED_KEY } from './notification-preferences';
import { normalizeNotificationBatchWindowSecs } from './notification-settings.service';

const TOAST_GAP_MS = 2000;
const MIN_REFRESH_GAP_MS = 5000;

function toastsOn(): boolean {
  const raw = localStorage.getItem(NOTIFICATIONS_ENABLED_KEY);
  if (raw === null) return true;
  try {
    return JSON.parse(raw) === true;
  } catch {
    return false;
  }
}

type Style = 'info' | 'success' | 'warning' | 'error';
const STYLES: Record<string, [Style, number]> = {
  discovered: ['info', 3000],
  enqueued: ['success', 4000],
  uploading: ['info', 5000],
  completed: ['success', 4000],
  error: ['error', 8000],
  duplicate: ['info', 4000],
  invalid: ['warning', 5000],
};

interface BatchEvent {
  type: string;
  data: Partial<NotificationData> & { preview?: string[] };
}

export function showNotificationToast({ type, data }: BatchEvent) {
  if (!toastsOn() || !isNotificationTypeEnabled(type)) return;
  const title = rebuildNotificationTitle(type, data?.count ?? 1, data?.target_name ?? '');
  const description =
    type === 'error' && data?.error_details
      ? i18n.t(data.error_details, { defaultValue: data.error_details })
      : rebuildNotificationMessage(data?.preview, data?.count ?? 0);
  let style = STYLES[type];
  if (!style) {
    console.warn('[NotificationListener] Tipo de notificação desconhecido:', type);
    style = ['info', 4000];
  }
  toast[style[0]](title, { description: description || undefined, duration: style[1] });
}

class NotificationListener {
  private unlisten: UnlistenFn | null = null;
  private starting = false;
  private refreshTimer: ReturnType<typeof setTimeout> | null = null;
  private toastTimer: ReturnType<typeof setTimeout> | null = null;
  private queue: BatchEvent[] = [];
  private lastToastAt = 0;
  private lastRefreshAt = 0;
  private fetchDebounceMs = 30_000;

  async start(): Promise<void> {
    if (this.unlisten) {
      console.warn('[NotificationListener] Já está escutando');
      return;
    }
    if (this.starting) {
      console.warn('[NotificationListener] Start já em andamento');
      return;
    }
    this.starting = true;
    try {
      this.unlisten = await listen<BatchEvent>('notification:batch', ({ payload }) => this.onBatch(payload));
    } catch (err) {
      console.error('[NotificationListener] Erro ao registrar listener:', err);
    } finally {
      this.starting = false;
    }
  }

  stop() {
    if (this.toastTimer) clearTimeout(this.toastTimer);
    this.toastTimer = null;
    this.queue = [];
    this.unlisten?.();
    this.unlisten = null;
  }

  setFetchDebounceSecs(seconds: number) {
    this.fetchDebounceMs = normalizeNotificationBatchWindowSecs(seconds) * 1000;
  }

  private onBatch(payload: BatchEvent) {
    if (!payload || typeof payload !== 'object') return;
    if (payload.type === 'error') console.error('[NotificationListener] Notificação de erro:', payload);
    else console.log('[NotificationListener] Notificação:', payload.type, payload.data?.count);
    this.queue.push(payload);
    this.scheduleToast();
    this.scheduleRefresh();
  }

  private scheduleToast() {
    if (this.toastTimer || this.queue.length === 0) return;
    const wait = Math.max(0, TOAST_GAP_MS - (Date.now() - this.lastToastAt));
    this.toastTimer = setTimeout(() => {
      this.toastTimer = null;
      const next = this.queue.shift();
      if (next) {
        showNotificationToast(next);
        this.lastToastAt = Date.now();
      }
      this.scheduleToast();
    }, wait);
  }

  private scheduleRefresh() {
    if (this.refreshTimer) clearTimeout(this.refreshTimer);
    const sinceLast = Date.now() - this.lastRefreshAt;
    const delay = sinceLast < MIN_REFRESH_GAP_MS ? Math.max(this.fetchDebounceMs, MIN_REFRESH_GAP_MS - sinceLast) : this.fetchDebounceMs;
    this.refreshTimer = setTimeout(() => {
      this.refreshTimer = null;
      this.lastRefreshAt = Date.now();
      void useNotificationStore.getState().fetchNotifications(100, false);
    }, delay);
  }
}

export const notificationListenerService = new NotificationListener();
