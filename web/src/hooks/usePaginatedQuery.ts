import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '@/lib/shell';
import { getErrorMessage } from '@/utils/errorMessage';

export interface BasePaginatedResult<T> {
  items: T[];
  total: number;
  page: number;
  per_page: number;
  total_pages: number;
}

export interface BasePaginationParams {
  page: number;
  per_page: number;
  search?: string;
  [key: string]: unknown;
}

export interface UsePaginatedQueryOptions<T> {
  command: string;
  initialParams?: Partial<BasePaginationParams>;
  transformResult?: (result: BasePaginatedResult<T>) => BasePaginatedResult<T>;
  validateResult?: (result: unknown) => boolean;
}

function emptyPage<T>(page: number, perPage: number): BasePaginatedResult<T> {
  return { items: [], total: 0, page, per_page: perPage, total_pages: 0 };
}

const failureText = (err: unknown) => getErrorMessage(err);

export function usePaginatedQuery<T>({ command, initialParams, transformResult, validateResult }: UsePaginatedQueryOptions<T>) {
  const [params, setParams] = useState<BasePaginationParams>({ page: 1, per_page: 50, ...initialParams } as BasePaginationParams);
  const [data, setData] = useState<BasePaginatedResult<T>>(emptyPage(1, 50));
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [refreshTick, setRefreshTick] = useState(0);
  const latest = useRef(0);
  const transformRef = useRef(transformResult);
  transformRef.current = transformResult;
  const validateRef = useRef(validateResult);
  validateRef.current = validateResult;
  const key = JSON.stringify(params);

  useEffect(() => {
    const current = JSON.parse(key) as BasePaginationParams;
    const page = current.page || 1;
    const perPage = current.per_page || 50;
    const request = { ...current, page, per_page: perPage };
    const ticket = ++latest.current;
    setIsLoading(true);
    setError(null);
    invoke<unknown>(command, { params: request })
      .then((result) => {
        // A late answer for superseded parameters does not replace the newer page.
        if (ticket !== latest.current) return;
        const valid = validateRef.current
          ? validateRef.current(result)
          : !!result && Array.isArray((result as { items?: unknown }).items);
        if (!valid) {
          console.warn(`Invalid result from ${command}:`, result);
          setData(emptyPage(page, perPage));
          return;
        }
        const typed = result as BasePaginatedResult<T>;
        setData(transformRef.current ? transformRef.current(typed) : typed);
      })
      .catch((err) => {
        if (ticket !== latest.current) return;
        console.error(`Error fetching from ${command}:`, err);
        setError(failureText(err));
        setData(emptyPage(page, perPage));
      })
      .finally(() => {
        if (ticket === latest.current) setIsLoading(false);
      });
  }, [command, key, refreshTick]);

  const goToPage = useCallback((page: number) => setParams((p) => ({ ...p, page })), []);
  const setFilters = useCallback(
    (filters: Partial<BasePaginationParams>) => setParams((p) => ({ ...p, ...filters, page: 1 })),
    [],
  );
  const clearFilters = useCallback(() => setParams((p) => ({ page: 1, per_page: p.per_page })), []);
  const refresh = useCallback(() => setRefreshTick((n) => n + 1), []);

  return { data, isLoading, error, params, goToPage, setFilters, clearFilters, refresh };
}
