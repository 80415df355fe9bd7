// What the business-log and system-log pages share: the header's actions, the filter inputs that
// are applied on demand, and the confirmed clean-up of rows older than 30 days.
import { useState } from 'react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { Trash2 } from 'lucide-react';
import { FilterToggleButton, RefreshButton } from '@/components/shared/PageDataView';
import { confirm, invoke } from '@/lib/shell';
import { tError } from '@/utils/errorMessage';

export const CLEANUP_DAYS = 30;

/** Texts of one page's clean-up, already translated by the page. */
export interface LogCleanupTexts {
  question: string;
  title: string;
  removed: (count: number) => string;
  consoleFailure: string;
  failure: string;
}

/** Asks first; on yes runs the clean-up command, toasts the count and lets the page refresh. */
export function useLogCleanup(command: string, texts: LogCleanupTexts, onDone: () => void) {
  const { t } = useTranslation();
  return async () => {
    const ok = await confirm(texts.question, {
      title: texts.title,
      kind: 'warning',
      okLabel: t('Sim, Limpar'),
      cancelLabel: t('Cancelar'),
    });
    if (!ok) return;
    try {
      const count = await invoke<number>(command, { days: CLEANUP_DAYS });
      toast.success(texts.removed(count));
      onDone();
    } catch (err) {
      console.error(texts.consoleFailure, err);
      toast.error(tError(err, texts.failure));
    }
  };
}

interface FilterTarget {
  setFilters: (filters: Record<string, unknown>) => void;
  clearFilters: () => void;
}

/** Filter inputs kept apart from the query until applied; applying or clearing closes the panel. */
export function useLogFilterInputs<I extends object>(empty: I, toFilters: (inputs: I) => Record<string, unknown>, query: FilterTarget) {
  const [open, setOpen] = useState(false);
  const [inputs, setInputs] = useState<I>(empty);
  return {
    open,
    toggle: () => setOpen((v) => !v),
    inputs,
    set: <K extends keyof I>(key: K, value: I[K]) => setInputs((s) => ({ ...s, [key]: value })),
    apply: () => {
      query.setFilters(toFilters(inputs));
      setOpen(false);
    },
    clear: () => {
      setInputs(empty);
      query.clearFilters();
      setOpen(false);
    },
  };
}

export function LogHeaderActions({
  onRefresh,
  isLoading,
  onToggleFilters,
  activeFiltersCount,
  onCleanup,
}: {
  onRefresh: () => void;
  isLoading: boolean;
  onToggleFilters: () => void;
  activeFiltersCount: number;
  onCleanup: () => Promise<void>;
}) {
  const { t } = useTranslation();
  return (
    <>
      <RefreshButton onClick={onRefresh} isLoading={isLoading} />
      <FilterToggleButton onClick={onToggleFilters} activeFiltersCount={activeFiltersCount} />
      <button type="button" className="flex items-center gap-1 rounded border border-red-200 px-3 py-1.5 text-sm text-red-600" onClick={() => void onCleanup()}>
        <Trash2 className="h-4 w-4" />
        {t('Limpar Antigos')}
      </button>
    </>
  );
}
