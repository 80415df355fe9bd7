import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { Eye, RefreshCw, Square, Trash2 } from 'lucide-react';
import { AppHeader } from '@/components/ui/AppHeader';
import { invoke } from '@/lib/shell';
import { checkWatched, getTargetKey, NOT_WATCHED_TEXT, useMonitorStore } from '@/store/monitorStore';
import { tError } from '@/utils/errorMessage';

export interface MonitoringConfig {
  id: number;
  target_id: string;
  target_type: string;
  target_name: string;
  folder_path: string;
  include_subdirs: boolean;
  status: string;
  total_files_discovered: number;
  total_files_uploaded: number;
  last_error?: string | null;
  last_scan_at?: string | null;
  created_at: string;
  updated_at: string;
}

// "Active" only while the program watches the folder, or while this page is starting it.
export const monitoringStatusLabel = (status: string, watched = true) =>
  status === 'active' && watched ? /* i18n */ '🟢 Ativo' : /* i18n */ '⚪ Parado';

export default function Monitorings() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [rows, setRows] = useState<MonitoringConfig[]>([]);
  // Target ids the program watches; null until known (then every row is taken as it is recorded).
  const [watched, setWatched] = useState<Set<string> | null>(null);
  const starting = useMonitorStore((s) => s.isStarting);
  const [loading, setLoading] = useState(true);
  const loadedOnce = useRef(false);

  const load = useCallback(async () => {
    try {
      const [list, active] = await Promise.all([
        invoke<MonitoringConfig[]>('get_all_monitorings'),
        invoke<string[]>('get_active_monitors').catch(() => null),
      ]);
      setRows(list ?? []);
      setWatched(Array.isArray(active) ? new Set(active) : null);
    } catch (err) {
      toast.error(tError(err, t('Erro ao carregar monitoramentos')));
    } finally {
      loadedOnce.current = true;
      setLoading(false);
    }
  }, [t]);

  useEffect(() => {
    void load();
    const timer = setInterval(() => void load(), 2000);
    const onVisible = () => document.visibilityState === 'visible' && void load();
    const onFocus = () => void load();
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('focus', onFocus);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('focus', onFocus);
    };
  }, [load]);

  const stop = async (m: MonitoringConfig) => {
    try {
      await invoke('stop_monitor', { targetId: m.target_id });
      await invoke('update_monitor_status', { id: m.target_id, status: 'stopped', lastError: null });
      toast.success(t('Monitoramento parado'));
      void checkWatched();
      await load();
    } catch (err) {
      toast.error(tError(err, t('Erro ao parar monitoramento')));
    }
  };

  const remove = async (m: MonitoringConfig) => {
    try {
      await invoke('delete_monitoring_by_target', { targetId: m.target_id, targetType: m.target_type });
      toast.success(t('Monitoramento de "{{name}}" removido', { name: m.target_name }));
      void checkWatched();
      await load();
    } catch (err) {
      toast.error(tError(err, t('Erro ao remover monitoramento')));
    }
  };

  const isWatched = (m: MonitoringConfig) =>
    !watched || watched.has(m.target_id) || !!starting[getTargetKey({ type: m.target_type, id: m.target_id })];

  const details = (m: MonitoringConfig) =>
    navigate(m.target_type === 'evento' ? `/upload/evento/${m.target_id}` : `/upload/album/${m.target_id}`);

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-6xl p-6">
        <div className="mb-4 flex items-center justify-between">
          <div>
            <h1 className="text-2xl font-bold">{t('Monitoramentos Ativos')}</h1>
            <p className="text-sm text-gray-500">{t('Todos os monitoramentos de pastas configurados no sistema')}</p>
          </div>
          <button type="button" className="flex items-center gap-2 rounded border px-3 py-1.5 text-sm" onClick={() => void load()}>
            <RefreshCw className="h-4 w-4" />
            {t('Atualizar')}
          </button>
        </div>
        {loading && !loadedOnce.current ? (
          <p className="text-center text-gray-500">{t('Carregando...')}</p>
        ) : rows.length === 0 ? (
          <div className="rounded-lg bg-white p-8 text-center shadow-sm">
            <p className="font-medium">{t('Nenhum monitoramento configurado')}</p>
            <p className="text-sm text-gray-500">{t('Configure monitoramentos nas páginas de álbuns ou eventos')}</p>
            <button type="button" className="mt-3 rounded bg-accent px-3 py-1.5 text-sm text-white" onClick={() => navigate('/albums')}>
              {t('Ir para Álbuns')}
            </button>
          </div>
        ) : (
          <table className="w-full rounded-lg bg-white text-sm shadow-sm" data-testid="monitorings-table">
            <thead>
              <tr className="text-left text-gray-500">
                <th className="p-2">{t('Target')}</th>
                <th>{t('Pasta')}</th>
                <th>{t('Subpastas')}</th>
                <th>{t('Status')}</th>
                <th>{t('Descobertos')}</th>
                <th>{t('Enviados')}</th>
                <th>{t('Ações')}</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((m) => (
                <tr key={m.id} className="border-t">
                  <td className="p-2">
                    <div className="font-medium">{m.target_name}</div>
                    <div className="text-xs text-gray-500">{m.target_type}</div>
                  </td>
                  <td className="max-w-[240px] truncate" title={m.folder_path}>
                    {m.folder_path}
                  </td>
                  <td>{m.include_subdirs ? t('✓ Incluir') : t('✗ Apenas raiz')}</td>
                  <td data-testid={`monitoring-status-${m.target_id}`}>
                    {t(monitoringStatusLabel(m.status, isWatched(m)))}
                    {m.status === 'active' && !isWatched(m) && <div className="text-xs text-gray-500">{t(NOT_WATCHED_TEXT)}</div>}
                  </td>
                  <td>{m.total_files_discovered}</td>
                  <td>{m.total_files_uploaded}</td>
                  <td className="flex gap-1 py-2">
                    <button type="button" title={t('Ver detalhes')} aria-label={t('Ver detalhes')} onClick={() => details(m)}>
                      <Eye className="h-4 w-4" />
                    </button>
                    {m.status === 'active' && (
                      <button type="button" title={t('Parar monitoramento')} aria-label={t('Parar monitoramento')} onClick={() => void stop(m)}>
                        <Square className="h-4 w-4" />
                      </button>
                    )}
                    <button
                      type="button"
                      title={t('Remover monitoramento permanentemente')}
                      aria-label={t('Remover monitoramento permanentemente')}
                      onClick={() => void remove(m)}
                    >
                      <Trash2 className="h-4 w-4 text-red-600" />
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </main>
    </div>
  );
}
