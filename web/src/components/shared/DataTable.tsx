import type { ReactNode } from 'react';
import { AlertCircle, Loader2, WifiOff } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { cn } from '@/lib/utils';
import { getErrorMessage } from '@/utils/errorMessage';

export interface PaginationMeta {
  current_page?: number;
  last_page?: number;
  per_page?: number;
  total?: number;
}

export interface DataTableColumn<T> {
  key: string;
  label: string;
  render: (item: T) => ReactNode;
  className?: string;
  headerClassName?: string;
}

interface Props<T> {
  data: T[];
  columns: DataTableColumn<T>[];
  loading?: boolean;
  error?: unknown;
  pagination?: PaginationMeta;
  onPageChange?: (page: number) => void;
  onPerPageChange?: (perPage: number) => void;
  onRowClick?: (item: T) => void;
  onRetry?: () => void;
  emptyMessage?: string;
  keyExtractor: (item: T) => string | number;
  perPageOptions?: number[];
  rowClassName?: (item: T) => string;
}

export function failureText(error: unknown): string | null {
  return getErrorMessage(error, '') || null;
}

export function isNetworkFailure(error: unknown): boolean {
  const text = failureText(error) ?? '';
  const code = error && typeof error === 'object' ? (error as { code?: unknown }).code : undefined;
  return text.includes('conectar ao servidor') || text.includes('Network Error') || text.includes('internet') || code === 'ERR_NETWORK';
}

export function resolveMeta(meta: PaginationMeta, itemCount: number) {
  return {
    current: meta.current_page || 1,
    last: meta.last_page || 1,
    total: meta.total || itemCount,
    perPage: meta.per_page || itemCount,
  };
}

export function DataTable<T>({
  data,
  columns,
  loading = false,
  error,
  pagination,
  onPageChange,
  onPerPageChange,
  onRowClick,
  onRetry,
  emptyMessage,
  keyExtractor,
  perPageOptions = [24, 50, 100],
  rowClassName,
}: Props<T>) {
  const { t } = useTranslation();
  if (loading) {
    return (
      <div className="flex items-center justify-center gap-2 py-12 text-gray-500">
        <Loader2 className="h-5 w-5 animate-spin" />
        {t('Carregando...')}
      </div>
    );
  }
  if (error) {
    const network = isNetworkFailure(error);
    const text = failureText(error);
    return (
      <div className="rounded-lg border border-red-200 bg-red-50 p-6 text-center text-red-700" data-testid="data-table-error">
        {network ? <WifiOff className="mx-auto mb-2 h-8 w-8" /> : <AlertCircle className="mx-auto mb-2 h-8 w-8" />}
        <h3 className="font-semibold">{network ? t('Sem Conexão com a Internet') : t('Erro ao carregar dados')}</h3>
        <p className="text-sm">
          {network
            ? t('Não foi possível conectar ao servidor. Verifique sua conexão e tente novamente.')
            : text
              ? t(text, { defaultValue: text })
              : t('Erro desconhecido')}
        </p>
        {onRetry && (
          <button type="button" className="mt-3 rounded bg-red-600 px-4 py-2 text-sm text-white" onClick={onRetry}>
            {t('Tentar Novamente')}
          </button>
        )}
      </div>
    );
  }
  if (data.length === 0) {
    return (
      <div className="rounded-lg border-2 border-dashed border-gray-200 p-10 text-center text-gray-500" data-testid="data-table-empty">
        {emptyMessage ? t(emptyMessage) : t('Nenhum item encontrado')}
      </div>
    );
  }
  const meta = pagination ? resolveMeta(pagination, data.length) : null;
  return (
    <div className="overflow-hidden rounded-lg border border-gray-200 bg-white">
      <table className="w-full text-sm">
        <thead className="bg-gray-50">
          <tr>
            {columns.map((c) => (
              <th key={c.key} className={cn('px-4 py-2 text-left text-xs font-medium uppercase text-gray-500', c.headerClassName)}>
                {t(c.label)}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {data.map((item) => (
            <tr
              key={keyExtractor(item)}
              onClick={onRowClick ? () => onRowClick(item) : undefined}
              className={cn('border-t', onRowClick && 'cursor-pointer hover:bg-gray-50', rowClassName?.(item))}
            >
              {columns.map((c) => (
                <td key={c.key} className={cn('px-4 py-2', c.className)}>
                  {c.render(item)}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      {meta && (
        <div className="flex items-center justify-between gap-3 border-t px-4 py-2 text-sm" data-testid="data-table-footer">
          <label className="flex items-center gap-2 text-gray-600">
            {t('Linhas por página:')}
            <select
              value={meta.perPage}
              onChange={(e) => onPerPageChange?.(Number(e.target.value))}
              className="rounded border px-1 py-0.5"
            >
              {[...new Set([...perPageOptions, meta.perPage])].map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
          <span className="hidden text-gray-600 md:inline">
            {t('Página {{current}} de {{last}} ({{total}} itens)', { current: meta.current, last: meta.last, total: meta.total })}
          </span>
          <div className="flex gap-1">
            <NavButton label="«" title={t('Primeira página')} disabled={meta.current <= 1} onClick={() => onPageChange?.(1)} />
            <NavButton label="‹" title={t('Página anterior')} disabled={meta.current <= 1} onClick={() => onPageChange?.(Math.max(1, meta.current - 1))} />
            <NavButton
              label="›"
              title={t('Próxima página')}
              disabled={meta.current >= meta.last}
              onClick={() => onPageChange?.(Math.min(meta.last, meta.current + 1))}
            />
            <NavButton label="»" title={t('Última página')} disabled={meta.current >= meta.last} onClick={() => onPageChange?.(meta.last)} />
          </div>
        </div>
      )}
    </div>
  );
}

function NavButton({ label, title, disabled, onClick }: { label: string; title: string; disabled: boolean; onClick: () => void }) {
  return (
    <button type="button" title={title} disabled={disabled} onClick={onClick} className="h-8 w-8 rounded border disabled:opacity-40">
      {label}
    </button>
  );
}
