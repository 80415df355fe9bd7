import { ExternalLink } from 'lucide-react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { openDashboard, TAB_BLOCKED_TEXT } from '@/lib/opener';
import { useAuthStore } from '@/store/authStore';
import { Button } from './Button';
import { getErrorMessage } from '@/utils/errorMessage';

export function dashboardPath(albumId?: string, eventoId?: string): string {
  if (albumId) return `/albums/${albumId}`;
  if (eventoId) return `/events/${eventoId}`;
  return '/checkin';
}

interface Props {
  variant?: 'default' | 'outline' | 'ghost';
  className?: string;
  albumId?: string;
  eventoId?: string;
  label?: string;
}

export function PainelButton({ variant = 'default', className, albumId, eventoId, label }: Props) {
  const { t } = useTranslation();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  if (!isAuthenticated) return null;
  const forTarget = !!(albumId || eventoId);
  const open = async () => {
    try {
      await openDashboard(dashboardPath(albumId, eventoId));
      toast.success(forTarget ? t('Aberto no dashboard!') : t('Painel aberto no navegador!'));
    } catch (err) {
      console.error(' Erro ao abrir painel:', err);
      const text = getErrorMessage(err, '');
      toast.error(
        text.includes('Token não encontrado')
          ? t('Token não encontrado. Faça login novamente.')
          : err === TAB_BLOCKED_TEXT
            ? t(TAB_BLOCKED_TEXT)
            : t('Erro ao abrir painel do fotógrafo'),
      );
    }
  };
  return (
    <Button variant={variant} size="sm" className={className} onClick={() => void open()}>
      <ExternalLink className="h-4 w-4" />
      {label ? t(label, { defaultValue: label }) : forTarget ? t('Ver no Dashboard') : t('Acessar Painel')}
    </Button>
  );
}
