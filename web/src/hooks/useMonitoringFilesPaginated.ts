import { useCallback, useMemo, useState } from 'react';
import { keepPreviousData, useQuery, useQueryClient } from '@tanstack/react-query';
import { invoke } from '@/lib/shell';
import { getErrorMessage } from '@/utils/errorMessage';

export type MonitoringTableMode = 'discovered' | 'ignored' | 'enqueued' | 'uploading' | 'active' | 'uploaded' | 'failed';
export type MonitoringFileStatus = 'valid' | 'in_server' | 'invalid_extension' | 'system_file' | 'hidden_file' | (string & {});

export interface MonitoringFilesFilters {
  search?: string;
  status?: MonitoringFileStatus;
  media_type?: 'photo' | 'video';
  order_by?: 'file_name' | 'file_size' | 'created_at' | 'status';
  order_dir?: 'ASC' | 'DESC';
}

export interface MonitoringFilesQueryParams extends MonitoringFilesFilters {
  target_id: string;
  mode: MonitoringTableMode;
  page: number;
  per_page: number;
}

export interface MonitoringFileItem {
  file_id: number;
  target_id: string;
  target_name?: string | null;
  file_path: string;
  file_name: string;
  file_extension?: string | null;
  root_path?: string | null;
  subfolder?: string | null;
  media_type?: string | null;
  file_size: number;
  status: string;
  created_at: string;
}

export interface MonitoringFilesPaginatedResult {
  items: MonitoringFileItem[];
  total: number;
  page: number;
  per_page: number;
  total_pages: number;
}

export const DEFAULT_MONITORING_FILTERS: MonitoringFilesFilters = Object.freeze({ order_by: 'created_at', order_dir: 'DESC' });
export const EMPTY_MONITORING_PAGE: MonitoringFilesPaginatedResult = Object.freeze({ items: [], total: 0, page: 1, per_page: 50, total_pages: 0 }) as MonitoringFilesPaginatedResult;

export const MONITORING_FILES_KEY = 'monitoring-files-paginated';
const FRESH_MS = 30_000;
const KEPT_MS = 5 * 60_000;

export function monitoringFilesQueryKey(targetId: string, mode: MonitoringTableMode, page?: number, perPage?: number, filters?: MonitoringFilesFilters) {
  const key: unknown[] = [MONITORING_FILES_KEY, targetId, mode];
  if (page !== undefined) key.push(page, perPage, filters);
  return key;
}

/** Drops the members left unset, so equal filters give equal keys and calls. */
function compact(filters: MonitoringFilesFilters): MonitoringFilesFilters {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(filters)) if (v !== undefined && v !== '') out[k] = v;
  return out as MonitoringFilesFilters;
}

export function fetchMonitoringFilesPage(params: MonitoringFilesQueryParams) {
  return invoke<MonitoringFilesPaginatedResult>('query_monitoring_files_paginated', { params });
}

interface Options {
  initialPage?: number;
  perPage?: number;
  enabled?: boolean;
}

export function useMonitoringFilesPaginated(targetId: string | null | undefined, mode: MonitoringTableMode, options: Options = {}) {
  const { initialPage = 1, perPage: initialPerPage = 50, enabled = true } = options;
  const [page, setPage] = useState(initialPage);
  const [perPage, setPerPageState] = useState(initialPerPage);
  const [filters, setFiltersState] = useState<MonitoringFilesFilters>(DEFAULT_MONITORING_FILTERS);
  const queryClient = useQueryClient();
  const id = targetId ?? '';

  const query = useQuery({
    queryKey: monitoringFilesQueryKey(id, mode, page, perPage, filters),
    queryFn: () => fetchMonitoringFilesPage({ target_id: id, mode, page, per_page: perPage, ...filters }),
    enabled: enabled && id !== '',
    staleTime: FRESH_MS,
    gcTime: KEPT_MS,
    // While another page of the same table loads, its last page stays in place; never another mode's rows.
    placeholderData: (previous, previousQuery) =>
      previousQuery && previousQuery.queryKey[1] === id && previousQuery.queryKey[2] === mode ? keepPreviousData(previous) : undefined,
  });

  const data = query.data ?? EMPTY_MONITORING_PAGE;
  const goToPage = useCallback((n: number) => setPage(Math.max(1, Math.floor(n) || 1)), []);
  const nextPage = useCallback(() => {
    if (data.page < data.total_pages) setPage(data.page + 1);
  }, [data.page, data.total_pages]);
  const prevPage = useCallback(() => {
    if (data.page > 1) setPage(data.page - 1);
  }, [data.page]);
  const setFilters = useCallback((partial: MonitoringFilesFilters) => {
    setFiltersState((f) => compact({ ...f, ...partial }));
    setPage(1);
  }, []);
  const setPerPage = useCallback((n: number) => {
    setPerPageState(Math.max(1, Math.floor(n) || 1));
    setPage(1);
  }, []);
  const clearFilters = useCallback(() => {
    setFiltersState(DEFAULT_MONITORING_FILTERS);
    setPage(1);
  }, []);
  const refresh = useCallback(async () => {
    await queryClient.invalidateQueries({ queryKey: monitoringFilesQueryKey(id, mode) });
  }, [queryClient, id, mode]);

  return useMemo(
    () => ({
      items: data.items,
      total: data.total,
      totalPages: data.total_pages,
      currentPage: data.page,
      perPage,
      isLoading: query.isLoading,
      isFetching: query.isFetching,
      error: query.error ? getErrorMessage(query.error) : null,
      filters,
      goToPage,
      nextPage,
      prevPage,
      setFilters,
      setPerPage,
      clearFilters,
      refresh,
    }),
    [data, perPage, query.isLoading, query.isFetching, query.error, filters, goToPage, nextPage, prevPage, setFilters, setPerPage, clearFilters, refresh],
  );
}
