import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { useQueryClient } from '@tanstack/react-query';
import { useTranslation } from 'react-i18next';
import { AlertTriangle, Info, Loader2, RotateCcw } from 'lucide-react';
import { MonitorStats, activeCount } from '@/components/monitor/MonitorStats';
import { MonitoringFilesTable } from '@/components/monitor/MonitoringFilesTable';
import { OpenMonitoredFolderButton } from '@/components/monitor/OpenMonitoredFolderButton';
import { VirtualizedList } from '@/components/ui/VirtualizedList';
import { useAutoFolder } from '@/hooks/useAutoFolder';
import { EMPTY_MONITOR_STATS, useMonitorStats, type MonitorStats as Stats } from '@/hooks/useMonitorStats';
import { monitoringFilesQueryKey, type MonitoringTableMode } from '@/hooks/useMonitoringFilesPaginated';
import { useOtherActiveQueueStats } from '@/hooks/useQueueStats';
import { invoke } from '@/lib/shell';
import { cn } from '@/lib/utils';
import {
  addTarget,
  getTargetKey,
  pauseMonitoring,
  resumeMonitoring,
  setFolder,
  startMonitoring,
  stopMonitoring,
  useMonitorStore,
  type MonitorEvent,
} from '@/store/monitorStore';
import type { TargetDetails, TargetType } from '@/types/target.types';
import { formatDatePTBR } from '@/utils/date.utils';

const PHASE_TITLES: Record<string, string> = {
  syncing: 'Sincronizando dados do álbum',
  scanning: 'Escaneando arquivos locais',
  watching: 'Ativando watcher',
  error: 'Erro ao iniciar monitoramento',
};

const EVENT_COLOURS: Record<MonitorEvent['type'], string> = {
  error: 'text-red-600',
  warning: 'text-yellow-700',
  success: 'text-green-700',
  info: 'text-gray-700',
};

const DETAIL_HINT_MODES: MonitoringTableMode[] = ['active', 'enqueued', 'uploading', 'uploaded'];
const GLOBAL_QUEUE_STATUSES = 'preparing,pending,uploading,retrying';

/** The count that belongs to a table mode: its change refreshes that table. */
export function modeCount(mode: MonitoringTableMode, s: Stats): number {
  switch (mode) {
    case 'discovered':
      return s.filesDiscovered;
    case 'ignored':
      return s.filesIgnored;
    case 'enqueued':
      return s.filesEnqueued;
    case 'uploading':
      return s.filesSending;
    case 'active':
      return activeCount(s);
    case 'uploaded':
      return s.filesUploaded;
    case 'failed':
      return s.filesFailed;
  }
}

/** Files found here wait behind other targets' uploads when nothing of this monitoring moves yet. */
export function showsGlobalQueueNotice(s: Stats, others: { pending: number; uploading: number }): boolean {
  return others.pending + others.uploading > 0 && activeCount(s) === 0 && s.filesDiscovered > 0 && s.filesUploaded === 0;
}

interface Props {
  target: Pick<TargetDetails, 'id' | 'title'>;
  targetType: TargetType;
  activeTab: string;
}

