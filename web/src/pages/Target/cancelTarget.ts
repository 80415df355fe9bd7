import { invoke } from '@/lib/shell';

const PAGE = 500;
export const CANCELLED_BY_USER = 'Cancelado pelo usuário';

interface QueueRow {
  id: string;
  status: string;
}

export interface CancellableUploads {
  /** "pending" or "retrying": the batch command cancels these. */
  waiting: string[];
  /** "uploading": reserved by the upload engine, most of them still waiting for a worker. */
  reserved: string[];
}

/** Every open upload of the target, read page by page (not only the first 100). */
export async function cancellableIds(targetId: string): Promise<CancellableUploads> {
  const found: CancellableUploads = { waiting: [], reserved: [] };
  for (let offset = 0; ; offset += PAGE) {
    const rows = await invoke<QueueRow[]>('get_queue_items', {
      targetId,
      status: 'pending,retrying,uploading',
      search: null,
      orderBy: null,
      orderDir: null,
      limit: PAGE,
      offset,
    });
    for (const r of rows ?? []) {
      if (r.status === 'pending' || r.status === 'retrying') found.waiting.push(r.id);
      else if (r.status === 'uploading') found.reserved.push(r.id);
    }
    if (!rows || rows.length < PAGE) return found;
  }
}

/**
 * Cancels them so they stay cancelled and are never re-queued: waiting ones through the batch
 * command, reserved ones one by one. The engine hands a reservation to a worker only while its row
 * is still "uploading", so a cancelled reservation is never sent; a file already being sent
 * finishes on its own.
 */
export async function cancelTargetUploads(targetId: string): Promise<number> {
  const { waiting, reserved } = await cancellableIds(targetId);
  let count = 0;
  if (waiting.length > 0) count += await invoke<number>('cancel_uploads_batch', { uploadIds: waiting });
  await Promise.all(
    reserved.map((id) => invoke('update_queue_item_status', { id, status: 'cancelled', progress: 0, error: CANCELLED_BY_USER })),
  );
  return count + reserved.length;
}
