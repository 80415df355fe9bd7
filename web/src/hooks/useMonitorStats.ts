import { useCallback } from 'react';
import { invoke } from '@/lib/shell';
import type { MonitorStats as RawStats } from '@/store/monitorStore';
import { usePolling } from './usePolling';

export interface MonitorStats {
  filesDiscovered: number;
  bytesDiscovered: number;
  filesSending: number;
  bytesSending: number;
  filesEnqueued: number;
  bytesEnqueued: number;
  filesUploaded: number;
  bytesUploaded: number;
  filesFailed: number;
  bytesFailed: number;
  filesIgnored: number;
  bytesIgnored: number;
  filesPreparing: number;
  bytesPreparing: number;
  filesPendingFolder: number;
  filesRetrying: number;
}

export const EMPTY_MONITOR_STATS: MonitorStats = {
  filesDiscovered: 0,
  bytesDiscovered: 0,
  filesSending: 0,
  bytesSending: 0,
  filesEnqueued: 0,
  bytesEnqueued: 0,
  filesUploaded: 0,
  bytesUploaded: 0,
  filesFailed: 0,
  bytesFailed: 0,
  filesIgnored: 0,
  bytesIgnored: 0,
  filesPreparing: 0,
  bytesPreparing: 0,
  filesPendingFolder: 0,
  filesRetrying: 0,
};

export function toMonitorStats(raw: Partial<RawStats> & { files_pending_folder?: number } | null | undefined): MonitorStats {
  const r = raw ?? {};
  const preparing = r.files_preparing ?? r.files_pending_folder ?? 0;
  return {
    filesDiscovered: r.files_discovered ?? 0,
    bytesDiscovered: r.bytes_discovered ?? 0,
    filesSending: r.files_sending ?? 0,
    bytesSending: r.bytes_sending ?? 0,
    filesEnqueued: r.files_enqueued ?? 0,
    bytesEnqueued: r.bytes_enqueued ?? 0,
    filesUploaded: r.files_uploaded ?? 0,
    bytesUploaded: r.bytes_uploaded ?? 0,
    filesFailed: r.files_failed ?? 0,
    bytesFailed: r.bytes_failed ?? 0,
    filesIgnored: r.files_ignored ?? 0,
    bytesIgnored: r.bytes_ignored ?? 0,
    filesPreparing: preparing,
    bytesPreparing: r.bytes_preparing ?? 0,
    filesPendingFolder: preparing,
    filesRetrying: 0,
  };
}

export function useMonitorStats(targetId: string | null, pollInterval = 1000, enabled = true) {
  const fetchFn = useCallback(async () => {
    const raw = targetId ? await invoke<RawStats>('get_monitor_stats', { targetId }) : await invoke<RawStats>('get_all_monitor_stats');
    return toMonitorStats(raw);
  }, [targetId]);
  const r = usePolling({ initialState: EMPTY_MONITOR_STATS, fetchFn, pollInterval, deps: [targetId], skip: !enabled });
  return { stats: r.data, isLoading: r.isLoading, error: r.error, refresh: r.refresh };
}