export default function MonitoringTab({ target, targetType, activeTab }: Props) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const title = target.title || t('Sem título');
  const key = target.id ? getTargetKey({ type: targetType, id: target.id }) : null;
  const state = useMonitorStore((s) => (key ? s.activeTargets.get(key) : undefined));
  const starting = useMonitorStore((s) => (key ? !!s.isStarting[key] : false));
  const folder = state?.config?.folder ?? null;
  const status = state?.status ?? 'stopped';
  const phase = state?.phase ?? (status === 'active' ? 'watching' : 'idle');
  const events = state?.events ?? [];
  const bootstrapping = starting || phase === 'starting' || phase === 'syncing' || phase === 'scanning';
  const shown = activeTab === 'monitoring';
  const [includeSubdirs, setIncludeSubdirs] = useState(true);
  const [mode, setMode] = useState<MonitoringTableMode>('discovered');
  const [retrying, setRetrying] = useState(false);

  const statsEnabled = shown && !!folder && !!target.id;
  const { stats, isLoading, error: statsError, refresh: refreshStats } = useMonitorStats(target.id, status === 'active' || bootstrapping ? 1000 : 0, statsEnabled);
  const { stats: others } = useOtherActiveQueueStats(target.id, 2000, statsEnabled);
  // The first counters have arrived once an answer (or a failure) is there: in the render that
  // enables them the polling hook still says it is not loading, with the starting value.
  const statsArrived = useRef(false);
  if (statsEnabled && !isLoading && (stats !== EMPTY_MONITOR_STATS || statsError !== null)) statsArrived.current = true;

  // The store learns of the target as soon as the tab has it.
  useEffect(() => {
    if (target.id && !state) void addTarget({ type: targetType, id: target.id, title });
  }, [state, targetType, target.id, title]);

  // The automatic folder becomes the folder of a target without one, once per target id.
  const auto = useAutoFolder();
  const defaulted = useRef<string | null>(null);
  const hasState = !!state;
  useEffect(() => {
    if (!shown || !hasState || !key || auto.isLoading || defaulted.current === target.id) return;
    defaulted.current = target.id;
    if (folder) return;
    if (auto.settings.enabled && auto.settings.folderPath) void setFolder(auto.settings.folderPath, auto.settings.includeSubdirs ?? true, key);
  }, [shown, hasState, key, auto.isLoading, auto.settings, folder, target.id]);

  useEffect(() => {
    if (state?.config) setIncludeSubdirs(state.config.includeSubdirs);
  }, [state?.config]); // eslint-disable-line react-hooks/exhaustive-deps

  // Back to "discovered" the first time the tab shows a folder for a target.
  const modeFor = useRef<string | null>(null);
  useEffect(() => {
    if (shown && folder && modeFor.current !== target.id) {
      modeFor.current = target.id;
      setMode('discovered');
    }
  }, [shown, folder, target.id]);

  // A change of the current mode's count refreshes every cached page of that table.
  const seen = useRef<{ mode: MonitoringTableMode; count: number } | null>(null);
  useEffect(() => {
    const count = modeCount(mode, stats);
    const last = seen.current;
    seen.current = { mode, count };
    if (!last || last.mode !== mode || last.count === count || !target.id) return;
    void queryClient.invalidateQueries({ queryKey: monitoringFilesQueryKey(target.id, mode) });
  }, [stats, mode, target.id, queryClient]);

  const selectFolder = async () => {
    if (starting) {
      toast.info(t('Aguarde o início do monitoramento terminar antes de alterar a pasta'));
      return;
    }
    if (!key) {
      toast.error(t('Erro: Target não identificado'));
      return;
    }
    try {
      await addTarget({ type: targetType, id: target.id, title });
      const answer = await invoke<{ path?: string; requires_reauthorization?: boolean } | null>('select_monitoring_folder', {
        targetId: target.id,
        targetType,
        targetName: title,
        includeSubdirs,
      });
      if (!answer?.path) return;
      await setFolder(answer.path, includeSubdirs, key, { requiresReauthorization: !!answer.requires_reauthorization, accessBookmarkStale: false });
      toast.success(t('Pasta configurada: {{path}}', { path: answer.path }));
    } catch (err) {
      console.error('Erro ao selecionar pasta:', err);
      toast.error(t('Erro ao selecionar pasta'));
    }
  };

  const changeSubdirs = (value: boolean) => {
    if (starting) {
      toast.info(t('Aguarde o início do monitoramento terminar antes de alterar subpastas'));
      return;
    }
    setIncludeSubdirs(value);
    if (status !== 'stopped' && folder && key) {
      void setFolder(folder, value, key);
      toast.info(value ? t('Subpastas habilitadas - escaneando recursivamente') : t('Subpastas desabilitadas - apenas pasta raiz'));
    }
  };

  const retryAll = async () => {
    if (!target.id || stats.filesFailed <= 0) return;
    setRetrying(true);
    try {
      const n = await invoke<number>('retry_failed_uploads', { params: { target_id: target.id, monitoring_only: true } });
      if (n > 0) {
        toast.success(t('{{count}} falha(s) reenfileirada(s) no final da fila', { count: n }));
        setMode('active');
      } else {
        toast.info(t('Nenhuma falha para retentar'));
      }
      await refreshStats();
      for (const m of ['failed', 'active', 'enqueued'] as const) void queryClient.invalidateQueries({ queryKey: monitoringFilesQueryKey(target.id, m) });
    } catch (err) {
      console.error('Erro ao retentar falhas do monitoramento:', err);
      toast.error(t('Erro ao retentar falhas do monitoramento'));
    } finally {
      setRetrying(false);
    }
  };

  if (statsEnabled && !statsArrived.current) {
    return (
      <div className="flex items-center gap-2 p-6 text-sm text-gray-500">
        <Loader2 className="h-4 w-4 animate-spin" />
        {t('Carregando monitoramento...')}
      </div>
    );
  }

  const progress = state?.syncProgress;
  const showPhase = !!folder && (starting || phase === 'error' || phase === 'syncing' || phase === 'scanning');
  const btn = 'rounded border border-gray-300 px-3 py-1.5 text-sm hover:bg-gray-50 disabled:opacity-50';
  const run = (fn: (k: string) => Promise<unknown>) => () => {
    if (!key) {
      toast.error(t('Erro: Target não identificado'));
      return;
    }
    void fn(key).catch((err) => console.error('Erro no monitoramento:', err));
  };
  const othersActive = others.pending + others.uploading;
  const barWidth = progress && progress.foldersTotal > 0 ? Math.min(100, Math.round((progress.foldersSynced / progress.foldersTotal) * 100)) : 0;

  return (
    <div className="space-y-4" data-testid="monitoring-tab">
      <section className="rounded-lg bg-white p-4 shadow-sm">
        <h3 className="mb-2 font-semibold">{t('Configuração de Pasta')}</h3>
        {!folder ? (
          <div>
            <p className="font-medium">{t('Nenhuma pasta configurada')}</p>
            <p className="text-sm text-gray-500">{t('Configure uma pasta antes de iniciar o monitoramento')}</p>
            <button type="button" className={`${btn} mt-2`} disabled={starting} onClick={() => void selectFolder()}>
              {t('Selecionar Pasta')}
            </button>
          </div>
        ) : (
          <div className="space-y-3">
            <div className="flex items-center gap-2 text-sm">
              {t('Pasta monitorada:')}{' '}
              <span className="font-mono" data-testid="monitored-folder">
                {folder}
              </span>
              <OpenMonitoredFolderButton path={folder} />
            </div>
            {showPhase && (
              <div
                className={`rounded border p-3 text-sm ${phase === 'error' ? 'border-red-200 bg-red-50 text-red-700' : 'border-blue-200 bg-blue-50'}`}
                data-testid="monitor-phase"
              >
                <div className="flex items-center gap-2 font-medium">
                  {phase !== 'error' && <Loader2 className="h-4 w-4 animate-spin" />}
                  {t(PHASE_TITLES[phase] ?? 'Iniciando monitoramento')}
                </div>
                {state?.phaseMessage && <div>{state.phaseMessage}</div>}
                {phase === 'syncing' && progress && (
                  <div className="mt-1">
                    <div>
                      {progress.foldersSynced}/{progress.foldersTotal} {t('pastas')} · {t('{{count}} mídias remotas', { count: progress.midiasSynced })}
                    </div>
                    <div className="h-1.5 rounded bg-blue-100">
                      <div className="h-1.5 rounded bg-accent" style={{ width: `${barWidth}%` }} />
                    </div>
                  </div>
                )}
              </div>
            )}
            {!showPhase && state?.phaseMessage && (
              <div className="text-sm text-green-700" data-testid="monitor-phase-message">
                {state.phaseMessage}
              </div>
            )}
            <label className="flex items-center gap-2 text-sm">
              <input type="checkbox" checked={includeSubdirs} disabled={status === 'active' || starting} onChange={(e) => changeSubdirs(e.target.checked)} />
              {t('Incluir subpastas recursivamente')}
              {starting && <span className="text-xs text-gray-500">{t('(aguarde o início terminar para alterar)')}</span>}
              {!starting && status === 'active' && <span className="text-xs text-gray-500">{t('(pause o monitoramento para alterar)')}</span>}
            </label>
            {status === 'stopped' && !bootstrapping && stats.filesEnqueued > 0 && (
              <div className="rounded border border-yellow-200 bg-yellow-50 p-3 text-sm">
                <div className="font-medium">{t('Monitoramento parado')}</div>
                <div>{t('{{count}} arquivo(s) pendente(s) permanecerá(ão) na fila. Use a aba "Fila" para gerenciar os arquivos pendentes.', { count: stats.filesEnqueued })}</div>
                <button
                  type="button"
                  className={`${btn} mt-2`}
                  onClick={() => navigate(target.id ? `/upload/${targetType}/${target.id}?tab=queue` : '/queues')}
                >
                  {t('Ver Fila')}
                </button>
              </div>
            )}
            <div className="flex flex-wrap gap-2">
              {status === 'stopped' && (
                <button type="button" className={cn(btn, 'bg-accent text-white hover:bg-accent-hover')} disabled={starting} onClick={run(startMonitoring)}>
                  {starting ? (
                    <span className="flex items-center gap-1">
                      <Loader2 className="h-4 w-4 animate-spin" />
                      {t('Iniciando...')}
                    </span>
                  ) : (
                    t('Iniciar Monitoramento')
                  )}
                </button>
              )}
              {status === 'active' && (
                <button type="button" className={btn} disabled={starting} onClick={run(pauseMonitoring)}>
                  {t('Pausar')}
                </button>
              )}
              {status === 'paused' && (
                <button type="button" className={btn} disabled={starting} onClick={run(resumeMonitoring)}>
                  {t('Continuar')}
                </button>
              )}
              {(status === 'active' || status === 'paused') && (
                <button type="button" className={btn} disabled={starting} onClick={run(stopMonitoring)}>
                  {t('Parar')}
                </button>
              )}
              <button type="button" className={btn} disabled={starting} onClick={() => void selectFolder()}>
                {t('Alterar Pasta')}
              </button>
            </div>
          </div>
        )}
      </section>

      {folder && (
        <>
          {showsGlobalQueueNotice(stats, others) && (
            <div className="flex flex-wrap items-start gap-3 rounded-lg border border-amber-200 bg-amber-50 p-4 text-sm" data-testid="global-queue-notice">
              <AlertTriangle className="mt-0.5 h-5 w-5 shrink-0 text-amber-600" />
              <div className="min-w-0 flex-1">
                <div className="font-medium text-amber-900">{t('Outros uploads ainda estão na fila global')}</div>
                <div className="text-amber-800">
                  {t(
                    'Os arquivos deste monitoramento foram localizados, mas ainda não entraram em Fila / Enviando porque há {{count}} item(ns) de outros álbuns/eventos na fila global.',
                    { count: othersActive },
                  )}
                </div>
                <div className="text-amber-800">{t('{{pending}} pendente(s) e {{uploading}} em envio agora.', { pending: others.pending, uploading: others.uploading })}</div>
              </div>
              <button
                type="button"
                className={`${btn} border-amber-300 bg-white`}
                onClick={() => navigate(`/queues?status=${encodeURIComponent(GLOBAL_QUEUE_STATUSES)}`)}
              >
                {t('Abrir Fila Global')}
              </button>
            </div>
          )}
          <MonitorStats
            compact
            stats={stats}
            activeMode={mode}
            onDiscoveredClick={() => setMode('discovered')}
            onActiveClick={() => setMode('active')}
            onUploadedClick={() => setMode('uploaded')}
            onFailedClick={() => setMode('failed')}
            onIgnoredClick={() => setMode('ignored')}
          />
          {stats.filesFailed > 0 && (
            <div className="flex justify-end">
              <button type="button" className={`${btn} inline-flex items-center gap-1`} disabled={retrying} onClick={() => void retryAll()}>
                <RotateCcw className={retrying ? 'h-4 w-4 animate-spin' : 'h-4 w-4'} />
                {t('Retentar todas')}
              </button>
            </div>
          )}
          {DETAIL_HINT_MODES.includes(mode) && (
            <p className="flex items-center gap-1 text-sm text-gray-500" data-testid="queue-tab-hint">
              <Info className="h-4 w-4" />
              {t('Para visualizar com mais detalhes (filtros avançados e mais colunas), use a aba')} <strong>{t('Fila')}</strong>
            </p>
          )}
          {statsArrived.current && target.id && shown && <MonitoringFilesTable targetId={target.id} mode={mode} isVisible={shown} />}
        </>
      )}

      {events.length > 0 && (
        <section className="rounded-lg bg-white p-4 shadow-sm" data-testid="monitor-events">
          <h3 className="mb-2 font-semibold">{t('Logs Recentes')}</h3>
          <VirtualizedList
            items={events}
            estimateSize={72}
            emptyMessage="Nenhum log registrado"
            renderItem={(e) => (
              <div className="border-b border-gray-100 py-2 text-sm" data-testid="monitor-event">
                <div className="flex items-baseline justify-between gap-2">
                  <span className={EVENT_COLOURS[e.type]}>{e.message}</span>
                  <span className="shrink-0 text-xs text-gray-400">{formatDatePTBR(e.timestamp, false)}</span>
                </div>
                {e.details && <div className="text-xs text-gray-500">{e.details}</div>}
              </div>
            )}
          />
        </section>
      )}
    </div>
  );
}
