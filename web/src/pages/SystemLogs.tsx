import { useEffect, useRef, useState } from 'react';
import { Navigate } from 'react-router-dom';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { Check, Copy, Eye } from 'lucide-react';
import { Dialog, DialogContent, DialogTitle } from '@/components/ui/dialog';
import { AppHeader } from '@/components/ui/AppHeader';
import {
  DateRangeInput,
  EmptyState,
  ErrorMessage,
  FilterPanel,
  LoadingSpinner,
  PageDataHeader,
  PaginationFooter,
  SearchInput,
  SelectInput,
} from '@/components/shared/PageDataView';
import { useSystemLogsPaginated } from '@/hooks/useSystemLogsPaginated';
import { useDevModeStore } from '@/store/devModeStore';
import { getSystemLogLevelLabel, isErrorLevel, isWarningLevel, type SystemLogEntry } from '@/types/system-logs.types';
import { formatDatePTBR } from '@/utils/date.utils';
import { countActive, systemLogFilters } from './logFilters';
import { LogHeaderActions, useLogCleanup, useLogFilterInputs } from './logPage';

export type SystemLogRow = SystemLogEntry;

const BADGE: Record<string, string> = {
  DEBUG: 'bg-gray-100 text-gray-700',
  INFO: 'bg-blue-100 text-blue-700',
  WARNING: 'bg-yellow-100 text-yellow-800',
  ERROR: 'bg-red-100 text-red-700',
  UNKNOWN: 'bg-gray-100 text-gray-700',
};

function rowTint(level: number): string {
  if (isErrorLevel(level)) return 'bg-red-50 border-l-4 border-red-400';
  if (isWarningLevel(level)) return 'bg-yellow-50 border-l-4 border-yellow-400';
  return '';
}

const EMPTY = { search: '', level: '', service: '', correlationId: '', dateFrom: '', dateTo: '' };
const dash = (v: unknown) => (v === null || v === undefined || v === '' ? '-' : String(v));

function prettyMetadata(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

function LevelBadge({ level }: { level: number }) {
  const label = getSystemLogLevelLabel(level);
  return <span className={`rounded px-2 py-0.5 text-xs ${BADGE[label]}`}>{label}</span>;
}

const COPIED_MS = 2000;

/** Copies its text; after a successful copy it shows the check mark for a while. */
function CopyButton({ text }: { text: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return; // a failed copy shows nothing
    }
    toast.success(t('Copiado para a area de transferencia'));
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };
  return (
    <button
      type="button"
      className="ml-2 inline-flex items-center rounded p-1 align-middle text-gray-500 hover:bg-gray-100"
      title={t('Copiar')}
      aria-label={t('Copiar')}
      data-copied={copied}
      onClick={() => void copy()}
    >
      {copied ? <Check className="h-3.5 w-3.5 text-green-600" data-testid="copied-mark" /> : <Copy className="h-3.5 w-3.5" />}
    </button>
  );
}

export function LogDetailModal({ row, onClose }: { row: SystemLogRow; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="max-h-[85vh] max-w-3xl overflow-auto text-sm" aria-describedby={undefined}>
        <div>
          <DialogTitle className="flex items-center gap-2 text-base">
            <LevelBadge level={row.level} />
            {t('Detalhes do log')}
          </DialogTitle>
          <p className="text-xs text-gray-500">
            {t('ID:')} <span className="font-mono">{row.id}</span>
          </p>
        </div>
        <div className="grid grid-cols-2 gap-2">
          <div>{t('Timestamp')}: {dash(row.timestamp)}</div>
          <div>{t('Nível')}: {getSystemLogLevelLabel(row.level)}</div>
          <div>
            {t('Correlation ID')}: {dash(row.correlation_id)}
            {row.correlation_id && <CopyButton text={row.correlation_id} />}
          </div>
          <div>{t('User ID')}: {dash(row.user_id)}</div>
        </div>
        <div>
          <div className="font-medium">
            {t('Mensagem')}
            <CopyButton text={row.message} />
          </div>
          <p className="whitespace-pre-wrap">{dash(row.message)}</p>
        </div>
        <div className="grid grid-cols-2 gap-2">
          <div>{t('Serviço')}: {dash(row.context_service)}</div>
          <div>{t('Função')}: {dash(row.context_function)}</div>
          <div>{t('Arquivo')}: {dash(row.context_file)}</div>
          <div>{t('Linha')}: {dash(row.context_line)}</div>
        </div>
        {(row.error_name || row.error_message || row.error_stack) && (
          <div className="rounded border border-red-200 bg-red-50 p-3">
            <div className="font-medium text-red-700">{t('Informações do erro')}</div>
            {row.error_name && <div>{t('Nome:')} {row.error_name}</div>}
            {row.error_message && <div>{t('Mensagem:')} {row.error_message}</div>}
            {row.error_stack && (
              <div>
                {t('Stack Trace:')}
                <CopyButton text={row.error_stack} />
                <pre className="max-h-48 overflow-auto font-mono text-xs">{row.error_stack}</pre>
              </div>
            )}
          </div>
        )}
        {row.metadata && (
          <div>
            <div className="font-medium">
              {t('Metadata')}
              <CopyButton text={row.metadata} />
            </div>
            <pre className="max-h-48 overflow-auto font-mono text-xs">{prettyMetadata(row.metadata)}</pre>
          </div>
        )}
      </DialogContent>
    </Dialog>
  );
}

