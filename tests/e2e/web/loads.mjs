// Full loads of a signed-in page (F5, a bookmark, a second tab) and what each must leave as it
// was: the user signed in, the token file on disk, the program's work for that user going on.
import fs from 'node:fs';
import path from 'node:path';
import { HANG_MS, pageInvoke } from './common.mjs';

// Lines of the program's log that say the user's work was ended or an upload cut by it.
export const WORK_ENDED = '[Session] - trabalho do usuário encerrado';
export const UPLOAD_CUT = 'Banco de dados trocado';

export const tokenFile = (env) => path.join(env.XDG_DATA_HOME, 'com.orvane.desktop-uploader', '.orvane_token.enc');

// Records every time a page of `context` shows the sign-in form, even for a moment, from the
// moment `watch.on = true`: a page that deletes the token renders the form before a check could
// look for it.
export async function watchSignInForm(context) {
  const watch = { on: false, seen: [] };
  await context.exposeBinding('orvaneSignInShown', (_source, where) => {
    if (watch.on) watch.seen.push(where);
  });
  await context.addInitScript(() => {
    let told = false;
    const look = () => {
      if (told || !document.querySelector('[data-testid="login-form"]')) return;
      told = true;
      window.orvaneSignInShown?.(location.pathname);
    };
    new MutationObserver(look).observe(document, { childList: true, subtree: true });
  });
  return watch;
}

// One full load of `page`: 'reload' (F5) or a `goto` of `url` (a bookmark, a typed address).
// Answers once the header of the signed-in page shows.
export async function load(page, how, url) {
  if (how === 'reload') await page.reload({ waitUntil: 'commit' });
  else await page.goto(url, { waitUntil: 'commit' });
  await page.getByTestId('app-header').waitFor({ timeout: HANG_MS });
}

// `get_token` asked from `page` over and over until `until` settles: every answer not the token
// is one failure (the page deletes the token on such an answer).
export async function readTokenWhile(page, token, until) {
  const failures = [];
  let done = false;
  const finished = until.finally(() => (done = true));
  // A few at once, so one of them lands inside the load's own calls.
  const one = () => pageInvoke(page, 'get_token', {}).catch((err) => ({ gone: err.message }));
  while (!done) {
    for (const r of await Promise.all([one(), one(), one(), one()]))
      if (!r.gone && r.ok !== token) failures.push(JSON.stringify(r).slice(0, 200));
    await new Promise((res) => setTimeout(res, 20));
  }
  await finished;
  return failures;
}

// The program's log lines since `from` (an index into `app.lines`) holding `text`.
export const logLinesWith = (app, from, text) => app.lines.slice(from).filter((l) => l.includes(text));

export const tokenKept = (env) => fs.existsSync(tokenFile(env)) && fs.statSync(tokenFile(env)).size > 0;
