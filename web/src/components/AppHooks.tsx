import { useEffect } from 'react';
import { listen } from '@/lib/shell';
import { useCliArgs } from '@/hooks/useCliArgs';
import { useDeepLink } from '@/hooks/useDeepLink';
import { handleMonitoringProgress, handleSyncError, type MonitoringProgressPayload, type SyncErrorPayload } from '@/store/monitorStore';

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

export function AppHooks({ isDbReady }: { isDbReady: boolean }) {
  useCliArgs({ isDbReady });
  useDeepLink({ isDbReady });
  useEventForward<MonitoringProgressPayload>('monitoring-progress', handleMonitoringProgress, 'Erro ao registrar listener de progresso do monitoramento:');
  useEventForward<SyncErrorPayload>('sync-error', handleSyncError, 'Erro ao registrar listener de erro de sync:');
  return null;
}
