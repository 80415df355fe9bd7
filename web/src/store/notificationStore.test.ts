import { afterEach, describe, expect, it, vi } from 'vitest';
import * as shell from '@/lib/shell';
import { parseNotification, useNotificationStore, type NotificationRecord } from './notificationStore';

const record = (id: string, data: string, read_at: string | null = null): NotificationRecord => ({
  id,
  type: 'completed',
  data,
  target_id: 't1',
  upload_id: null,
  notifiable_type: null,
  notifiable_id: null,
  read_at,
  created_at: '2026-03-01 10:00:00',
});

describe('notification store', () => {
  afterEach(() => vi.restoreAllMocks());

  it('reads the stored batch and keeps a row whose data does not read', () => {
    expect(parseNotification(record('a', '{"title":"3 enviados","count":3}')).data).toMatchObject({ title: '3 enviados', count: 3, message: '' });
    expect(parseNotification(record('b', 'not json')).data).toEqual({ title: 'Erro', message: '', count: 0, target_name: '' });
  });

  it('loads the history and keeps the unread count in step with the read marks', async () => {
    const invoke = vi.spyOn(shell, 'invoke').mockImplementation(async (cmd: string) => {
      if (cmd === 'get_notifications') return [record('a', '{}'), record('b', '{}'), record('c', '{}', '2026-03-01 11:00:00')] as never;
      if (cmd === 'get_unread_count') return 2 as never;
      return null as never;
    });
    const s = useNotificationStore.getState();
    await s.load();
    expect(useNotificationStore.getState().notifications).toHaveLength(3);
    await useNotificationStore.getState().markAsRead('a');
    await useNotificationStore.getState().markAsRead('a');
    await useNotificationStore.getState().markAsRead('c');
    expect(useNotificationStore.getState().unreadCount).toBe(1);
    await useNotificationStore.getState().markAllAsRead();
    expect(useNotificationStore.getState().unreadCount).toBe(0);
    expect(useNotificationStore.getState().notifications.every((n) => n.read_at)).toBe(true);
    expect(invoke.mock.calls.filter((c) => c[0] === 'mark_notification_as_read').map((c) => c[1])).toEqual([{ id: 'a' }, { id: 'a' }, { id: 'c' }]);
  });
});
