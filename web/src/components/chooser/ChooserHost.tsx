import { appConfig } from '@/config/app.config';
import { answerChooser, CHOOSER_ANSWER_EVENT, CHOOSER_EVENT, type ChooserRequest } from '@/lib/shell';
import { ServerChooser } from './ServerChooser';
import { usePageRequests } from './usePageRequests';

function asRequest(value: unknown): ChooserRequest | null {
  const r = value as ChooserRequest;
  if (typeof r !== 'object' || r === null || typeof r.id !== 'number' || typeof r.directory !== 'boolean') return null;
  return { ...r, filters: r.filters ?? [] };
}

/**
 * Without the program's window (the page in a browser) the back end asks the page for its file and
 * folder choosers: shows them one at a time and answers each. Another tab's answer closes the same
 * request here.
 */
export function ChooserHost({ enabled = appConfig.transport === 'loopback' }: { enabled?: boolean }) {
  const { current, answer } = usePageRequests(enabled, CHOOSER_EVENT, CHOOSER_ANSWER_EVENT, asRequest, answerChooser, 'Erro ao responder o seletor:');
  if (!current) return null;
  return <ServerChooser key={current.id} request={current} onDone={answer} />;
}
