import { Link, useLocation, useNavigate } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import { BarChart3, Bell, ListOrdered } from 'lucide-react';
import { cn } from '@/lib/utils';
import { useDevModeStore } from '@/store/devModeStore';
import { useNotificationStore } from '@/store/notificationStore';
import { useQueueStats } from '@/hooks/useQueueStats';
import { createClickLog, useSecretClick } from '@/hooks/useSecretClick';
import { LanguageSwitcher } from './LanguageSwitcher';
import { Logo } from './Logo';
import { PainelButton } from './PainelButton';
import { UserAvatar } from './UserAvatar';

export const MAX_VISIBLE_QUEUE_COUNT = 9999;
export const HEADER_QUEUE_POLL_MS = 5000;

export function queueBadgeText(count: number): string {
  return count > MAX_VISIBLE_QUEUE_COUNT ? `${MAX_VISIBLE_QUEUE_COUNT}+` : String(count);
}

export function unreadBadgeText(count: number): string {
  return count > 9 ? '9+' : String(count);
}

// Every page draws its own header; the word-mark clicks count for the whole application, so a
// pattern that moves from page to page (each click opens the album list) still adds up.
export const wordMarkClicks = createClickLog();

export function AppHeader() {
  const { t } = useTranslation();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const devMode = useDevModeStore((s) => s.isActive);
  const activate = useDevModeStore((s) => s.activate);
  const unread = useNotificationStore((s) => s.unreadCount);
  const { stats } = useQueueStats(null, HEADER_QUEUE_POLL_MS);
  const secret = useSecretClick({ clicks: 8, timeWindow: 10_000, onActivate: activate, log: wordMarkClicks });

  const albumsActive = pathname.includes('/album') || pathname === '/albums';
  const eventosActive = pathname.includes('/evento') || pathname === '/eventos';
  const navClass = (active: boolean) =>
    cn('px-3 py-2 text-sm font-medium border-b-2', active ? 'text-accent border-accent' : 'text-gray-600 border-transparent hover:text-gray-900');
  const iconClass = (active: boolean) =>
    cn('relative inline-flex h-9 w-9 items-center justify-center rounded-md', active ? 'bg-accent text-white' : 'text-gray-600 hover:bg-gray-100');
  const pending = stats.pending;

  return (
    <header className="sticky top-(--top-banners-height) z-30 flex h-16 items-center gap-4 border-b bg-white px-6" data-testid="app-header">
      <button
        type="button"
        data-testid="wordmark"
        onClick={() => {
          secret.handleClick();
          navigate('/albums');
        }}
      >
        <Logo />
      </button>
      <nav className="flex flex-1 items-center justify-center gap-2">
        <Link to="/albums" className={navClass(albumsActive)}>
          {t('Álbuns')}
        </Link>
        <Link to="/eventos" className={navClass(eventosActive)}>
          {t('Eventos')}
        </Link>
      </nav>
      <div className="flex items-center gap-2">
        {devMode && (
          <>
            <button type="button" title={t('Métricas de Performance')} className={iconClass(pathname === '/metrics')} onClick={() => navigate('/metrics')}>
              <BarChart3 className="h-5 w-5" />
            </button>
            <button
              type="button"
              title={t('Notificações')}
              data-testid="notifications-button"
              className={iconClass(pathname === '/notifications')}
              onClick={() => navigate('/notifications')}
            >
              <Bell className="h-5 w-5" />
              {unread > 0 && (
                <span className="absolute -right-1 -top-1 rounded-full bg-red-600 px-1 text-[10px] text-white">{unreadBadgeText(unread)}</span>
              )}
            </button>
          </>
        )}
        <PainelButton />
        {pending > 0 && (
          <button
            type="button"
            title={t('Fila')}
            aria-label={t('Fila {{count}}', { count: queueBadgeText(pending) as unknown as number })}
            data-testid="queue-button"
            className={cn(iconClass(pathname === '/queues'), 'w-auto gap-1 px-2')}
            onClick={() => navigate('/queues?status=pending')}
          >
            <ListOrdered className="h-5 w-5" />
            <span data-testid="queue-badge" className="rounded-full bg-accent px-1.5 text-xs text-white">
              {queueBadgeText(pending)}
            </span>
          </button>
        )}
        <LanguageSwitcher />
        <UserAvatar showName />
      </div>
    </header>
  );
}
