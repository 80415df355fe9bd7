// Shared by the front end's benchmarks: the program in headless mode with the reference service
// and Debian's Chromium, as the browser tests start them, signed in as the demo user.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = process.env.ORVANE_BUILD_DIR ?? path.join(root, 'build');
process.env.ORVANE_UPLOADER ??= path.join(build, 'src/main/orvane-uploader');
process.env.ORVANE_SERVICE ??= path.join(build, 'service/orvane-service');
process.env.ORVANE_WEB_DIR ??= path.join(root, 'web');
process.env.ORVANE_TEST_TMP ??= path.join(build, 'test-tmp');
const e2e = await import('../../tests/e2e/web/common.mjs');
export const { pageInvoke, waitFor } = e2e;

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

export function report(what, times, goalMs) {
  const fmt = (x) => x.toFixed(1);
  console.log(`${what}: median ${fmt(median(times))} ms (min ${fmt(Math.min(...times))}, max ${fmt(Math.max(...times))}, ${times.length} runs; goal < ${goalMs} ms)`);
}

// The signed-in user's database file, once the program has opened it.
export async function userDatabasePath(page) {
  const userId = await page.evaluate(() => String(JSON.parse(localStorage.getItem('orvane_user') ?? '{}').id ?? ''));
  return waitFor(async () => {
    const info = (await pageInvoke(page, 'get_database_path', { userId })).ok;
    return info?.exists ? info.path : null;
  }, 'the user database', 60_000);
}

// In the page: the router moves to `to` and settles for `settleMs`.
export function goTo(page, to, settleMs) {
  return page.evaluate(
    async ([to, settleMs]) => {
      history.pushState({}, '', to);
      dispatchEvent(new PopStateEvent('popstate'));
      await new Promise((r) => setTimeout(r, settleMs));
    },
    [to, settleMs],
  );
}

// Starts everything, waits for the sign-in form, signs in unless `signIn` is false, runs
// `body({ page, dir, app })`, stops everything and exits: 0, or 1 when the body threw.
export async function runProgram(name, body, { signIn = true } = {}) {
  const bins = e2e.binaries();
  const pw = e2e.playwright();
  const { dir, env } = e2e.sandbox(name);
  const svc = await e2e.startService(bins.service, dir);
  const app = await e2e.startProgram(bins.uploader, env, svc.apiUrl);
  const browser = await e2e.launchBrowser(pw, dir);
  const page = browser.pages()[0] ?? (await browser.newPage());
  let code = 0;
  try {
    await page.goto(app.address);
    await page.getByTestId('login-form').waitFor({ timeout: 60_000 });
    if (signIn) await e2e.signIn(page, svc);
    await body({ page, dir, app });
  } catch (err) {
    console.error(err instanceof Error ? err.stack : err);
    code = 1;
  } finally {
    await browser.close().catch(() => undefined);
    await app.stop();
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(code);
}

export const runSignedIn = (name, body) => runProgram(name, body);
