import { describe, expect, it, vi } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import * as shell from '@/lib/shell';
import { useQueueItemsPaginated } from './useQueueItemsPaginated';

const row = (id: string, target: string) => ({
  id,
  file_id: 1,
  target_id: target,
  target_name: null,
  monitoring_id: null,
  folder_name: null,
  subfolder: null,
  status: 'pending',
  progress: 0,
  retries: 0,
  error: null,
  error_user_message: null,
  error_kind: null,
  discovered_at: null,
  upload_started_at: null,
  uploaded_at: null,
  created_at: '2026-01-01 00:00:00',
  updated_at: '2026-01-01 00:00:00',
  file_name: `${id}.jpg`,
  file_path: `/f/${id}.jpg`,
  file_size: 10,
  file_mime: 'image/jpeg',
  media_type: 'photo',
});

function backEnd() {
  return vi.spyOn(shell, 'invoke').mockImplementation(async (_name: string, args?: Record<string, unknown>) => {
    const p = (args as { params: { target_id: string; page: number } }).params;
    return { items: [row(`${p.target_id}-${p.page}`, p.target_id)], total: 200, page: p.page, per_page: 50, total_pages: 4 } as never;
  });
}
const sent = (invoke: ReturnType<typeof backEnd>) => invoke.mock.calls.map((c) => (c[1] as { params: Record<string, unknown> }).params);

describe('useQueueItemsPaginated', () => {
  it('asks nothing without a target', async () => {
    const invoke = backEnd();
    const { result } = renderHook(() => useQueueItemsPaginated(null));
    await act(async () => undefined);
    expect(invoke).not.toHaveBeenCalled();
    expect(result.current.data.items).toEqual([]);
  });

  it('always sends its target, even when a filter names another, and clearing keeps it', async () => {
    const invoke = backEnd();
    const { result } = renderHook(() => useQueueItemsPaginated('A'));
    await waitFor(() => expect(result.current.data.items[0]?.id).toBe('A-1'));
    act(() => result.current.setFilters({ search: 'x', target_id: 'B' }));
    await waitFor(() => expect(sent(invoke).length).toBe(2));
    act(() => result.current.clearFilters());
    await waitFor(() => expect(sent(invoke).length).toBe(3));
    expect(sent(invoke)).toEqual([
      { page: 1, per_page: 50, target_id: 'A' },
      { page: 1, per_page: 50, target_id: 'A', search: 'x' },
      { page: 1, per_page: 50, target_id: 'A' },
    ]);
    // The rows come as the target's queue items.
    expect(result.current.data.items[0]).toMatchObject({ target_name: 'Álbum', target_type: 'album', folder_id: null, checksum: null, file_extension: null });
  });

  it('a new target starts at page 1 and never asks for the old one again', async () => {
    const invoke = backEnd();
    const { result, rerender } = renderHook(({ id }) => useQueueItemsPaginated(id), { initialProps: { id: 'A' } });
    await waitFor(() => expect(result.current.data.items[0]?.id).toBe('A-1'));
    act(() => result.current.goToPage(3));
    await waitFor(() => expect(result.current.data.items[0]?.id).toBe('A-3'));
    invoke.mockClear();
    rerender({ id: 'B' });
    await waitFor(() => expect(result.current.data.items[0]?.id).toBe('B-1'));
    expect(sent(invoke)).toEqual([{ page: 1, per_page: 50, target_id: 'B' }]);
  });
});
