import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/i18n';
import * as shell from '@/lib/shell';
import { parseBackendNotification, type BackendNotification } from '@/types/notification.types';
import { useNotificationStore } from './notificationStore';

const row = (id: string, type = 'completed', read_at: string | null = null, data = '{"title":"t","message":"m","count":1,"target_name":"Festa"}'): BackendNotification => ({
  id,
  type,
  data,
  target_id: 't1',
  read_at,
  created_at: '2026-03-01 10:00:00',
});

type Handler = (args: Record<string, unknown>) => unknown;
function commands(handlers: Record<string, Handler>) {
  return vi.spyOn(shell, 'invoke').mockImplementation(async (name: string, args?: Record<string, unknown>) => {
    const h = handlers[name];
    if (!h) return null as never;
    return h(args ?? {}) as never;
  });
}

const state = () => useNotificationStore.getState();

describe('notification store', () => {
  beforeEach(() => useNotificationStore.setState({ notifications: [], unreadCount: 0, isLoading: false, showHidden: false }));
  afterEach(() => vi.restoreAllMocks());

  it('reads the stored batch and keeps a row whose data does not read, with a neutral text', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(parseBackendNotification(row('a', 'completed', null, '{"title":"3 enviados","count":3}')).data).toEqual({ title: '3 enviados', count: 3 });
    expect(parseBackendNotification(row('b', 'completed', null, 'not json')).data).toEqual({
      title: 'Erro ao carregar notificação',
      message: 'Dados corrompidos',
      count: 0,
      files: [],
      preview: [],
      target_name: '',
    });
  });

  it.each([
    ['en', 'Failed to load notification', 'Corrupted data'],
    ['es', 'Error al cargar la notificación', 'Datos dañados'],
    ['fr', 'Erreur lors du chargement de la notification', 'Données corrompues'],
    ['it', 'Errore nel caricamento della notifica', 'Dati danneggiati'],
  ])('gives the neutral text of an unreadable row in %s', async (lng, title, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await i18n.changeLanguage(lng);
    try {
      expect(parseBackendNotification(row('b', 'completed', null, '{broken')).data).toMatchObject({ title, message });
    } finally {
      await i18n.changeLanguage('pt');
    }
  });

  it('asks for twice the limit, drops disabled kinds, then cuts to the limit and counts the unread kept', async () => {
    const rows = [row('1', 'uploading'), row('2', 'completed'), row('3', 'duplicate'), row('4', 'error', '2026-03-01 11:00:00'), row('5', 'discovered')];
    const invoke = commands({ get_notifications: () => rows });
    await state().fetchNotifications(2, false);
    expect(invoke).toHaveBeenCalledWith('get_notifications', { limit: 4, onlyUnread: false });
    expect(state().notifications.map((n) => n.id)).toEqual(['2', '4']);
    expect(state().unreadCount).toBe(1);

    localStorage.setItem('orvane_notification_preferences', JSON.stringify({ error: false, uploading: true }));
    await state().fetchNotifications(10);
    expect(state().notifications.map((n) => n.id)).toEqual(['1', '2', '5']);

    await state().setShowHidden(true);
    expect(invoke).toHaveBeenLastCalledWith('get_notifications', { limit: 200, onlyUnread: false });
    expect(state().notifications.map((n) => n.id)).toEqual(['1', '2', '3', '4', '5']);
    expect(state().showHidden).toBe(true);
  });

  it('keeps the old list when the reload fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    commands({ get_notifications: () => [row('a')] });
    await state().fetchNotifications();
    commands({
      get_notifications: () => {
        throw 'banco fechado';
      },
    });
    await state().fetchNotifications();
    expect(state().notifications.map((n) => n.id)).toEqual(['a']);
    expect(state().isLoading).toBe(false);
  });

  it('keeps the unread count in step with the read marks, and a failed mark changes nothing', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    commands({ get_notifications: () => [row('a'), row('b'), row('c', 'completed', '2026-03-01 11:00:00')] });
    await state().fetchNotifications();
    expect(state().unreadCount).toBe(2);
    await state().markAsRead('a');
    await state().markAsRead('a');
    await state().markAsRead('c');
    expect(state().unreadCount).toBe(1);
    commands({
      mark_notification_as_read: () => {
        throw 'falhou';
      },
    });
    await state().markAsRead('b');
    expect(state().unreadCount).toBe(1);
    expect(state().notifications.find((n) => n.id === 'b')?.read_at).toBeNull();
    commands({});
    await state().markAllAsRead();
    expect(state().unreadCount).toBe(0);
    expect(state().notifications.every((n) => n.read_at)).toBe(true);
  });

  it('clears a second time when a batch arrived between the clear and the check', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let stored = [row('a'), row('b')];
    let clears = 0;
    commands({
      clear_all_notifications: () => {
        clears += 1;
        // The first clear races with a batch the manager inserts right after it.
        stored = clears === 1 ? [row('late')] : [];
      },
      get_notifications: () => stored,
    });
    await state().fetchNotifications();
    await expect(state().clearAll()).resolves.toBe(true);
    expect(clears).toBe(2);
    expect(state().notifications).toEqual([]);
    expect(state().unreadCount).toBe(0);
  });

  it('a failed clear shows what the database still holds, all kinds, and passes the failure on', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    commands({
      clear_all_notifications: () => {
        throw 'disco cheio';
      },
      get_notifications: () => [row('a', 'uploading'), row('b', 'completed', '2026-03-01 11:00:00')],
    });
    await expect(state().clearAll()).rejects.toBe('disco cheio');
    expect(state().notifications.map((n) => n.id)).toEqual(['a', 'b']);
    expect(state().unreadCount).toBe(1);
  });

  it('details lookups pass their arguments and answer empty on failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const invoke = commands({ get_files_by_status: () => [{ file_id: 1 }], get_duplicate_locations: () => [{ target_id: 'x' }] });
    expect(await state().getFilesByStatus('t1', 'invalid_extension')).toEqual([{ file_id: 1 }]);
    expect(invoke).toHaveBeenCalledWith('get_files_by_status', { targetId: 't1', status: 'invalid_extension', limit: 100 });
    expect(await state().getDuplicateLocations('a.jpg', 'abc')).toEqual([{ target_id: 'x' }]);
    expect(invoke).toHaveBeenCalledWith('get_duplicate_locations', { fileName: 'a.jpg', checksum: 'abc' });
    const fail = () => {
      throw 'sem banco';
    };
    commands({ get_files_by_status: fail, get_file_checksum_info_by_path: fail, get_duplicate_locations: fail });
    expect(await state().getFilesByStatus('t1', 'invalid_extension')).toEqual([]);
    expect(await state().getFileChecksumInfoByPath('/a.jpg')).toBeNull();
    expect(await state().getDuplicateLocations('a.jpg')).toEqual([]);
  });
});
