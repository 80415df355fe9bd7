// In place of the page while a stored session's user cannot be read because the web service does
// not answer: the session is kept and the check tries again by itself until the service answers.
import { CloudOff, Loader2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/Button';
import { Logo } from '@/components/ui/Logo';
import { useAuthStore } from '@/store/authStore';

export function ServiceUnreachable() {
  const { t } = useTranslation();
  const retryNow = useAuthStore((s) => s.retryNow);
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-100 p-6" data-testid="service-unreachable">
      <div className="w-full max-w-xl space-y-4 rounded-lg bg-white p-8 shadow-sm">
        <Logo />
        <div className="flex items-center gap-3">
          <CloudOff className="h-6 w-6 shrink-0 text-amber-500" />
          <h1 className="text-xl font-semibold text-gray-900">{t('Não foi possível conectar ao serviço do Orvane')}</h1>
        </div>
        <p className="text-sm text-gray-700">
          {t('O serviço não está respondendo agora. Sua sessão continua salva e o programa segue com os uploads; a página entra sozinha assim que o serviço responder.')}
        </p>
        <div className="flex items-center justify-between gap-3">
          <p className="flex items-center gap-2 text-xs text-gray-500">
            <Loader2 className="h-4 w-4 animate-spin" />
            {t('Tentando novamente...')}
          </p>
          <Button variant="outline" onClick={retryNow}>
            {t('Tentar agora')}
          </Button>
        </div>
      </div>
    </div>
  );
}
