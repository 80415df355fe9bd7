import { describe, expect, it, vi } from 'vitest';
import * as shell from '@/lib/shell';
import { hasPhotoNameCollisionAcrossFolders } from '@/utils/photoNameCollisions';
import { applyClick, buildEntries, formatDuration, splitKeys } from '@/components/media/galleryModel';
import { panelToFilters, EMPTY_PANEL, activeFilterCount } from '@/components/upload/queueWidgets';
import { pathsFromDropPayload } from '@/hooks/useFileDrop';
import { compactParams } from '@/hooks/useUploadsPaginated';
import { cancelTargetUploads } from './cancelTarget';
import { normalizeAlbumQrCodeUrl } from './qrCode';
import { getRecurrentQueueIssue } from './queueIssueBanner';
import { buildClearCompletedToastMessage } from './queueNotifications';
import { isQueueStatusGroupSelected, normalizeQueueStatusParam, parseQueueStatusQuery, toggleQueueStatus, toQueueStatusQuery } from './queueStatusFilters';

describe('manual uploads', () => {
  it.each([
    [['C:\\x\\IMG_1.JPG', 'C:\\y\\img_1.jpg'], true],
    [['C:\\x\\IMG_1.JPG', 'C:\\X\\IMG_1.jpg'], true],
    [['C:\\x\\a.mov', 'C:\\y\\a.mov'], false],
    [['/a/.jpg', '/b/.jpg'], false],
    [['/a/x.jpg', '/a/x.jpg'], false],
  ])('name collision %j', (paths, collides) => {
    expect(hasPhotoNameCollisionAcrossFolders(paths)).toBe(collides);
  });

  it('reads dropped paths from the payload or a plain list', () => {
    expect(pathsFromDropPayload({ paths: ['/a.jpg'] })).toEqual(['/a.jpg']);
    expect(pathsFromDropPayload(['/b.mov'])).toEqual(['/b.mov']);
    expect(pathsFromDropPayload('x')).toBeNull();
  });

  it('cancels every pending or retrying upload of the target, page by page, through the batch command', async () => {
    const rows = Array.from({ length: 600 }, (_, i) => ({ id: `u${i}`, status: i % 2 ? 'pending' : 'retrying' }));
    const invoke = vi.spyOn(shell, 'invoke').mockImplementation(async (name: string, args?: Record<string, unknown>) => {
      if (name === 'get_queue_items') {
        const offset = args!.offset as number;
        return rows.slice(offset, offset + (args!.limit as number));
      }
      if (name === 'cancel_uploads_batch') return (args!.uploadIds as string[]).length;
      throw new Error(name);
    });
    await expect(cancelTargetUploads('t1')).resolves.toBe(600);
    const batch = invoke.mock.calls.find((c) => c[0] === 'cancel_uploads_batch')!;
    expect((batch[1] as { uploadIds: string[] }).uploadIds).toHaveLength(600);
    expect(invoke.mock.calls.filter((c) => c[0] === 'get_queue_items').map((c) => (c[1] as { offset: number }).offset)).toEqual([0, 500]);
    expect(invoke.mock.calls.some((c) => c[0] === 'update_queue_item_status')).toBe(false);
  });

  it('cancels the uploads the engine has reserved as well, leaving them cancelled rather than failed', async () => {
    const rows = [
      { id: 'p1', status: 'pending' },
      { id: 'r1', status: 'uploading' },
      { id: 'r2', status: 'uploading' },
    ];
    const invoke = vi.spyOn(shell, 'invoke').mockImplementation(async (name: string, args?: Record<string, unknown>) => {
      if (name === 'get_queue_items') return (args!.offset as number) === 0 ? rows : [];
      if (name === 'cancel_uploads_batch') return (args!.uploadIds as string[]).length;
      if (name === 'update_queue_item_status') return null;
      throw new Error(name);
    });
    await expect(cancelTargetUploads('t1')).resolves.toBe(3);
    expect(invoke.mock.calls.find((c) => c[0] === 'get_queue_items')![1]).toMatchObject({ targetId: 't1', status: 'pending,retrying,uploading' });
    expect(invoke.mock.calls.filter((c) => c[0] === 'cancel_uploads_batch').map((c) => c[1])).toEqual([{ uploadIds: ['p1'] }]);
    expect(invoke.mock.calls.filter((c) => c[0] === 'update_queue_item_status').map((c) => c[1])).toEqual([
      { id: 'r1', status: 'cancelled', progress: 0, error: 'Cancelado pelo usuário' },
      { id: 'r2', status: 'cancelled', progress: 0, error: 'Cancelado pelo usuário' },
    ]);
  });

  it.each([
    ['http://api.orvane.com.br/qr/1.png', 'https://api.orvane.com.br/qr/1.png'],
    ['http://elsewhere/qr.png', null],
    ['https://x/qr.png', 'https://x/qr.png'],
    ['  ', null],
    ['not a url', null],
  ])('QR address %s', (raw, expected) => {
    expect(normalizeAlbumQrCodeUrl(raw)).toBe(expected);
  });
});

