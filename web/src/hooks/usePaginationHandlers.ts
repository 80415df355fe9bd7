import { useCallback, useState } from 'react';
import type { PaginationParams } from '@/types/target.types';

export function usePaginationHandlers<F>(initialPagination: PaginationParams = { page: 1, perPage: 24 }, initialFilters: F) {
  const [pagination, setPagination] = useState<PaginationParams>(initialPagination);
  const [filters, setFilters] = useState<F>(initialFilters);
  const handleFilterChange = useCallback((next: F) => {
    setFilters(next);
    setPagination((p) => ({ ...p, page: 1 }));
  }, []);
  const handlePageChange = useCallback((page: number) => setPagination((p) => ({ ...p, page })), []);
  const handlePerPageChange = useCallback((perPage: number) => setPagination({ page: 1, perPage }), []);
  const resetPagination = useCallback(() => setPagination((p) => ({ ...p, page: 1 })), []);
  return { pagination, filters, handleFilterChange, handlePageChange, handlePerPageChange, resetPagination };
}
