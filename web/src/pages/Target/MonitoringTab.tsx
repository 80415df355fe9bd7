import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { Loader2 } from 'lucide-react';
import { invoke } from '@/lib/shell';
import { useMonitorStats, type MonitorStats } from '@/hooks/useMonitorStats';
import {
  addTarget,
  getTargetKey,
  pauseMonitoring,
  resumeMonitoring,
  setFolder,
  startMonitoring,
  stopMonitoring,
  useMonitorStore,
} from '@/store/monitorStore';
import type { TargetDetails, TargetType } from '@/types/target.types';
import { formatDatePTBR } from '@/utils/date.utils';
import { formatFileSize } from '@/utils/validation-helpers';

const PHASE_TITLES: Record<string, string> = {
  syncing: 'Sincronizando dados do álbum',
  scanning: 'Escaneando arquivos locais',
  watching: 'Ativando watcher',
  error: 'Erro ao iniciar monitoramento',
};

export function activeCount(s: MonitorStats): number {
  return s.filesPreparing + s.filesEnqueued + s.filesSending;
}

function StatCards({ stats }: { stats: MonitorStats }) {
  const { t } = useTranslation();
  const cards: [string, number, number, string][] = [
    ['Descobertos', stats.filesDiscovered, stats.bytesDiscovered, 'Arquivos descobertos pelo scan do monitoramento'],
    ['Fila / Enviando', activeCount(stats), stats.bytesPreparing + stats.bytesEnqueued + stats.bytesSending, 'Arquivos do monitoramento na fila/ativos (preparing + pending + uploading + retrying)'],
    ['Enviados', stats.filesUploaded, stats.bytesUploaded, 'Arquivos do monitoramento enviados com sucesso (uploads manuais não contam)'],
    ['Falhados', stats.filesFailed, stats.bytesFailed, 'Arquivos do monitoramento que falharam no upload'],
    ['Ignorados', stats.filesIgnored, stats.bytesIgnored, 'Arquivos novos encontrados mas ignorados (extensão inválida, duplicata, etc)'],
  ];
  return (
    <div className="grid grid-cols-2 gap-3 md:grid-cols-3 lg:grid-cols-5">
      {cards.map(([label, count, bytes, tip]) => (
        <div key={label} className="rounded-lg border bg-white p-3" title={t(tip)} data-testid={`monitor-card-${label}`}>
          <div className="text-xs text-gray-500">{t(label)}</div>
          <div className="text-xl font-semibold" data-testid="monitor-card-count">
            {count}
          </div>
          {bytes > 0 && <div className="text-xs text-gray-400">{formatFileSize(bytes)}</div>}
        </div>
      ))}
    </div>
  );
}

