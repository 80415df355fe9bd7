import { create } from 'zustand';
import { invoke } from '@/lib/shell';

export interface NotificationRecord {
  id: string;
  type: string;
  data: string;
  target_id: string | null;
  upload_id: string | null;
  notifiable_type: string | null;
  notifiable_id: string | null;
  read_at: string | null;
  created_at: string;
}

export interface NotificationData {
  title: string;
  message: string;
  count: number;
  target_name: string;
  error_details?: string;
  files?: { name: string; path?: string; size?: number }[];
  [key: string]: unknown;
}

export interface AppNotification extends Omit<NotificationRecord, 'data'> {
  data: NotificationData;
}

/** The batch's JSON as stored; a row that does not read stays listed with a neutral text. */
export function parseNotification(r: NotificationRecord): AppNotification {
  let data: NotificationData;
  try {
    const parsed = JSON.parse(r.data) as Partial<NotificationData>;
    data = { title: '', message: '', count: 0, target_name: '', ...parsed } as NotificationData;
  } catch {
    data = { title: 'Erro', message: '', count: 0, target_name: '' };
  }
  return { ...r, data };
}

export const HISTORY_LIMIT = 10000;

interface NotificationState {
  notifications: AppNotification[];
  unreadCount: number;
  isLoading: boolean;
  setUnreadCount: (n: number) => void;
  load: () => Promise<void>;
  markAsRead: (id: string) => Promise<void>;
  markAllAsRead: () => Promise<void>;
  clearAll: () => Promise<void>;
}

export const useNotificationStore = create<NotificationState>((set, get) => ({
  notifications: [],
  unreadCount: 0,
  isLoading: false,
  setUnreadCount: (n) => set({ unreadCount: n }),
  load: async () => {
    set({ isLoading: true });
    try {
      const [rows, unread] = await Promise.all([
        invoke<NotificationRecord[]>('get_notifications', { limit: HISTORY_LIMIT }),
        invoke<number>('get_unread_count'),
      ]);
      set({ notifications: (rows ?? []).map(parseNotification), unreadCount: unread ?? 0 });
    } catch (err) {
      console.error('Erro ao carregar notificações:', err);
    } finally {
      set({ isLoading: false });
    }
  },
  markAsRead: async (id) => {
    await invoke('mark_notification_as_read', { id });
    const now = new Date().toISOString();
    const wasUnread = get().notifications.some((n) => n.id === id && !n.read_at);
    set((s) => ({
      notifications: s.notifications.map((n) => (n.id === id && !n.read_at ? { ...n, read_at: now } : n)),
      unreadCount: wasUnread ? Math.max(0, s.unreadCount - 1) : s.unreadCount,
    }));
  },
  markAllAsRead: async () => {
    await invoke('mark_all_notifications_as_read');
    const now = new Date().toISOString();
    set((s) => ({ notifications: s.notifications.map((n) => (n.read_at ? n : { ...n, read_at: now })), unreadCount: 0 }));
  },
  clearAll: async () => {
    await invoke('clear_all_notifications');
    set({ notifications: [], unreadCount: 0 });
  },
}));
