import { useTranslation } from 'react-i18next';
import { appConfig } from '@/config/app.config';
import { cn } from '@/lib/utils';

export function EnvironmentBanner() {
  const { t } = useTranslation();
  const env = appConfig.env;
  if (env === 'production') return null;
  const label =
    env === 'local' ? t('Ambiente Local') : env === 'homologacao' ? t('Ambiente de Homologação') : t('Ambiente: {{env}}', { env });
  const color = env === 'local' ? 'bg-blue-600 text-white' : env === 'homologacao' ? 'bg-orange-500 text-white' : 'bg-yellow-300 text-gray-900';
  return (
    <div data-testid="environment-banner" className={cn('fixed inset-x-0 bottom-0 z-40 flex items-center justify-center gap-2 py-0.5 text-xs', color)}>
      <span>🔧</span>
      <span>{label}</span>
      <span>•</span>
      <span className="font-mono text-[10px]">{appConfig.apiUrl}</span>
    </div>
  );
}
