import { invoke } from '@/lib/shell';

const PAGE = 500;

interface QueueRow {
  id: string;
  status: string;
}

/** Every pending or retrying upload of the target, read page by page (not only the first 100). */
export async function cancellableIds(targetId: string): Promise<string[]> {
  const ids: string[] = [];
  for (let offset = 0; ; offset += PAGE) {
    const rows = await invoke<QueueRow[]>('get_queue_items', {
      targetId,
      status: 'pending,retrying',
      search: null,
      orderBy: null,
      orderDir: null,
      limit: PAGE,
      offset,
    });
    for (const r of rows ?? []) if (r.status === 'pending' || r.status === 'retrying') ids.push(r.id);
    if (!rows || rows.length < PAGE) return ids;
  }
}

/** Cancels them through the batch command, so they stay cancelled and are never re-queued. */
export async function cancelTargetUploads(targetId: string): Promise<number> {
  const ids = await cancellableIds(targetId);
  if (ids.length === 0) return 0;
  return invoke<number>('cancel_uploads_batch', { uploadIds: ids });
}
