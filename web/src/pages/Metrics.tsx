import { Fragment, useState } from 'react';
import { useQuery } from '@tanstack/react-query';
import { useTranslation } from 'react-i18next';
import { RefreshCw } from 'lucide-react';
import { AppHeader } from '@/components/ui/AppHeader';
import { invoke } from '@/lib/shell';
import { formatDatePTBR } from '@/utils/date.utils';
import { formatFileSize } from '@/utils/validation-helpers';
import { formatDuration, formatSpeed, formatWorkers } from '@/utils/metrics.format';

export interface UploadSessionSummary {
  id: number;
  started_at: string;
  ended_at: string | null;
  duration_ms: number;
  total_files_uploaded: number;
  total_files_failed: number;
  total_bytes_uploaded: number;
  avg_speed_bytes_per_sec: number | null;
  min_speed_bytes_per_sec: number | null;
  max_speed_bytes_per_sec: number | null;
  avg_workers: number | null;
  min_workers: number | null;
  max_workers: number | null;
  is_active?: boolean;
  target_count?: number;
}

export interface UploadTargetMetricsSummary {
  target_id: string;
  target_name: string;
  total_files_uploaded: number;
  total_files_failed: number;
  total_bytes_uploaded: number;
  avg_speed_bytes_per_sec: number | null;
  min_speed_bytes_per_sec: number | null;
  max_speed_bytes_per_sec: number | null;
  session_count: number;
}

const dash = (v: number | null | undefined) => (v == null ? '-' : v.toFixed(1));

