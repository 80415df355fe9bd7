import { useEffect } from 'react';
import { listen } from '@/lib/shell';
import { notificationListenerService } from '@/services/notification-listener.service';
import { applyNotificationBatchWindowSecs, loadNotificationAdvancedSettings } from '@/services/notification-settings.service';
import { useNotificationStore } from '@/store/notificationStore';
import { useAutoFolder } from '@/hooks/useAutoFolder';
import { useAutoFolderStartupCheck } from '@/hooks/useAutoFolderStartupCheck';
import { useCliArgs } from '@/hooks/useCliArgs';
import { useDeepLink } from '@/hooks/useDeepLink';
import { cleanupMonitorStore, handleMonitoringProgress, handleSyncError, type MonitoringProgressPayload, type SyncErrorPayload } from '@/store/monitorStore';

function useEventForward<T>(event: string, handler: (payload: T) => void, failure: string) {
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | undefined;
    listen<T>(event, ({ payload }) => handler(payload))
      .then((fn) => {
        if (gone) fn();
        else unlisten = fn;
      })
      .catch((err) => console.error(failure, err));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event, handler, failure]);
}

// Once the user's database is open: the batch window goes to the back end and the listener's
// refresh delay, then batches turn into toasts until the database is no longer ready.
function useNotificationListener(isDbReady: boolean) {
  useEffect(() => {
    if (!isDbReady) return;
    let live = true;
    void (async () => {
      try {
        const loaded = await loadNotificationAdvancedSettings();
        const applied = await applyNotificationBatchWindowSecs(loaded.batchWindowSecs);
        notificationListenerService.setFetchDebounceSecs(applied);
      } catch (err) {
        console.warn('⚠️ Erro ao aplicar configurações avançadas de notificação:', err);
      }
      if (!live) return;
      await notificationListenerService.start();
      if (!live) return;
      void useNotificationStore.getState().fetchNotifications(50, true);
    })();
    return () => {
      live = false;
      notificationListenerService.stop();
    };
  }, [isDbReady]);
}

// Keeps the automatic folder's setting loaded for the signed-in user, for the target lists, and
// checks the folder while the database is open (this loader is mounted only then).
export function AutoFolderSettingsLoader() {
  const { validateFolder } = useAutoFolder();
  useAutoFolderStartupCheck(validateFolder);
  return null;
}

export function AppHooks({ isDbReady }: { isDbReady: boolean }) {
  useCliArgs({ isDbReady });
  useDeepLink({ isDbReady });
  useNotificationListener(isDbReady);
  useEventForward<MonitoringProgressPayload>('monitoring-progress', handleMonitoringProgress, 'Erro ao registrar listener de progresso do monitoramento:');
  useEventForward<SyncErrorPayload>('sync-error', handleSyncError, 'Erro ao registrar listener de erro de sync:');
  // No event flush may run into an unmounted application.
  useEffect(() => cleanupMonitorStore, []);
  return isDbReady ? <AutoFolderSettingsLoader /> : null;
}
