import { useCallback, useMemo } from 'react';
import { invoke } from '@/lib/shell';
import { usePolling } from './usePolling';

export interface TargetStats {
  target_id: string;
  discovered: number;
  uploaded: number;
}

export type TargetStatsMap = Record<string, { discovered: number; uploaded: number }>;

const EMPTY: TargetStatsMap = Object.freeze({}) as TargetStatsMap;

export function useTargetsStats(targetIds: string[], pollInterval = 10_000) {
  const key = targetIds.join('\u0000');
  const fetchFn = useCallback(async (): Promise<TargetStatsMap> => {
    const ids = key ? key.split('\u0000') : [];
    const rows = await invoke<TargetStats[]>('get_targets_stats', { targetIds: ids });
    const map: TargetStatsMap = {};
    for (const r of rows ?? []) map[r.target_id] = { discovered: r.discovered, uploaded: r.uploaded };
    return map;
  }, [key]);
  const { data, isLoading, error, refresh } = usePolling({ initialState: EMPTY, fetchFn, pollInterval, deps: [key], skip: key === '' });
  return useMemo(() => ({ stats: data, isLoading, error, refresh }), [data, isLoading, error, refresh]);
}
