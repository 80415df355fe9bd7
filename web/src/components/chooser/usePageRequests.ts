import { useCallback, useEffect, useState } from 'react';
import { listen, listenHeld } from '@/lib/shell';

/**
 * The requests the back end asks the page to answer (choosers, questions), one at a time in the
 * order asked. `accept` (a stable function) turns an event's payload into a request, or null;
 * `send` (stable too) carries an answer back, and a failed send is logged with `failureText`.
 * Another tab's answer (the answer event) takes its request away here too.
 */
export function usePageRequests<R extends { id: number }, A>(
  enabled: boolean,
  event: string,
  answerEvent: string,
  accept: (payload: unknown) => R | null,
  send: (id: number, answer: A) => Promise<unknown>,
  failureText: string,
) {
  const [queue, setQueue] = useState<R[]>([]);

  useEffect(() => {
    if (!enabled) return;
    let gone = false;
    const unlisteners: Array<() => void> = [];
    const keep = (u: () => void) => (gone ? u() : unlisteners.push(u));
    void listen<{ id?: unknown }>(answerEvent, ({ payload }) => {
      setQueue((q) => q.filter((r) => r.id !== payload?.id));
    }).then(keep);
    // Held: the back end sends again what is still open when this page starts listening.
    void listenHeld<unknown>(event, ({ payload }) => {
      const request = accept(payload);
      if (!request) return;
      setQueue((q) => (q.some((r) => r.id === request.id) ? q : [...q, request]));
    }).then(keep);
    return () => {
      gone = true;
      unlisteners.forEach((u) => u());
    };
  }, [enabled, event, answerEvent, accept]);

  const current = queue[0] as R | undefined;
  const answer = useCallback(
    (value: A) => {
      if (!current) return;
      setQueue((q) => q.filter((r) => r.id !== current.id));
      send(current.id, value).catch((err) => console.error(failureText, err));
    },
    [current, send, failureText],
  );
  return { current, answer };
}
