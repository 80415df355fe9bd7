import { useCallback, useEffect, useState } from 'react';
import { appConfig } from '@/config/app.config';
import { answerChooser, CHOOSER_ANSWER_EVENT, CHOOSER_EVENT, listen, listenHeld, type ChooserRequest } from '@/lib/shell';
import { ServerChooser } from './ServerChooser';

function isRequest(value: unknown): value is ChooserRequest {
  const r = value as ChooserRequest;
  return typeof r === 'object' && r !== null && typeof r.id === 'number' && typeof r.directory === 'boolean';
}

/**
 * Without the program's window (the page in a browser) the back end asks the page for its file and
 * folder choosers: shows them one at a time and answers each. Another tab's answer closes the same
 * request here.
 */
export function ChooserHost({ enabled = appConfig.transport === 'loopback' }: { enabled?: boolean }) {
  const [queue, setQueue] = useState<ChooserRequest[]>([]);

  useEffect(() => {
    if (!enabled) return;
    let gone = false;
    const unlisteners: Array<() => void> = [];
    const keep = (u: () => void) => (gone ? u() : unlisteners.push(u));
    void listen<{ id?: unknown }>(CHOOSER_ANSWER_EVENT, ({ payload }) => {
      setQueue((q) => q.filter((r) => r.id !== payload?.id));
    }).then(keep);
    // Held: the back end sends again what is still open when this page starts listening.
    void listenHeld<unknown>(CHOOSER_EVENT, ({ payload }) => {
      if (!isRequest(payload)) return;
      setQueue((q) => (q.some((r) => r.id === payload.id) ? q : [...q, { ...payload, filters: payload.filters ?? [] }]));
    }).then(keep);
    return () => {
      gone = true;
      unlisteners.forEach((u) => u());
    };
  }, [enabled]);

  const current = queue[0];
  const done = useCallback(
    (paths: string[] | null) => {
      if (!current) return;
      setQueue((q) => q.filter((r) => r.id !== current.id));
      answerChooser(current.id, paths).catch((err) => console.error('Erro ao responder o seletor:', err));
    },
    [current],
  );

  if (!current) return null;
  return <ServerChooser key={current.id} request={current} onDone={done} />;
}
