import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import i18n from '@/i18n';
import { rebuildNotificationMessage, rebuildNotificationTitle } from '@/i18n/backendNotificationRebuilder';
import * as shell from '@/lib/shell';
import { useNotificationStore } from '@/store/notificationStore';
import { notificationListenerService } from './notification-listener.service';
import { isNotificationTypeEnabled } from './notification-preferences';
import { applyNotificationBatchWindowSecs, normalizeNotificationBatchWindowSecs } from './notification-settings.service';

describe('notification texts in the interface language', () => {
  afterEach(() => void i18n.changeLanguage('pt'));

  it('rebuilds titles by kind and count, with the target suffix', async () => {
    await i18n.changeLanguage('pt');
    expect(rebuildNotificationTitle('completed', 1, 'Festa')).toBe('1 arquivo enviado para Festa');
    expect(rebuildNotificationTitle('completed', 0, '')).toBe('0 arquivos enviados');
    expect(rebuildNotificationTitle('mystery', 4, '')).toBe('4 notificações');
    await i18n.changeLanguage('en');
    expect(rebuildNotificationTitle('discovered', 3, 'Festa')).toBe('3 files detected for Festa');
  });

  it('joins the preview and counts what it leaves out', async () => {
    await i18n.changeLanguage('pt');
    expect(rebuildNotificationMessage(['a.jpg', 'b.jpg', 'c.jpg'], 10)).toBe('a.jpg, b.jpg, c.jpg... e mais 7');
    expect(rebuildNotificationMessage(['a.jpg'], 1)).toBe('a.jpg');
    expect(rebuildNotificationMessage([], 5)).toBe('');
    expect(rebuildNotificationMessage(undefined, 5)).toBe('');
  });
});

describe('batch window setting', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ['45', 45],
    [2, 5],
    [301.6, 300],
    ['abc', 30],
    [null, 30],
    [undefined, 30],
  ])('normalises %s to %s', (input, expected) => {
    expect(normalizeNotificationBatchWindowSecs(input)).toBe(expected);
  });

  it('takes the value the back end applied', async () => {
    const invoke = vi.spyOn(shell, 'invoke').mockResolvedValue(7 as never);
    expect(await applyNotificationBatchWindowSecs('1')).toBe(7);
    expect(invoke).toHaveBeenCalledWith('set_notification_batch_window_secs', { batchWindowSecs: 5 });
  });
});

describe('notification listener', () => {
  let deliver: ((e: { event: string; payload: unknown }) => void) | null = null;

  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    deliver = null;
    vi.spyOn(shell, 'listen').mockImplementation(async (_event, handler) => {
      deliver = handler as typeof deliver;
      return () => {
        deliver = null;
      };
    });
  });
  afterEach(() => {
    notificationListenerService.stop();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('applies the enabled-kinds rule of the stored choices', () => {
    expect(['discovered', 'error', 'uploading', 'duplicate'].map(isNotificationTypeEnabled)).toEqual([true, true, false, false]);
    localStorage.setItem('orvane_notification_preferences', JSON.stringify({ error: false, duplicate: true }));
    expect(['discovered', 'error', 'uploading', 'duplicate'].map(isNotificationTypeEnabled)).toEqual([true, false, false, true]);
    localStorage.setItem('orvane_notification_preferences', '{broken');
    expect(isNotificationTypeEnabled('uploading')).toBe(true);
  });

  it('gives one toast per batch, two seconds apart, and one history refresh after the burst', async () => {
    const info = vi.spyOn(toast, 'info').mockReturnValue(1);
    const success = vi.spyOn(toast, 'success').mockReturnValue(1);
    const load = vi.fn(async () => undefined);
    useNotificationStore.setState({ fetchNotifications: load });
    notificationListenerService.setFetchDebounceSecs(5);
    await notificationListenerService.start();
    const batch = (type: string, count: number) => deliver?.({ event: 'notification:batch', payload: { type, data: { count, target_name: 'Festa', preview: ['a.jpg'] } } });
    batch('discovered', 3);
    batch('completed', 3);
    batch('uploading', 3);
    await vi.advanceTimersByTimeAsync(0);
    expect(info).toHaveBeenCalledTimes(1);
    expect(info).toHaveBeenCalledWith('3 arquivos detectados para Festa', { description: 'a.jpg... e mais 2', duration: 3000 });
    expect(success).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2000);
    expect(success).toHaveBeenCalledWith('3 arquivos enviados para Festa', expect.objectContaining({ duration: 4000 }));
    await vi.advanceTimersByTimeAsync(2000);
    // "uploading" is off by default: its turn passes without a toast.
    expect(info).toHaveBeenCalledTimes(1);
    expect(load).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(load).toHaveBeenCalledWith(100, false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('shows nothing while toasts are switched off, and stop drops the queue', async () => {
    const info = vi.spyOn(toast, 'info').mockReturnValue(1);
    useNotificationStore.setState({ fetchNotifications: vi.fn(async () => undefined) });
    localStorage.setItem('orvane_notifications', 'false');
    await notificationListenerService.start();
    deliver?.({ event: 'notification:batch', payload: { type: 'discovered', data: { count: 1 } } });
    await vi.advanceTimersByTimeAsync(0);
    expect(info).not.toHaveBeenCalled();
    localStorage.removeItem('orvane_notifications');
    deliver?.({ event: 'notification:batch', payload: { type: 'discovered', data: { count: 1 } } });
    notificationListenerService.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(info).not.toHaveBeenCalled();
  });
});
