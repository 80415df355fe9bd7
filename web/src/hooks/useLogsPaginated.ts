import { usePaginatedQuery } from '@/hooks/usePaginatedQuery';
import type { LogListItem, LogsQueryParams } from '@/types/logs.types';

const hasItems = (r: unknown) => !!r && Array.isArray((r as { items?: unknown }).items);

/** One page of the business log; the initial parameters (a target, say) go with the first fetch. */
export function useLogsPaginated(initialParams?: Partial<LogsQueryParams>) {
  return usePaginatedQuery<LogListItem>({ command: 'query_logs_paginated', initialParams, validateResult: hasItems });
}
