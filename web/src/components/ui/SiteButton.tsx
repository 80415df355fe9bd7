import { Globe } from 'lucide-react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { appConfig, LOCAL_SITE_URL, PUBLIC_SITE_URL } from '@/config/app.config';
import { openExternalUrl, TAB_BLOCKED_TEXT } from '@/lib/opener';
import { useAuthStore } from '@/store/authStore';
import { Button } from './Button';

// The site's address given at run time comes first (the demo's reference service), then the
// production site for a production build, else a local one.
export function siteBase(): string {
  if (appConfig.siteUrl) return appConfig.siteUrl;
  if (appConfig.isProduction && appConfig.env === 'production') return PUBLIC_SITE_URL;
  return import.meta.env.VITE_DASHBOARD_URL || LOCAL_SITE_URL;
}

interface Props {
  variant?: 'default' | 'outline' | 'ghost';
  className?: string;
  slug: string;
  label?: string;
}

export function SiteButton({ variant = 'outline', className, slug, label }: Props) {
  const { t } = useTranslation();
  const user = useAuthStore((s) => s.user);
  if (!user) return null;
  const open = async () => {
    try {
      await openExternalUrl(`${siteBase()}/album/${slug}`);
      toast.success(t('Abrindo no site...'));
    } catch (err) {
      console.error('Erro ao abrir site:', err);
      toast.error(err === TAB_BLOCKED_TEXT ? t(TAB_BLOCKED_TEXT) : t('Erro ao abrir site'));
    }
  };
  return (
    <Button variant={variant} size="sm" className={className} onClick={() => void open()}>
      <Globe className="h-4 w-4" />
      {label ? t(label) : t('Ver no Site')}
    </Button>
  );
}
