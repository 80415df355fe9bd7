import { useEffect } from 'react';
import { AlertTriangle } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { invoke, listen } from '@/lib/shell';
import { useSystemAlertStore } from '@/store/systemAlertStore';

export function DiskFullBanner() {
  const { t } = useTranslation();
  const diskFull = useSystemAlertStore((s) => s.diskFull);
  const setDiskFull = useSystemAlertStore((s) => s.setDiskFull);

  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | undefined;
    listen<{ active?: unknown }>('system:disk_full', ({ payload }) => setDiskFull(payload?.active === true))
      .then((fn) => {
        if (gone) {
          fn();
          return;
        }
        unlisten = fn;
        // Asked only once subscribed, so a change made before the subscription is not lost.
        invoke<boolean>('get_disk_full_state')
          .then((active) => {
            if (!gone) setDiskFull(active === true);
          })
          .catch((err) => console.error('[DiskFullBanner] falha ao reidratar estado:', err));
      })
      .catch((err) => console.error('[DiskFullBanner] falha ao registrar listener:', err));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [setDiskFull]);

  if (!diskFull) return null;
  return (
    <div role="alert" aria-live="assertive" data-testid="disk-full" className="flex items-center gap-3 bg-red-600 px-4 py-2 text-sm text-white">
      <AlertTriangle className="h-4 w-4" />
      <span className="font-semibold">{t('Disco cheio')}</span>
      <span>
        {t('Libere espaço no disco para que os uploads e logs continuem funcionando. O aviso some sozinho quando o app voltar a gravar com sucesso.')}
      </span>
    </div>
  );
}