export default function Metrics() {
  const { t } = useTranslation();
  const active = useQuery({
    queryKey: ['active-upload-session'],
    queryFn: () => invoke<UploadSessionSummary | null>('get_active_upload_session'),
    refetchInterval: 5000,
  });
  const sessions = useQuery({
    queryKey: ['upload-sessions'],
    queryFn: () => invoke<UploadSessionSummary[]>('get_upload_sessions', { limit: 20 }),
    refetchInterval: 10000,
  });
  const targets = useQuery({
    queryKey: ['upload-target-metrics'],
    queryFn: () => invoke<UploadTargetMetricsSummary[]>('get_upload_target_metrics', { limit: 50 }),
    refetchInterval: 10000,
  });
  const [open, setOpen] = useState<Set<string>>(new Set());
  const loading = active.isLoading || sessions.isLoading || targets.isLoading;
  const toggle = (id: string) =>
    setOpen((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const refresh = () => {
    void active.refetch();
    void sessions.refetch();
    void targets.refetch();
  };
  const sessionList = sessions.data ?? [];
  const targetList = [...(targets.data ?? [])].sort((a, b) => b.total_bytes_uploaded - a.total_bytes_uploaded);
  const running = active.data;

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-6xl space-y-6 p-6">
        <div className="flex items-center justify-between">
          <div>
            <h1 className="text-2xl font-bold">{t('Métricas de Performance')}</h1>
            <p className="text-sm text-gray-500">{t('Estatísticas de upload por sessão e álbum/evento')}</p>
          </div>
          <button type="button" className="flex items-center gap-2 rounded border px-3 py-1.5 text-sm" disabled={loading} onClick={refresh}>
            <RefreshCw className={loading ? 'h-4 w-4 animate-spin' : 'h-4 w-4'} />
            {t('Atualizar')}
          </button>
        </div>

        {running && (
          <section className="rounded-lg border border-green-300 bg-green-50 p-4" data-testid="active-session">
            <h2 className="font-semibold text-green-800">{t('Upload em Andamento')}</h2>
            <p className="text-sm text-green-700">{t('Iniciado em {{date}}', { date: formatDatePTBR(running.started_at) })}</p>
            <div className="mt-3 grid grid-cols-4 gap-3 text-sm">
              <div><div className="text-gray-500">{t('Arquivos Enviados')}</div><div>{running.total_files_uploaded}</div></div>
              <div><div className="text-gray-500">{t('Falhas')}</div><div>{running.total_files_failed}</div></div>
              <div><div className="text-gray-500">{t('Transferido')}</div><div>{formatFileSize(running.total_bytes_uploaded)}</div></div>
              <div><div className="text-gray-500">{t('Velocidade Média')}</div><div>{formatSpeed(running.avg_speed_bytes_per_sec)}</div></div>
            </div>
          </section>
        )}

        <section className="rounded-lg bg-white p-4 shadow-sm">
          <h2 className="font-semibold">{t('Histórico de Sessões')}</h2>
          <p className="text-sm text-gray-500">{t('Últimas 20 sessões de upload')}</p>
          {sessionList.length === 0 ? (
            <div className="py-6 text-center text-sm text-gray-500">
              <p>{t('Nenhuma sessão registrada ainda')}</p>
              <p>{t('As sessões são criadas automaticamente ao fazer uploads')}</p>
            </div>
          ) : (
            <table className="mt-3 w-full text-sm" data-testid="sessions-table">
              <thead>
                <tr className="text-left text-gray-500">
                  <th>{t('Período')}</th>
                  <th>{t('Duração')}</th>
                  <th title={t('Enviados')}>↑</th>
                  <th title={t('Falhas')}>✕</th>
                  <th>{t('Transferido')}</th>
                  <th>{t('Velocidade')}</th>
                  <th title={t('Workers')}>W</th>
                  <th title={t('Álbuns/Eventos')}>#</th>
                </tr>
              </thead>
              <tbody>
                {sessionList.map((s) => (
                  <tr key={s.id} className={s.is_active ? 'bg-green-50' : ''}>
                    <td>
                      {formatDatePTBR(s.started_at)}
                      {s.ended_at && <div className="text-xs text-gray-500">{t('até {{date}}', { date: formatDatePTBR(s.ended_at) })}</div>}
                      {s.is_active && <span className="ml-2 rounded bg-green-200 px-1 text-xs">{t('Ativa')}</span>}
                    </td>
                    <td>{s.ended_at ? formatDuration(s.duration_ms) : '-'}</td>
                    <td>{s.total_files_uploaded}</td>
                    <td>{s.total_files_failed}</td>
                    <td>{formatFileSize(s.total_bytes_uploaded)}</td>
                    <td>{formatSpeed(s.avg_speed_bytes_per_sec)}</td>
                    <td title={t('Média: {{avg}}, Min: {{min}}, Max: {{max}}', { avg: dash(s.avg_workers), min: s.min_workers ?? '-', max: s.max_workers ?? '-' })}>
                      {formatWorkers(s.avg_workers, s.min_workers, s.max_workers)}
                    </td>
                    <td>{s.target_count ?? 0}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </section>

        <section className="rounded-lg bg-white p-4 shadow-sm">
          <h2 className="font-semibold">{t('Métricas por Álbum/Evento')}</h2>
          <p className="text-sm text-gray-500">{t('Estatísticas agregadas de todas as sessões')}</p>
          {targetList.length === 0 ? (
            <p className="py-6 text-center text-sm text-gray-500">{t('Nenhum dado de upload registrado')}</p>
          ) : (
            <ul className="mt-3 divide-y">
              {targetList.map((m) => (
                <Fragment key={m.target_id}>
                  <li
                    role="button"
                    tabIndex={0}
                    className="flex cursor-pointer justify-between py-2 text-sm"
                    onClick={() => toggle(m.target_id)}
                    onKeyDown={(e) => e.key === 'Enter' && toggle(m.target_id)}
                  >
                    <span>
                      {m.target_name} <span className="text-gray-500">{t('{{count}} sessão(ões)', { count: m.session_count })}</span>
                    </span>
                    <span>
                      {m.total_files_uploaded} · {m.total_files_failed} · {formatFileSize(m.total_bytes_uploaded)}
                    </span>
                  </li>
                  {open.has(m.target_id) && (
                    <li className="grid grid-cols-3 gap-2 bg-gray-50 p-2 text-xs">
                      <div>{t('Arquivos Enviados')}: {m.total_files_uploaded}</div>
                      <div>{t('Falhas')}: {m.total_files_failed}</div>
                      <div>{t('Total Transferido')}: {formatFileSize(m.total_bytes_uploaded)}</div>
                      <div>{t('Velocidade Média')}: {formatSpeed(m.avg_speed_bytes_per_sec)}</div>
                      <div>{t('Velocidade Mínima')}: {formatSpeed(m.min_speed_bytes_per_sec)}</div>
                      <div>{t('Velocidade Máxima')}: {formatSpeed(m.max_speed_bytes_per_sec)}</div>
                    </li>
                  )}
                </Fragment>
              ))}
            </ul>
          )}
        </section>
      </main>
    </div>
  );
}
