import type { KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { MonitorStats as Stats } from '@/hooks/useMonitorStats';
import { cn } from '@/lib/utils';
import { formatFileSize } from '@/utils/validation-helpers';
import type { MonitoringTableMode } from '@/hooks/useMonitoringFilesPaginated';

export function activeCount(s: Stats): number {
  return (s.filesPreparing || s.filesPendingFolder || 0) + s.filesEnqueued + s.filesSending;
}

interface Props {
  stats: Stats;
  activeMode?: MonitoringTableMode;
  showIgnored?: boolean;
  compact?: boolean;
  onDiscoveredClick?: () => void;
  onActiveClick?: () => void;
  onUploadedClick?: () => void;
  onFailedClick?: () => void;
  onIgnoredClick?: () => void;
}

interface CardSpec {
  id: string;
  label: string;
  count: number;
  bytes: number;
  mode: MonitoringTableMode;
  tooltip: string;
  onClick?: () => void;
  accent: string;
}

export function MonitorStats({ stats, activeMode, showIgnored = true, compact = false, onDiscoveredClick, onActiveClick, onUploadedClick, onFailedClick, onIgnoredClick }: Props) {
  const { t } = useTranslation();
  const cards: CardSpec[] = [
    { id: 'Descobertos', label: 'Descobertos', count: stats.filesDiscovered, bytes: stats.bytesDiscovered, mode: 'discovered', tooltip: 'Arquivos descobertos pelo scan do monitoramento', onClick: onDiscoveredClick, accent: 'text-gray-900' },
    {
      id: 'Fila / Enviando',
      label: 'Fila / Enviando',
      count: activeCount(stats),
      bytes: (stats.bytesPreparing ?? 0) + (stats.bytesEnqueued ?? 0) + (stats.bytesSending ?? 0),
      mode: 'active',
      tooltip: 'Arquivos do monitoramento na fila/ativos (preparing + pending + uploading + retrying)',
      onClick: onActiveClick,
      accent: 'text-blue-600',
    },
    { id: 'Enviados', label: 'Enviados', count: stats.filesUploaded, bytes: stats.bytesUploaded, mode: 'uploaded', tooltip: 'Arquivos do monitoramento enviados com sucesso (uploads manuais não contam)', onClick: onUploadedClick, accent: 'text-green-600' },
    { id: 'Falhados', label: 'Falhados', count: stats.filesFailed, bytes: stats.bytesFailed ?? 0, mode: 'failed', tooltip: 'Arquivos do monitoramento que falharam no upload', onClick: onFailedClick, accent: 'text-red-600' },
  ];
  if (showIgnored) {
    cards.push({ id: 'Ignorados', label: 'Ignorados', count: stats.filesIgnored, bytes: stats.bytesIgnored ?? 0, mode: 'ignored', tooltip: 'Arquivos novos encontrados mas ignorados (extensão inválida, duplicata, etc)', onClick: onIgnoredClick, accent: 'text-yellow-700' });
  }
  return (
    <div className={cn('grid gap-3', showIgnored ? 'grid-cols-2 md:grid-cols-3 lg:grid-cols-5' : 'grid-cols-2 md:grid-cols-3 lg:grid-cols-4')} data-testid="monitor-stats">
      {cards.map((c) => {
        // Only a card with something behind it opens its table.
        const clickable = !!c.onClick && c.count > 0;
        const onKey = (e: KeyboardEvent) => {
          if (e.key === 'Enter' || e.key === ' ') {
            e.preventDefault();
            c.onClick?.();
          }
        };
        return (
          <div
            key={c.id}
            title={t(c.tooltip)}
            data-testid={`monitor-card-${c.id}`}
            data-active={activeMode === c.mode ? 'true' : undefined}
            role={clickable ? 'button' : undefined}
            tabIndex={clickable ? 0 : undefined}
            aria-pressed={clickable ? activeMode === c.mode : undefined}
            onClick={clickable ? c.onClick : undefined}
            onKeyDown={clickable ? onKey : undefined}
            className={cn(
              'rounded-lg border border-gray-200 bg-white transition-colors',
              compact ? 'p-3' : 'p-4',
              clickable && 'cursor-pointer hover:border-accent hover:bg-sky-50 focus:outline-none focus-visible:ring-2 focus-visible:ring-accent',
              activeMode === c.mode && 'border-accent bg-sky-50 ring-1 ring-accent',
            )}
          >
            <div className="text-xs text-gray-500">{t(c.label)}</div>
            <div className={cn('font-semibold', compact ? 'text-xl' : 'text-2xl', c.accent)} data-testid="monitor-card-count">
              {c.count}
            </div>
            {c.bytes > 0 && <div className="text-xs text-gray-400">{formatFileSize(c.bytes)}</div>}
          </div>
        );
      })}
    </div>
  );
}