export default function MonitoringTab({ target, targetType, activeTab }: { target: TargetDetails; targetType: TargetType; activeTab: string }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const title = target.title || t('Sem título');
  const key = getTargetKey({ type: targetType, id: target.id });
  const state = useMonitorStore((s) => s.targets[key]);
  const starting = useMonitorStore((s) => !!s.isStarting[key]);
  const folder = state?.config.folder ?? null;
  const status = state?.status ?? 'stopped';
  const phase = state?.phase ?? (status === 'active' ? 'watching' : 'idle');
  const bootstrapping = starting || phase === 'starting' || phase === 'syncing' || phase === 'scanning';
  const shown = activeTab === 'monitoring';
  const [includeSubdirs, setIncludeSubdirs] = useState(true);
  const statsEnabled = shown && !!folder && !!target.id;
  const { stats, isLoading } = useMonitorStats(target.id, status === 'active' || bootstrapping ? 1000 : 0, statsEnabled);
  const gotStats = useRef(false);
  if (!isLoading && statsEnabled) gotStats.current = true;

  useEffect(() => {
    if (!state) void addTarget({ type: targetType, id: target.id, title });
  }, [state, targetType, target.id, title]);

  useEffect(() => {
    if (state) setIncludeSubdirs(state.config.folder ? state.config.includeSubdirs : true);
  }, [state?.config.folder, state?.config.includeSubdirs]); // eslint-disable-line react-hooks/exhaustive-deps

  const selectFolder = async () => {
    if (starting) {
      toast.info(t('Aguarde o início do monitoramento terminar antes de alterar a pasta'));
      return;
    }
    try {
      await addTarget({ type: targetType, id: target.id, title });
      const answer = await invoke<{ path?: string } | null>('select_monitoring_folder', {
        targetId: target.id,
        targetType,
        targetName: title,
        includeSubdirs,
      });
      if (!answer?.path) return;
      await setFolder(answer.path, includeSubdirs, key);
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
    if (status !== 'stopped' && folder) {
      void setFolder(folder, value, key);
      toast.info(value ? t('Subpastas habilitadas - escaneando recursivamente') : t('Subpastas desabilitadas - apenas pasta raiz'));
    }
  };

  if (statsEnabled && !gotStats.current) {
    return (
      <div className="flex items-center gap-2 p-6 text-sm text-gray-500">
        <Loader2 className="h-4 w-4 animate-spin" />
        {t('Carregando monitoramento...')}
      </div>
    );
  }

  const progress = state?.syncProgress;
  const showPhase = !!folder && (starting || phase === 'error' || phase === 'syncing' || phase === 'scanning');
  const btn = 'rounded border px-3 py-1.5 text-sm disabled:opacity-50';
  const run = (fn: (k: string) => Promise<unknown>) => () => void fn(key).catch((err) => console.error('Erro no monitoramento:', err));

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
            <div className="text-sm">
              {t('Pasta monitorada:')} <span className="font-mono" data-testid="monitored-folder">{folder}</span>
            </div>
            {showPhase && (
              <div className={`rounded border p-3 text-sm ${phase === 'error' ? 'border-red-200 bg-red-50 text-red-700' : 'border-blue-200 bg-blue-50'}`} data-testid="monitor-phase">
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
                      <div
                        className="h-1.5 rounded bg-accent"
                        style={{ width: `${progress.foldersTotal > 0 ? Math.min(100, Math.round((progress.foldersSynced / progress.foldersTotal) * 100)) : 0}%` }}
                      />
                    </div>
                  </div>
                )}
              </div>
            )}
            {!showPhase && state?.phaseMessage && <div className="text-sm text-green-700" data-testid="monitor-phase-message">{state.phaseMessage}</div>}
            <label className="flex items-center gap-2 text-sm">
              <input type="checkbox" checked={includeSubdirs} disabled={status === 'active' || starting} onChange={(e) => changeSubdirs(e.target.checked)} />
              {t('Incluir subpastas recursivamente')}
              {starting && <span className="text-xs text-gray-500">{t('(aguarde o início terminar para alterar)')}</span>}
              {!starting && status === 'active' && <span className="text-xs text-gray-500">{t('(pause o monitoramento para alterar)')}</span>}
            </label>
            {status === 'stopped' && !bootstrapping && stats.filesEnqueued > 0 && (
              <div className="rounded border border-yellow-200 bg-yellow-50 p-3 text-sm">
                <div className="font-medium">{t('Monitoramento parado')}</div>
                <div>
                  {t('{{count}} arquivo(s) pendente(s) permanecerá(ão) na fila. Use a aba "Fila" para gerenciar os arquivos pendentes.', { count: stats.filesEnqueued })}
                </div>
                <button type="button" className={`${btn} mt-2`} onClick={() => navigate(`/upload/${targetType}/${target.id}?tab=queue`)}>
                  {t('Ver Fila')}
                </button>
              </div>
            )}
            <div className="flex flex-wrap gap-2">
              {status === 'stopped' && (
                <button type="button" className={`${btn} bg-accent text-white`} disabled={starting} onClick={run(startMonitoring)}>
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
      {folder && <StatCards stats={stats} />}
      {state && state.events.length > 0 && (
        <section className="rounded-lg bg-white p-4 shadow-sm">
          <h3 className="mb-2 font-semibold">{t('Logs Recentes')}</h3>
          <ul className="max-h-[400px] space-y-1 overflow-auto text-sm">
            {state.events.map((e) => (
              <li key={e.id}>
                <span className={e.type === 'error' ? 'text-red-600' : e.type === 'warning' ? 'text-yellow-700' : e.type === 'success' ? 'text-green-700' : 'text-gray-700'}>
                  {e.message}
                </span>{' '}
                <span className="text-xs text-gray-400">{formatDatePTBR(e.timestamp, false)}</span>
                {e.details && <div className="text-xs text-gray-500">{e.details}</div>}
              </li>
            ))}
          </ul>
        </section>
      )}
    </div>
  );
}
