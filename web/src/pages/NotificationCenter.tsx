import { useEffect, useMemo, useState } from 'react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { Check } from 'lucide-react';
import { AppHeader } from '@/components/ui/AppHeader';
import { confirm } from '@/lib/shell';
import { useNotificationStore } from '@/store/notificationStore';
import { formatDatePTBR } from '@/utils/date.utils';
import { getErrorMessage } from '@/utils/errorMessage';

export default function NotificationCenter() {
  const { t } = useTranslation();
  const { notifications, unreadCount, isLoading, load, markAsRead, markAllAsRead, clearAll } = useNotificationStore();
  const [onlyUnread, setOnlyUnread] = useState(false);

  useEffect(() => {
    void load();
  }, [load]);

  const shown = useMemo(() => (onlyUnread ? notifications.filter((n) => !n.read_at) : notifications), [notifications, onlyUnread]);

  const clear = async () => {
    const ok = await confirm(t('Tem certeza que deseja limpar todas as notificações?'), {
      title: t('Limpar Notificações'),
      kind: 'warning',
      okLabel: t('Sim, Limpar'),
      cancelLabel: t('Cancelar'),
    });
    if (!ok) return;
    try {
      await clearAll();
      toast.success(t('Notificações removidas com sucesso'));
    } catch (err) {
      toast.error(getErrorMessage(err, t('Erro ao limpar notificações. Tente novamente.')));
    }
  };

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-5xl p-6">
        {!isLoading && notifications.length === 0 ? (
          <div className="rounded-lg bg-white p-8 text-center shadow-sm">
            <p className="font-medium">{t('Nenhuma notificação')}</p>
            <p className="text-sm text-gray-500">{t('As notificações de upload e monitoramento aparecerão aqui')}</p>
          </div>
        ) : (
          <section className="rounded-lg bg-white p-4 shadow-sm">
            <div className="flex items-center justify-between">
              <div>
                <h1 className="text-xl font-semibold">
                  {t('Notificações')}
                  {unreadCount > 0 && <span className="ml-2 rounded-full bg-red-600 px-2 text-xs text-white">{unreadCount}</span>}
                </h1>
                <p className="text-sm">
                  {unreadCount > 0 ? (
                    <span className="text-orange-600">{t('{{count}} não lida(s)', { count: unreadCount })}</span>
                  ) : (
                    <span className="text-green-600">{t('Todas as notificações foram lidas')}</span>
                  )}
                  {' • '}
                  {t('{{shown}} de {{total}} exibidas', { shown: shown.length, total: notifications.length })}
                </p>
              </div>
              <div className="flex gap-2 text-sm">
                <button type="button" className="rounded border px-2 py-1" onClick={() => setOnlyUnread((v) => !v)}>
                  {onlyUnread ? t('Todas') : t('Apenas Não Lidas')}
                </button>
                {unreadCount > 0 && (
                  <button type="button" className="rounded border px-2 py-1" onClick={() => void markAllAsRead()}>
                    {t('Marcar Todas')}
                  </button>
                )}
                {notifications.length > 0 && (
                  <button type="button" className="rounded border border-red-200 px-2 py-1 text-red-600" onClick={() => void clear()}>
                    {t('Limpar Tudo')}
                  </button>
                )}
              </div>
            </div>
            {isLoading ? (
              <p className="py-6 text-center text-sm text-gray-500">{t('Carregando notificações...')}</p>
            ) : shown.length === 0 ? (
              <p className="py-6 text-center text-sm text-gray-500">{onlyUnread ? t('Nenhuma notificação não lida') : t('Nenhuma notificação encontrada')}</p>
            ) : (
              <ul className="mt-3 divide-y" data-testid="notification-list">
                {shown.map((n) => (
                  <li key={n.id} className={`flex items-start justify-between gap-2 py-2 text-sm ${n.read_at ? 'bg-gray-50 text-gray-500' : ''}`}>
                    <div className="min-w-0">
                      <div className="font-medium">{n.data.title}</div>
                      <div>{n.data.message}</div>
                      {n.data.target_name && (
                        <div className="text-xs">
                          {t('Álbum:')} {n.data.target_name}
                        </div>
                      )}
                      {n.data.error_details && <div className="text-xs text-red-600">{n.data.error_details}</div>}
                      <div className="text-xs text-gray-400">{formatDatePTBR(n.created_at)}</div>
                    </div>
                    {!n.read_at && (
                      <button type="button" title={t('Marcar como lida')} aria-label={t('Marcar como lida')} onClick={() => void markAsRead(n.id)}>
                        <Check className="h-4 w-4" />
                      </button>
                    )}
                  </li>
                ))}
              </ul>
            )}
          </section>
        )}
      </main>
    </div>
  );
}
