// Time from navigation to the visible sign-in form (the page's own mark when the form mounts),
// signed out, over repeated loads of the page from the program in headless mode. Asserts nothing.
import fs from 'node:fs';
import { report } from './common.mjs';

const e2e = await import('../../tests/e2e/web/common.mjs');
const RUNS = Number(process.env.SIGN_IN_RUNS ?? 15);

const bins = e2e.binaries();
const pw = e2e.playwright();
const { dir, env } = e2e.sandbox('bench-sign-in');
const svc = await e2e.startService(bins.service, dir);
const app = await e2e.startProgram(bins.uploader, env, svc.apiUrl);
const browser = await e2e.launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
let code = 0;
try {
  const times = [];
  // The first load fills the browser's cache; the program's files carry no cache lifetime, so
  // every load asks for them again either way.
  for (let i = 0; i <= RUNS; i++) {
    await page.goto(app.address);
    await page.getByTestId('login-form').waitFor({ timeout: 60_000 });
    const mark = await page.evaluate(() => performance.getEntriesByName('login-form-visible')[0]?.startTime ?? NaN);
    if (i > 0) times.push(mark);
  }
  report('navigation to the visible sign-in form', times, 1000);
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
