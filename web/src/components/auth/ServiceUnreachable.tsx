// In place of the page while the start-up check of a stored session cannot settle: the web
// service does not answer, or the program itself failed to read the stored token. The session is
// kept either way and the check tries again by itself; the screen says which of the two it waits for.
import { CloudOff, KeyRound, Loader2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/Button';
import { Logo } from '@/components/ui/Logo';
import { useAuthStore } from '@/store/authStore';

export function ServiceUnreachable() {
  const { t } = useTranslation();
  const retryNow = useAuthStore((s) => s.retryNow);
  const tokenRead = useAuthStore((s) => s.unreachableCause === 'token-read');
  const Icon = tokenRead ? KeyRound : CloudOff;
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-100 p-6" data-testid={tokenRead ? 'session-unread' : 'service-unreachable'}>
      <div className="w-full max-w-xl space-y-4 rounded-lg bg-white p-8 shadow-sm">
        <Logo />
        <div className="flex items-center gap-3">
          <Icon className="h-6 w-6 shrink-0 text-amber-500" />
          <h1 className="text-xl font-semibold text-gray-900">
            {tokenRead ? t('O programa não conseguiu ler a sessão salva') : t('Não foi possível conectar ao serviço do Orvane')}
          </h1>
        </div>
        <p className="text-sm text-gray-700">
          {tokenRead
            ? t(
                'Não é um problema do serviço do Orvane: o programa falhou ao ler a sessão salva neste computador. Nada foi apagado; a página tenta de novo sozinha e entra assim que conseguir ler a sessão.',
              )
            : t(
                'O serviço não está respondendo agora. Sua sessão continua salva e o programa segue com os uploads; a página entra sozinha assim que o serviço responder.',
              )}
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
