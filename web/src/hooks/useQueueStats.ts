import { useCallback, useMemo } from 'react';
import { invoke } from '@/lib/shell';
import { usePolling } from './usePolling';

export interface QueueStats {
  total: number;
  pending: number;
  uploading: number;
  done: number;
  failed: number;
  total_size: number;
  pending_size: number;
  uploading_size: number;
  done_size: number;
  failed_size: number;
}

export interface OtherActiveQueueStats {
  pending: number;
  uploading: number;
}

export const EMPTY_QUEUE_STATS: QueueStats = Object.freeze({
  total: 0,
  pending: 0,
  uploading: 0,
  done: 0,
  failed: 0,
  total_size: 0,
  pending_size: 0,
  uploading_size: 0,
  done_size: 0,
  failed_size: 0,
}) as QueueStats;

const EMPTY_OTHER: OtherActiveQueueStats = Object.freeze({ pending: 0, uploading: 0 }) as OtherActiveQueueStats;

export function toQueueStats(list: unknown): QueueStats {
  const n = (i: number) => (Array.isArray(list) && typeof list[i] === 'number' ? (list[i] as number) : 0);
  return {
    total: n(0),
    pending: n(1),
    uploading: n(2),
    done: n(3),
    failed: n(4),
    total_size: n(5),
    pending_size: n(6),
    uploading_size: n(7),
    done_size: n(8),
    failed_size: n(9),
  };
}

export function useQueueStats(targetId?: string | null, pollInterval = 1000, filters?: Record<string, unknown>) {
  const filterKey = JSON.stringify(filters ?? {});
  const fetchFn = useCallback(async () => {
    const params: Record<string, unknown> = {};
    if (targetId) params.target_id = targetId;
    Object.assign(params, JSON.parse(filterKey));
    return toQueueStats(await invoke<number[]>('get_uploads_stats', { params }));
  }, [targetId, filterKey]);
  const { data, isLoading, error, refresh } = usePolling({
    initialState: EMPTY_QUEUE_STATS,
    fetchFn,
    pollInterval,
    deps: [targetId, filterKey],
  });
  return useMemo(() => ({ stats: data, isLoading, error, refresh }), [data, isLoading, error, refresh]);
}

export function useOtherActiveQueueStats(targetId?: string | null, pollInterval = 1000, enabled = true) {
  const fetchFn = useCallback(
    () => invoke<OtherActiveQueueStats>('get_other_active_uploads_stats', { targetId }),
    [targetId],
  );
  const { data, isLoading, error, refresh } = usePolling({
    initialState: EMPTY_OTHER,
    fetchFn,
    pollInterval,
    deps: [targetId],
    skip: !targetId || !enabled,
  });
  return { stats: data, isLoading, error, refresh };
}
