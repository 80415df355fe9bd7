// Whether the page reaches the program, for a page served over loopback (headless): the program
// may stop while its page stays open in the browser, and a browser may hold no launch secret (a
// profile or a cookie jar that never opened the printed address). The window's page lives inside
// the program and never loses it.

/** "ok": calls are answered; "gone": the program does not answer at this address; "refused": it
 *  answers, but this browser holds no valid launch secret. */
export type ProgramState = 'ok' | 'gone' | 'refused';

/** The text a call rejects with while the program is gone (a key of the dictionaries). */
export const PROGRAM_GONE_TEXT = /* i18n */ 'O programa não está em execução';
/** The text a call rejects with when this browser holds no launch secret. */
export const ACCESS_REFUSED_TEXT = /* i18n */ 'Este navegador não tem acesso ao programa';

// The loopback transport's answer to a call without the launch secret.
const SECRET_REFUSAL = 'forbidden: missing or wrong launch secret';

const PROBE_TIMEOUT_MS = 3000;
const RETRY_MS = 1500;

let state: ProgramState = 'ok';
const watchers = new Set<(s: ProgramState) => void>();
let probing: Promise<void> | null = null;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let reload: () => void = () => location.reload();

function set(next: ProgramState) {
  if (next === state) return;
  state = next;
  for (const w of [...watchers]) w(next);
}

export function programState(): ProgramState {
  return state;
}

/** Calls `watcher` at every change of state; returns the function that stops it. */
export function watchProgramState(watcher: (s: ProgramState) => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

/** Whether a call's answer is the refusal of a missing or wrong launch secret. */
export function isSecretRefusal(status: number, body: string): boolean {
  return status === 403 && body.startsWith(SECRET_REFUSAL);
}

/** A call was refused for want of the launch secret: nothing this page calls will be answered. */
export function reportRefused() {
  set('refused');
}

// The program answers at this origin when its page's own files are served; they need no secret.
async function answers(): Promise<boolean> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
  try {
    const response = await fetch(`${location.protocol}//${location.host}/config.json`, { cache: 'no-store', signal: controller.signal });
    return response.ok;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

/**
 * A call found no program (a refused connection, the event socket closed). Checked once; when the
 * program does not answer the page shows that it is gone, and it asks again until the program
 * answers, then loads the page anew: the program that answers is a new start, and the page begins
 * again with it (the signed-in user, the database, the listeners).
 */
export function reportUnreachable(): Promise<void> {
  if (state === 'refused') return Promise.resolve();
  if (probing) return probing;
  probing = (async () => {
    try {
      if (state === 'gone') return;
      if (await answers()) return;
      set('gone');
      scheduleRetry();
    } finally {
      probing = null;
    }
  })();
  return probing;
}

function scheduleRetry() {
  if (retryTimer) return;
  retryTimer = setTimeout(async () => {
    retryTimer = null;
    if (state !== 'gone') return;
    if (await answers()) {
      reload();
      return;
    }
    scheduleRetry();
  }, RETRY_MS);
}

/** Test hooks: the state back to "ok", timers stopped, and what "load the page anew" does. */
export function resetProgramStateForTests(onReload: () => void = () => location.reload()) {
  if (retryTimer) clearTimeout(retryTimer);
  retryTimer = null;
  probing = null;
  state = 'ok';
  watchers.clear();
  reload = onReload;
}
