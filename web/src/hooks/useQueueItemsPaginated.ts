// The upload queue of one target, page by page: every request carries the target, a new target
// starts again at page 1, and without a target nothing is asked.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '@/lib/shell';
import { ACTIVE_POLL_MS, compactParams, type UploadRow, type UploadsPage, type UploadsParams } from '@/hooks/useUploadsPaginated';
import { getErrorMessage } from '@/utils/errorMessage';

/** One upload as the target's queue shows it: the shared queue record plus the failure's wording. */
export interface TargetQueueItem {
  id: string;
  target_id: string;
  target_name: string;
  target_type: 'album' | 'evento';
  file_name: string;
  file_path: string;
  file_size: number;
  file_id: number | null;
  folder_id: number | null;
  folder_name: string | null;
  subfolder: string | null;
  file_mime: string | null;
  file_extension: string | null;
  media_type: string | null;
  checksum: string | null;
  monitoring_id: number | null;
  status: string;
  progress: number;
  retries: number;
  error: string | null;
  discovered_at: string | null;
  upload_started_at: string | null;
  uploaded_at: string | null;
  created_at: string;
  error_user_message: string | null;
  error_kind: string | null;
}

export interface TargetQueuePage {
  items: TargetQueueItem[];
  total: number;
  page: number;
  per_page: number;
  total_pages: number;
}

export function toTargetQueueItem(row: UploadRow): TargetQueueItem {
  return {
    id: row.id,
    target_id: row.target_id,
    target_name: row.target_name || 'Álbum',
    target_type: 'album',
    file_name: row.file_name,
    file_path: row.file_path,
    file_size: row.file_size,
    file_id: row.file_id ?? null,
    folder_id: null,
    folder_name: row.folder_name,
    subfolder: row.subfolder,
    file_mime: row.file_mime,
    file_extension: null,
    media_type: row.media_type,
    checksum: null,
    monitoring_id: row.monitoring_id,
    status: row.status,
    progress: row.progress,
    retries: row.retries,
    error: row.error,
    discovered_at: row.discovered_at,
    upload_started_at: row.upload_started_at,
    uploaded_at: row.uploaded_at,
    created_at: row.created_at,
    error_user_message: row.error_user_message,
    error_kind: row.error_kind,
  };
}

const emptyPage = (perPage = 50): TargetQueuePage => ({ items: [], total: 0, page: 1, per_page: perPage, total_pages: 0 });

const failureText = (err: unknown) => getErrorMessage(err);

export function useQueueItemsPaginated(targetId: string | null | undefined, initialParams: Partial<UploadsParams> = {}) {
  const [params, setParams] = useState<UploadsParams>(() => ({ page: 1, per_page: 50, ...initialParams, target_id: targetId ?? undefined }) as UploadsParams);
  const [data, setData] = useState<TargetQueuePage>(emptyPage());
  const [isLoading, setIsLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [tick, setTick] = useState(0);
  const ticket = useRef(0);
  const [shownTarget, setShownTarget] = useState(targetId);
  const lastTarget = useRef(targetId);
  lastTarget.current = targetId;

  // Another target: its own filter and the first page, before anything is asked for it.
  if (shownTarget !== targetId) {
    setShownTarget(targetId);
    setParams((p) => ({ ...p, page: 1, target_id: targetId ?? undefined }));
  }

  // The target always wins over whatever the filters hold.
  const key = targetId ? JSON.stringify(compactParams({ ...params, target_id: targetId })) : '';

  useEffect(() => {
    const mine = ++ticket.current;
    if (!key) {
      setData(emptyPage());
      setIsLoading(false);
      return;
    }
    setIsLoading(true);
    invoke<UploadsPage>('query_uploads_paginated', { params: JSON.parse(key) })
      .then((page) => {
        if (mine !== ticket.current) return;
        setData({ ...page, items: page.items.map(toTargetQueueItem) });
        setError(null);
      })
      .catch((err) => {
        if (mine !== ticket.current) return;
        console.error('Erro ao listar a fila do destino:', err);
        setError(failureText(err));
      })
      .finally(() => mine === ticket.current && setIsLoading(false));
  }, [key, tick]);

  const hasActive = data.items.some((r) => r.status === 'uploading' || r.status === 'retrying');
  useEffect(() => {
    if (!hasActive || !key) return;
    const timer = setInterval(() => setTick((n) => n + 1), ACTIVE_POLL_MS);
    return () => clearInterval(timer);
  }, [hasActive, key]);

  const refresh = useCallback(() => setTick((n) => n + 1), []);
  const goToPage = useCallback((page: number) => setParams((p) => ({ ...p, page })), []);
  const setFilters = useCallback(
    (filters: Record<string, unknown>) => setParams((p) => ({ ...p, ...filters, page: 1, target_id: lastTarget.current ?? undefined })),
    [],
  );
  const clearFilters = useCallback(() => setParams((p) => ({ page: 1, per_page: p.per_page, target_id: lastTarget.current ?? undefined })), []);

  return { params, data, isLoading, error, goToPage, setFilters, clearFilters, refresh };
}
