import { Download, X } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useVersionStore } from '@/store/versionStore';
import { openStoreUrl } from './UpdateRequiredModal';

export function UpdateAvailableBanner() {
  const { t } = useTranslation();
  const info = useVersionStore((s) => s.versionInfo);
  const dismissed = useVersionStore((s) => s.dismissedUpdateBanner);
  const dismiss = useVersionStore((s) => s.dismissUpdateBanner);
  if (!info || !info.update_available || info.update_required || dismissed) return null;
  return (
    <div data-testid="update-available" className="flex items-center gap-3 bg-accent px-4 py-2 text-sm text-white">
      <Download className="h-4 w-4" />
      <div className="flex-1">
        <span className="font-medium">{t('Nova versão disponível: {{version}}', { version: info.recommended_version })}</span>{' '}
        <span>{t('Atualize para obter as últimas melhorias e correções')}</span>
      </div>
      {info.store_url && (
        <button type="button" className="rounded bg-white px-3 py-1 text-accent" onClick={() => openStoreUrl(info.store_url!)}>
          {t('Atualizar')}
        </button>
      )}
      <button type="button" onClick={dismiss}>
        <X className="h-4 w-4" />
        <span className="sr-only">{t('Dispensar')}</span>
      </button>
    </div>
  );
}
