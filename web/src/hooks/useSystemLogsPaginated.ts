import { usePaginatedQuery } from '@/hooks/usePaginatedQuery';
import type { SystemLogEntry, SystemLogsQueryParams } from '@/types/system-logs.types';

const hasItems = (r: unknown) => !!r && Array.isArray((r as { items?: unknown }).items);

export function useSystemLogsPaginated(initialParams?: Partial<SystemLogsQueryParams>) {
  return usePaginatedQuery<SystemLogEntry>({ command: 'query_system_logs_paginated', initialParams, validateResult: hasItems });
}
