import { create } from 'zustand';
import { invoke } from '@/lib/shell';
import { isNotificationTypeEnabled } from '@/services/notification-preferences';
import {
  parseBackendNotification,
  type BackendNotification,
  type DuplicateLocation,
  type FileChecksumInfo,
  type MonitoringFileDetails,
  type Notification,
} from '@/types/notification.types';

interface NotificationState {
  notifications: Notification[];
  unreadCount: number;
  isLoading: boolean;
  showHidden: boolean;
  fetchNotifications: (limit?: number, onlyUnread?: boolean, showHidden?: boolean) => Promise<void>;
  markAsRead: (id: string) => Promise<void>;
  markAllAsRead: () => Promise<void>;
  clearAll: () => Promise<boolean>;
  setShowHidden: (show: boolean) => Promise<void>;
  getFilesByStatus: (targetId: string, status: string, limit?: number) => Promise<MonitoringFileDetails[]>;
  getFileChecksumInfoByPath: (path: string) => Promise<FileChecksumInfo | null>;
  getDuplicateLocations: (fileName: string, checksum?: string | null) => Promise<DuplicateLocation[]>;
}

const unread = (list: Notification[]) => list.filter((n) => !n.read_at).length;

async function readRows(limit: number, onlyUnread: boolean): Promise<Notification[]> {
  const rows = await invoke<BackendNotification[]>('get_notifications', { limit, onlyUnread });
  return (rows ?? []).map(parseBackendNotification);
}

export const useNotificationStore = create<NotificationState>((set, get) => ({
  notifications: [],
  unreadCount: 0,
  isLoading: false,
  showHidden: false,

  fetchNotifications: async (limit = 50, onlyUnread = false, showHidden) => {
    set({ isLoading: true });
    try {
      // Twice as many, since the kinds switched off in the settings may drop some.
      const rows = await readRows(limit * 2, onlyUnread);
      const all = showHidden ?? get().showHidden;
      const kept = (all ? rows : rows.filter((n) => isNotificationTypeEnabled(n.type))).slice(0, limit);
      set({ notifications: kept, unreadCount: unread(kept), isLoading: false });
    } catch (err) {
      console.error('Erro ao carregar notificações:', err);
      set({ isLoading: false });
    }
  },

  markAsRead: async (id) => {
    try {
      await invoke('mark_notification_as_read', { id });
    } catch (err) {
      console.error('Erro ao marcar notificação como lida:', err);
      return;
    }
    const now = new Date().toISOString();
    set((s) => {
      const wasUnread = s.notifications.some((n) => n.id === id && !n.read_at);
      return {
        notifications: s.notifications.map((n) => (n.id === id ? { ...n, read_at: now } : n)),
        unreadCount: wasUnread ? Math.max(0, s.unreadCount - 1) : s.unreadCount,
      };
    });
  },

  markAllAsRead: async () => {
    try {
      await invoke('mark_all_notifications_as_read');
    } catch (err) {
      console.error('Erro ao marcar todas as notificações como lidas:', err);
      return;
    }
    const now = new Date().toISOString();
    set((s) => ({ notifications: s.notifications.map((n) => ({ ...n, read_at: now })), unreadCount: 0 }));
  },

  clearAll: async () => {
    try {
      await invoke('clear_all_notifications');
      set({ notifications: [], unreadCount: 0 });
      // The manager may have stored a batch between the clear and now.
      const late = await readRows(10, false);
      if (late.length > 0) {
        console.warn('Notificações novas chegaram durante a limpeza; limpando novamente');
        await invoke('clear_all_notifications');
        set({ notifications: [], unreadCount: 0 });
      }
      return true;
    } catch (err) {
      console.error('Erro ao limpar notificações:', err);
      try {
        const rows = await readRows(100, false);
        set({ notifications: rows, unreadCount: unread(rows), isLoading: false });
      } catch (reloadErr) {
        console.error('Erro ao recarregar notificações:', reloadErr);
      }
      throw err;
    }
  },

  setShowHidden: async (show) => {
    set({ showHidden: show });
    await get().fetchNotifications(100, false, show);
  },

  getFilesByStatus: async (targetId, status, limit = 100) => {
    try {
      return (await invoke<MonitoringFileDetails[]>('get_files_by_status', { targetId, status, limit })) ?? [];
    } catch (err) {
      console.error('Erro ao buscar arquivos por status:', err);
      return [];
    }
  },

  getFileChecksumInfoByPath: async (path) => {
    try {
      return (await invoke<FileChecksumInfo | null>('get_file_checksum_info_by_path', { path })) ?? null;
    } catch (err) {
      console.error('Erro ao buscar checksum do arquivo:', err);
      return null;
    }
  },

  getDuplicateLocations: async (fileName, checksum) => {
    try {
      return (await invoke<DuplicateLocation[]>('get_duplicate_locations', { fileName, checksum: checksum ?? null })) ?? [];
    } catch (err) {
      console.error('Erro ao buscar localizações do arquivo:', err);
      return [];
    }
  },
}));
