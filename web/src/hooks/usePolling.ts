import { useCallback, useEffect, useRef, useState, type DependencyList } from 'react';
import { getErrorMessage } from '@/utils/errorMessage';

export interface UsePollingOptions<T> {
  initialState: T;
  fetchFn: () => Promise<T>;
  pollInterval?: number;
  deps?: DependencyList;
  skip?: boolean;
}

export interface UsePollingResult<T> {
  data: T;
  isLoading: boolean;
  error: string | null;
  refresh: () => Promise<void>;
}

function messageOf(err: unknown): string {
  return getErrorMessage(err, String(err));
}

export function usePolling<T>({ initialState, fetchFn, pollInterval = 0, deps = [], skip = false }: UsePollingOptions<T>): UsePollingResult<T> {
  const [data, setData] = useState<T>(initialState);
  const [isLoading, setIsLoading] = useState(!skip);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const fetchOnce = useCallback(async () => {
    if (skip) {
      setData(initialState);
      setIsLoading(false);
      return;
    }
    setIsLoading(true);
    setError(null);
    try {
      const result = await fetchFn();
      if (mounted.current) setData(result);
    } catch (err) {
      console.error('Polling fetch error:', err);
      if (mounted.current) setError(messageOf(err));
    } finally {
      if (mounted.current) setIsLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fetchFn, skip, initialState]);

  useEffect(() => {
    setData(initialState);
    setIsLoading(!skip);
    setError(null);
    void fetchOnce();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [fetchOnce, initialState, ...deps]);

  useEffect(() => {
    if (pollInterval <= 0 || skip) return;
    const timer = setInterval(() => void fetchOnce(), pollInterval);
    return () => clearInterval(timer);
  }, [fetchOnce, pollInterval, skip]);

  return { data, isLoading, error, refresh: fetchOnce };
}
