import { Folder, Pause, Play, Square } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { cn } from '@/lib/utils';
import {
  getTargetKey,
  pauseMonitoring,
  resumeMonitoring,
  startMonitoring,
  stopMonitoring,
  useMonitorStore,
} from '@/store/monitorStore';
import { applyAutoFolderToTarget, useAutoFolderMirror } from '@/hooks/useAutoFolder';
import type { TargetType } from '@/types/target.types';

export function folderName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? path;
}

export function shortPath(path: string): string {
  return path.length > 40 ? `...${path.slice(-40)}` : path;
}

const BADGES = {
  starting: [/* i18n */ 'Iniciando', 'bg-blue-100 text-blue-700'],
  active: [/* i18n */ 'Ativo', 'bg-green-100 text-green-700'],
  paused: [/* i18n */ 'Pausado', 'bg-yellow-100 text-yellow-800'],
  stopped: [/* i18n */ 'Parado', 'bg-gray-100 text-gray-600'],
} as const;

interface Props {
  targetType: TargetType;
  targetId: string;
  targetHashId: string;
  targetTitle?: string;
  onConfigureClick: () => void;
}

export function PastaLocalCell({ targetType, targetId, targetTitle, onConfigureClick }: Props) {
  const { t } = useTranslation();
  const title = targetTitle || t('Álbum Novo');
  const key = getTargetKey({ type: targetType, id: targetId, title });
  const state = useMonitorStore((s) => s.activeTargets.get(key));
  const starting = useMonitorStore((s) => !!s.isStarting[key]);
  const auto = useAutoFolderMirror((s) => s.settings);
  const status = state?.status ?? 'stopped';
  const path = state?.config?.folder ?? null;
  const autoOn = auto.enabled && !!auto.folderPath;
  const stop = (e: React.MouseEvent) => e.stopPropagation();
  const run = (fn: (k: string) => Promise<unknown>) => () => void fn(key).catch((err) => console.error('Erro no monitoramento:', err));

  if (!path) {
    return (
      <div className="flex items-center gap-2" onClick={stop}>
        <span className="text-sm text-gray-400">{t('Não configurado')}</span>
        <button
          type="button"
          className="inline-flex items-center gap-1 rounded border px-2 py-0.5 text-xs hover:bg-gray-50"
          onClick={() => (autoOn ? void applyAutoFolderToTarget({ type: targetType, id: targetId, title }) : onConfigureClick())}
        >
          <Folder className="h-3 w-3" />
          {t('Configurar')}
          {autoOn && <span className="rounded bg-accent px-1 text-[10px] text-white">AUTO</span>}
        </button>
      </div>
    );
  }
  const [label, color] = starting ? BADGES.starting : BADGES[status];
  return (
    <div className="flex items-center gap-3" onClick={stop}>
      <div className="min-w-0">
        <div className="max-w-[200px] truncate text-sm font-medium" title={path}>
          {folderName(path)}
        </div>
        <div className="text-xs text-gray-500" title={path}>
          {shortPath(path)}
        </div>
      </div>
      <span className={cn('rounded-full px-2 py-0.5 text-xs', color)}>
        {t(label)}
        {auto.enabled && auto.folderPath === path && <span className="ml-1 rounded bg-accent px-1 text-[10px] text-white">AUTO</span>}
      </span>
      {status === 'active' ? (
        <button type="button" title={t('Pausar')} onClick={run(pauseMonitoring)}>
          <Pause className="h-4 w-4" />
        </button>
      ) : (
        <button type="button" title={status === 'paused' ? t('Continuar') : t('Iniciar')} onClick={run(status === 'paused' ? resumeMonitoring : startMonitoring)}>
          <Play className="h-4 w-4" />
        </button>
      )}
      {(status === 'active' || status === 'paused') && (
        <button type="button" title={t('Parar')} onClick={run(stopMonitoring)}>
          <Square className="h-4 w-4" />
        </button>
      )}
    </div>
  );
}