describe('queue views', () => {
  it('status queries', () => {
    expect(normalizeQueueStatusParam('pending')).toBe('preparing,pending');
    expect(normalizeQueueStatusParam('bogus,other')).toBeUndefined();
    expect(toQueueStatusQuery(['failed', 'pending', 'failed', 'x'])).toBe('pending,failed');
    expect(parseQueueStatusQuery(' done , uploading')).toEqual(['uploading', 'done']);
    expect(isQueueStatusGroupSelected(['pending'], 'pending')).toBe(false);
    expect(isQueueStatusGroupSelected(['pending', 'preparing'], 'pending')).toBe(true);
    expect(toggleQueueStatus(['done'], 'preparing')).toEqual(['preparing', 'done']);
  });

  it('the panel sends only what it shows', () => {
    const manual = panelToFilters({ ...EMPTY_PANEL, origin: 'manual', size: 'medium' }, false);
    expect(compactParams({ page: 1, per_page: 50, target_id: 't', ...manual })).toEqual({
      page: 1,
      per_page: 50,
      target_id: 't',
      manual_only: true,
      min_size: 1048576,
      max_size: 10485760,
    });
    const monitoring = compactParams({ page: 1, per_page: 50, ...panelToFilters({ ...EMPTY_PANEL, origin: 'monitoring' }, true) });
    expect(monitoring).toEqual({ page: 1, per_page: 50, monitoring_only: true });
    expect(activeFilterCount({ status: 'done', target_id: 'x', page: 2 }, false)).toBe(1);
  });

  it('clear-finished message', () => {
    expect(buildClearCompletedToastMessage(5, 3, 2, false)).toBe('5 item(ns) removido(s) da fila (3 concluídos, 2 falhados)');
    expect(buildClearCompletedToastMessage(4, 3, 2, false)).toBe('4 item(ns) removido(s) da fila');
    expect(buildClearCompletedToastMessage(5, 3, 2, true)).toBe('5 item(ns) removido(s) da fila');
  });

  it('recurrent issues', () => {
    const rows = (kind: string, n: number) => Array.from({ length: n }, () => ({ status: 'failed', error_kind: kind }));
    expect(getRecurrentQueueIssue(rows('network', 10))).toEqual({ kind: 'network', count: 10 });
    expect(getRecurrentQueueIssue([...rows('network', 9), ...rows('unknown', 1)])).toBeNull();
    expect(getRecurrentQueueIssue(rows('local_file_missing', 10))).toEqual({ kind: 'local', count: 10 });
  });
});

describe('gallery model', () => {
  const photos = [1, 2, 3, 4].map((id) => ({ id, nome: `p${id}`, created_at: `2024-01-0${id} 10:00:00` }));
  const entries = buildEntries(photos, [{ id: 9, nome: 'v', created_at: '2024-01-05 10:00:00' }], 'all');

  it('orders newest first across kinds', () => {
    expect(entries.map((e) => e.key)).toEqual(['video-9', 'photo-4', 'photo-3', 'photo-2', 'photo-1']);
  });

  it('selects by click, toggle and range from a kept anchor', () => {
    let s = applyClick(entries, new Set(), null, 2, { shift: true, toggle: false });
    expect([...s.selected]).toEqual(['photo-3']);
    s = applyClick(entries, s.selected, s.anchor, 4, { shift: true, toggle: false });
    expect([...s.selected].sort()).toEqual(['photo-1', 'photo-2', 'photo-3']);
    s = applyClick(entries, s.selected, s.anchor, 0, { shift: true, toggle: false });
    expect(s.selected.size).toBe(5);
    expect(s.anchor).toBe(2);
    s = applyClick(entries, s.selected, s.anchor, 0, { shift: false, toggle: true });
    expect(s.selected.has('video-9')).toBe(false);
    expect(splitKeys(['photo-12', 'video-3', 'photo-1'])).toEqual({ photoIds: [12, 1], videoIds: [3] });
  });

  it('durations', () => {
    expect(formatDuration(75.9)).toBe('1:15');
    expect(formatDuration(0)).toBeNull();
  });
});