export default function SystemLogs() {
  const devMode = useDevModeStore((s) => s.isActive);
  if (!devMode) return <Navigate to="/settings" replace />;
  return <SystemLogsPage />;
}

function SystemLogsPage() {
  const { t } = useTranslation();
  const q = useSystemLogsPaginated();
  const filters = useLogFilterInputs(EMPTY, systemLogFilters, q);
  const { open, inputs, apply, clear } = filters;
  const [selected, setSelected] = useState<SystemLogRow | null>(null);
  const active =
    countActive(q.params, ['search', 'context_service', 'correlation_id', 'start_date', 'end_date']) + (q.params.level !== undefined ? 1 : 0);

  const cleanup = useLogCleanup(
    'cleanup_old_system_logs',
    {
      question: t('Deseja remover system logs com mais de 30 dias? Esta acao nao pode ser desfeita.'),
      title: t('Limpar System Logs Antigos'),
      removed: (count) => t('{{count}} system logs antigos removidos', { count }),
      consoleFailure: 'Erro ao limpar system logs:',
      failure: t('Erro ao limpar system logs'),
    },
    q.refresh,
  );
  const items = q.data.items;

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-7xl space-y-4 p-6">
        <PageDataHeader title="Logs do Sistema" subtitle="Logs internos para debugging (modo desenvolvedor)" testId="system-logs-page-title">
          <LogHeaderActions onRefresh={q.refresh} isLoading={q.isLoading} onToggleFilters={filters.toggle} activeFiltersCount={active} onCleanup={cleanup} />
        </PageDataHeader>
        {open && (
          <FilterPanel onApply={apply} onClear={clear}>
            <SearchInput label="Buscar" placeholder="Buscar em message, error_message..." value={inputs.search} onChange={(v) => filters.set('search', v)} />
            <SelectInput
              label="Nivel"
              value={inputs.level}
              onChange={(v) => filters.set('level', v)}
              options={[
                { value: '', label: 'Todos' },
                { value: '0', label: 'DEBUG' },
                { value: '1', label: 'INFO' },
                { value: '2', label: 'WARNING' },
                { value: '3', label: 'ERROR' },
              ]}
            />
            <label className="block text-sm">
              <span className="mb-1 block text-xs font-medium uppercase text-gray-500">{t('Serviço')}</span>
              <input className="h-9 w-full rounded-md border px-2" placeholder={t('Ex: upload-service')} value={inputs.service} onChange={(e) => filters.set('service', e.target.value)} />
            </label>
            <label className="block text-sm">
              <span className="mb-1 block text-xs font-medium uppercase text-gray-500">{t('Correlation ID')}</span>
              <input className="h-9 w-full rounded-md border px-2 font-mono" placeholder={t('Ex: abc-123-def')} value={inputs.correlationId} onChange={(e) => filters.set('correlationId', e.target.value)} />
            </label>
            <div className="md:col-span-2">
              <DateRangeInput
                label="Periodo"
                dateFrom={inputs.dateFrom}
                dateTo={inputs.dateTo}
                onDateFromChange={(v) => filters.set('dateFrom', v)}
                onDateToChange={(v) => filters.set('dateTo', v)}
              />
            </div>
          </FilterPanel>
        )}
        {q.error ? (
          <ErrorMessage error={q.error} type="system logs" />
        ) : q.isLoading ? (
          <LoadingSpinner />
        ) : items.length === 0 ? (
          <EmptyState message="Nenhum system log encontrado" hasFilters={active > 0} onClearFilters={clear} />
        ) : (
          <table className="w-full rounded-lg bg-white text-sm shadow-sm" data-testid="system-logs-table">
            <thead>
              <tr className="text-left text-gray-500">
                <th className="p-2">{t('Data/Hora')}</th>
                <th>{t('Nível')}</th>
                <th>{t('Serviço')}</th>
                <th>{t('Função')}</th>
                <th>{t('Mensagem')}</th>
                <th>{t('Acoes')}</th>
              </tr>
            </thead>
            <tbody>
              {items.map((row) => (
                <tr key={row.id} className={`border-t ${rowTint(row.level)}`}>
                  <td className="p-2 whitespace-nowrap">{formatDatePTBR(row.timestamp)}</td>
                  <td>
                    <LevelBadge level={row.level} />
                  </td>
                  <td className="font-mono text-xs">{row.context_service || '-'}</td>
                  <td className="max-w-[160px] truncate font-mono text-xs">{row.context_function || '-'}</td>
                  <td className="max-w-md">
                    <div className="truncate" title={row.error_message ? `${row.message}\n\nError: ${row.error_message}` : row.message}>
                      {row.message}
                    </div>
                    {row.error_name && (
                      <div className="truncate text-xs text-red-600">
                        {row.error_name}: {row.error_message}
                      </div>
                    )}
                  </td>
                  <td>
                    <button type="button" className="flex items-center gap-1 text-xs" onClick={() => setSelected(row)}>
                      <Eye className="h-4 w-4" />
                      {t('Ver')}
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <PaginationFooter
          isLoading={q.isLoading}
          hasItems={items.length > 0}
          currentPage={q.data.page}
          totalPages={q.data.total_pages}
          total={q.data.total}
          perPage={q.data.per_page}
          onPageChange={q.goToPage}
        />
      </main>
      {selected && <LogDetailModal row={selected} onClose={() => setSelected(null)} />}
    </div>
  );
}
