import { useRef } from 'react';
import { AlertTriangle, Info, XCircle } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from '@/components/ui/alert-dialog';
import { appConfig } from '@/config/app.config';
import { answerMessage, MESSAGE_ANSWER_EVENT, MESSAGE_EVENT, type MessageRequest } from '@/lib/shell';
import { cn } from '@/lib/utils';
import { usePageRequests } from './usePageRequests';

const COMMANDS = new Set(['ask', 'confirm', 'message']);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

function asRequest(value: unknown): MessageRequest | null {
  const r = value as Record<string, unknown> | null;
  if (typeof r !== 'object' || r === null || typeof r.id !== 'number' || !COMMANDS.has(r.command as string)) return null;
  return {
    id: r.id,
    command: r.command as MessageRequest['command'],
    message: text(r.message),
    title: text(r.title),
    kind: text(r.kind),
    okLabel: text(r.okLabel),
    cancelLabel: text(r.cancelLabel),
    cancel: r.cancel === true,
  };
}

// The native dialog's look of each kind; an unknown kind reads as info.
const KINDS = {
  info: { Icon: Info, colour: 'text-accent', action: '' },
  warning: { Icon: AlertTriangle, colour: 'text-amber-500', action: 'bg-amber-600 hover:bg-amber-700' },
  error: { Icon: XCircle, colour: 'text-red-600', action: 'bg-red-600 hover:bg-red-700' },
} as const;

interface Props {
  request: MessageRequest;
  /** Whether OK was chosen; closing it any other way is no. */
  onDone: (yes: boolean) => void;
}

/** The question of a native message dialog, asked by the page itself (the program without its window). */
export function PageMessageDialog({ request, onDone }: Props) {
  const { t } = useTranslation();
  const answered = useRef(false);
  const answer = (yes: boolean) => {
    // The buttons also close the dialog: only the first of the two signals answers.
    if (answered.current) return;
    answered.current = true;
    onDone(yes);
  };
  const kind = KINDS[request.kind as keyof typeof KINDS] ?? KINDS.info;
  const { Icon } = kind;
  return (
    <AlertDialog open onOpenChange={(open) => !open && answer(false)}>
      <AlertDialogContent data-testid="page-message-dialog" data-kind={request.kind in KINDS ? request.kind : 'info'}>
        <AlertDialogHeader>
          <div className="flex items-start gap-3">
            <Icon className={cn('mt-0.5 h-6 w-6 shrink-0', kind.colour)} aria-hidden />
            <div className="min-w-0 space-y-2">
              <AlertDialogTitle className={request.title ? undefined : 'sr-only'}>{request.title || request.message}</AlertDialogTitle>
              <AlertDialogDescription className="whitespace-pre-line text-gray-700">{request.message}</AlertDialogDescription>
            </div>
          </div>
        </AlertDialogHeader>
        <AlertDialogFooter>
          {request.cancel && <AlertDialogCancel onClick={() => answer(false)}>{request.cancelLabel || t('Cancelar')}</AlertDialogCancel>}
          <AlertDialogAction className={kind.action} onClick={() => answer(true)}>
            {request.okLabel || t('OK')}
          </AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}

/**
 * Without the program's window the back end asks the page its yes/no questions and messages:
 * shows them one at a time and answers each. Another tab's answer closes the same question here.
 */
export function MessageHost({ enabled = appConfig.transport === 'loopback' }: { enabled?: boolean }) {
  const { current, answer } = usePageRequests(enabled, MESSAGE_EVENT, MESSAGE_ANSWER_EVENT, asRequest, answerMessage, 'Erro ao responder a pergunta:');
  if (!current) return null;
  return <PageMessageDialog key={current.id} request={current} onDone={answer} />;
}
