import { useState, type ComponentType } from 'react';
import { keepPreviousData, useQuery, useQueryClient } from '@tanstack/react-query';
import { useNavigate } from 'react-router-dom';
import { Loader2, Plus, RotateCw } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { AppHeader } from '@/components/ui/AppHeader';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '@/components/ui/tabs';
import type { MediaTableProps } from '@/components/albums/MediaTable';
import { usePaginationHandlers } from '@/hooks/usePaginationHandlers';
import { cn } from '@/lib/utils';
import type { AlbumListFilters, ApiPaginatedResponse, PaginationParams, TargetEntity } from '@/types/target.types';

export interface TargetListPageConfig {
  title: string;
  tab1: string;
  tab2: string;
  tab1Label: string;
  tab2Label: string;
  defaultTab: string;
  fetchTab1: (p: PaginationParams, f: AlbumListFilters, signal?: AbortSignal) => Promise<ApiPaginatedResponse<TargetEntity>>;
  fetchTab2: (p: PaginationParams, f: AlbumListFilters, signal?: AbortSignal) => Promise<ApiPaginatedResponse<TargetEntity>>;
  queryKeys: [readonly unknown[], readonly unknown[]];
  initialFilters: AlbumListFilters;
  getDetailRoute: (t: TargetEntity) => string;
  getNavigationState: (t: TargetEntity) => unknown;
  FilterBar: ComponentType<{ filters: AlbumListFilters; onFilterChange: (f: AlbumListFilters) => void }>;
  Table: ComponentType<MediaTableProps>;
  onCreateNew?: () => void;
  createLabel?: string;
  isCreating?: boolean;
}

function useTabQuery(config: TargetListPageConfig, which: 0 | 1, enabled: boolean, pagination: PaginationParams, filters: AlbumListFilters) {
  const fetcher = which === 0 ? config.fetchTab1 : config.fetchTab2;
  return useQuery({
    queryKey: [...config.queryKeys[which], pagination, filters],
    queryFn: ({ signal }) => fetcher(pagination, filters, signal),
    enabled,
    staleTime: Infinity,
    gcTime: Infinity,
    refetchOnMount: false,
    refetchOnReconnect: false,
    placeholderData: keepPreviousData,
  });
}

export function TargetListPage({ config }: { config: TargetListPageConfig }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [tab, setTab] = useState(config.defaultTab);
  const { pagination, filters, handleFilterChange, handlePageChange, handlePerPageChange, resetPagination } = usePaginationHandlers<AlbumListFilters>(
    { page: 1, perPage: 24 },
    config.initialFilters,
  );
  const q1 = useTabQuery(config, 0, tab === config.tab1, pagination, filters);
  const q2 = useTabQuery(config, 1, tab === config.tab2, pagination, filters);
  const firstLoad = (q1.isLoading && !q1.data) || (q2.isLoading && !q2.data);
  const active = tab === config.tab1 ? q1 : q2;
  const activeKey = tab === config.tab1 ? 0 : 1;

  const openTarget = (target: TargetEntity) => navigate(config.getDetailRoute(target), { state: config.getNavigationState(target) });
  const { FilterBar, Table } = config;

  const panel = (query: typeof q1) => (
    <>
      <FilterBar filters={filters} onFilterChange={handleFilterChange} />
      <Table
        data={query.isPlaceholderData ? [] : (query.data?.data ?? [])}
        loading={query.isFetching && (!query.data || query.isPlaceholderData)}
        error={query.error}
        pagination={query.data?.meta}
        onPageChange={handlePageChange}
        onPerPageChange={handlePerPageChange}
        onRowClick={openTarget}
        onConfigureFolder={openTarget}
      />
    </>
  );

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-[1400px] p-6">
        <h1 className="mb-4 text-2xl font-semibold text-gray-900" data-testid="page-title">
          {t(config.title)}
        </h1>
        <Tabs
          value={tab}
          onValueChange={(v) => {
            setTab(v);
            resetPagination();
          }}
        >
          <div className="mb-3 flex flex-wrap items-center justify-between gap-2">
            <TabsList>
              <TabsTrigger value={config.tab1} data-testid="tab-1">
                {t(config.tab1Label)}
              </TabsTrigger>
              <TabsTrigger value={config.tab2} data-testid="tab-2">
                {t(config.tab2Label)}
              </TabsTrigger>
            </TabsList>
            <div className="flex items-center gap-2">
              {config.onCreateNew && (
                <button
                  type="button"
                  title={config.createLabel ? t(config.createLabel) : t('Criar novo')}
                  disabled={config.isCreating || firstLoad}
                  onClick={config.onCreateNew}
                  className="inline-flex h-9 items-center gap-1 rounded-md bg-accent px-3 text-sm text-white hover:bg-accent-hover disabled:opacity-50"
                >
                  {config.isCreating ? <Loader2 className="h-4 w-4 animate-spin" /> : <Plus className="h-4 w-4" />}
                  {config.createLabel ? t(config.createLabel) : t('Criar')}
                </button>
              )}
              <button
                type="button"
                title={t('Atualizar lista')}
                disabled={firstLoad}
                onClick={() => void queryClient.refetchQueries({ queryKey: [...config.queryKeys[activeKey], pagination, filters], exact: true })}
                className="inline-flex h-9 w-9 items-center justify-center rounded-md border bg-white disabled:opacity-50"
              >
                <RotateCw className={cn('h-4 w-4', (firstLoad || active.isFetching) && 'animate-spin')} />
              </button>
            </div>
          </div>
          <TabsContent value={config.tab1}>{panel(q1)}</TabsContent>
          <TabsContent value={config.tab2}>{panel(q2)}</TabsContent>
        </Tabs>
      </main>
    </div>
  );
}
