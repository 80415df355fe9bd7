import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '@/lib/shell';
import { getErrorMessage } from '@/utils/errorMessage';

export interface UploadRow {
  id: string;
  file_id: number;
  target_id: string;
  target_name: string | null;
  monitoring_id: number | null;
  folder_name: string | null;
  subfolder: string | null;
  status: string;
  progress: number;
  retries: number;
  error: string | null;
  error_user_message: string | null;
  error_kind: string | null;
  discovered_at: string | null;
  upload_started_at: string | null;
  uploaded_at: string | null;
  created_at: string;
  updated_at: string;
  file_name: string;
  file_path: string;
  file_size: number;
  file_mime: string | null;
  media_type: string | null;
}

export interface UploadsPage {
  items: UploadRow[];
  total: number;
  page: number;
  per_page: number;
  total_pages: number;
}

export type UploadsParams = Record<string, unknown> & { page: number; per_page: number };

export const ACTIVE_POLL_MS = 5000;
const EMPTY_PAGE: UploadsPage = { items: [], total: 0, page: 1, per_page: 50, total_pages: 0 };

const failureText = (err: unknown) => getErrorMessage(err);

/** Only set values go out: `page`, `per_page` (and the target) always, the rest when non-empty. */
export function compactParams(params: Record<string, unknown>, always: string[] = ['page', 'per_page', 'target_id']): Record<string, unknown> {
  return Object.fromEntries(
    Object.entries(params).filter(([k, v]) => always.includes(k) || (v !== undefined && v !== null && v !== '' && v !== false && v !== 0)),
  );
}

export function useUploadsPaginated(initial: Partial<UploadsParams> = {}, options: { targetId?: string | null; enabled?: boolean } = {}) {
  const enabled = options.enabled ?? true;
  const [params, setParams] = useState<UploadsParams>({ page: 1, per_page: 50, ...initial } as UploadsParams);
  const [data, setData] = useState<UploadsPage>(EMPTY_PAGE);
  const [isLoading, setIsLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [tick, setTick] = useState(0);
  const ticket = useRef(0);
  const key = JSON.stringify(compactParams(params));

  useEffect(() => {
    if (!enabled) return;
    const mine = ++ticket.current;
    setIsLoading(true);
    invoke<UploadsPage>('query_uploads_paginated', { params: JSON.parse(key) })
      .then((page) => {
        if (mine !== ticket.current) return;
        setData(page);
        setError(null);
      })
      .catch((err) => {
        if (mine !== ticket.current) return;
        console.error('Erro ao listar uploads:', err);
        setError(failureText(err));
      })
      .finally(() => mine === ticket.current && setIsLoading(false));
  }, [key, tick, enabled]);

  const hasActive = data.items.some((r) => r.status === 'uploading' || r.status === 'retrying');
  useEffect(() => {
    if (!hasActive || !enabled) return;
    const timer = setInterval(() => setTick((n) => n + 1), ACTIVE_POLL_MS);
    return () => clearInterval(timer);
  }, [hasActive, enabled]);

  const refresh = useCallback(() => setTick((n) => n + 1), []);
  const goToPage = useCallback((page: number) => setParams((p) => ({ ...p, page })), []);
  const setFilters = useCallback((filters: Record<string, unknown>) => setParams((p) => ({ ...p, ...filters, page: 1 })), []);
  const replaceParams = useCallback((next: UploadsParams) => setParams(next), []);
  const clearFilters = useCallback(
    () => setParams((p) => ({ page: 1, per_page: p.per_page, ...(options.targetId ? { target_id: options.targetId } : {}) })),
    [options.targetId],
  );
  const toggleSelection = useCallback(
    (id: string) =>
      setSelected((s) => {
        const next = new Set(s);
        if (next.has(id)) next.delete(id);
        else next.add(id);
        return next;
      }),
    [],
  );
  const selectAll = useCallback(() => setSelected(new Set(data.items.map((r) => r.id))), [data.items]);
  const clearSelection = useCallback(() => setSelected(new Set()), []);

  const runOnSelection = useCallback(
    async (command: string) => {
      if (selected.size === 0) return 0;
      try {
        const n = await invoke<number>(command, { uploadIds: [...selected] });
        setSelected(new Set());
        refresh();
        return n;
      } catch (err) {
        console.error(`Erro em ${command}:`, err);
        throw err;
      }
    },
    [selected, refresh],
  );
  const cancelSelected = useCallback(() => runOnSelection('cancel_uploads_batch'), [runOnSelection]);
  const retrySelected = useCallback(() => runOnSelection('retry_uploads_batch'), [runOnSelection]);

  return { params, data, isLoading, error, selected, goToPage, setFilters, replaceParams, clearFilters, refresh, toggleSelection, selectAll, clearSelection, cancelSelected, retrySelected };
}
