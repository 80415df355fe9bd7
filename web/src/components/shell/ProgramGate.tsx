// In place of the whole page when it cannot reach the program (headless, in a browser): the
// program stopped, or this browser holds no launch secret. Nothing of the page's data stays on
// screen, since none of it is current.
import { useSyncExternalStore, type ReactNode } from 'react';
import { KeyRound, Loader2, PlugZap } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Logo } from '@/components/ui/Logo';
import { ACCESS_REFUSED_TEXT, PROGRAM_GONE_TEXT, programState, watchProgramState } from '@/lib/connection';

// Where the address to open is printed: by scripts/run in the terminal and in its log, and by the
// program itself when started by hand.
const ADDRESS_LINE = 'Abra no navegador:';
const PROGRAM_LINE = 'start_address=';
const RUN_LOG = '.run/program.log';
const RUN_COMMAND = 'make run';

function Card({ icon, title, testId, children }: { icon: ReactNode; title: string; testId: string; children: ReactNode }) {
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-100 p-6" data-testid={testId}>
      <div className="w-full max-w-xl space-y-4 rounded-lg bg-white p-8 shadow-sm">
        <Logo />
        <div className="flex items-center gap-3">
          {icon}
          <h1 className="text-xl font-semibold text-gray-900">{title}</h1>
        </div>
        {children}
      </div>
    </div>
  );
}

export function AccessRefusedPage() {
  const { t } = useTranslation();
  return (
    <Card icon={<KeyRound className="h-6 w-6 shrink-0 text-amber-500" />} title={t(ACCESS_REFUSED_TEXT)} testId="access-refused">
      <p className="text-sm text-gray-700">
        {t('O Orvane Uploader só atende a página aberta pelo endereço que ele mostra ao iniciar, que leva a chave de acesso dele.')}
      </p>
      <p className="text-sm font-medium text-gray-900">{t('Abra esse endereço neste navegador. Ele está:')}</p>
      <ul className="list-disc space-y-2 pl-5 text-sm text-gray-700">
        <li>
          {t('no terminal onde o programa foi iniciado, na linha que começa com “{{line}}” (ou “{{programLine}}”);', {
            line: ADDRESS_LINE,
            programLine: PROGRAM_LINE,
          })}
        </li>
        <li>{t('no arquivo {{file}}, na pasta onde você rodou {{command}}.', { file: RUN_LOG, command: RUN_COMMAND })}</li>
      </ul>
      <p className="text-xs text-gray-500">{t('Aberto uma vez, este navegador continua com acesso, também depois que o programa reiniciar.')}</p>
    </Card>
  );
}

export function ProgramGonePage() {
  const { t } = useTranslation();
  return (
    <Card icon={<PlugZap className="h-6 w-6 shrink-0 text-red-500" />} title={t(PROGRAM_GONE_TEXT)} testId="program-gone">
      <p className="text-sm text-gray-700">
        {t('Esta página perdeu a conexão com o Orvane Uploader. Ela volta sozinha quando o programa responder de novo neste endereço.')}
      </p>
      <p className="text-sm text-gray-700">{t('Para iniciá-lo, rode {{command}} de novo.', { command: RUN_COMMAND })}</p>
      <p className="flex items-center gap-2 text-xs text-gray-500">
        <Loader2 className="h-4 w-4 animate-spin" />
        {t('Aguardando o programa...')}
      </p>
    </Card>
  );
}

export function ProgramGate({ children }: { children: ReactNode }) {
  const state = useSyncExternalStore(watchProgramState, programState);
  if (state === 'refused') return <AccessRefusedPage />;
  if (state === 'gone') return <ProgramGonePage />;
  return <>{children}</>;
}
