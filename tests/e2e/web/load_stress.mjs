// Many full loads of a signed-in page, none of which may sign the user out. Not part of
// `make test`; run by hand from the project root, after a build, on two pinned cores kept busy:
//
//   ORVANE_UPLOADER=build/src/main/orvane-uploader ORVANE_SERVICE=build/service/orvane-service \
//   ORVANE_WEB_DIR=web ORVANE_SQLITE3=$(command -v sqlite3) ORVANE_TEST_TMP=build/test-tmp \
//   TZ=America/Sao_Paulo STRESS_BUSY=1 STRESS_CORES=2,3 \
//   taskset -c 2,3 node tests/e2e/web/load_stress.mjs [COUNT]
//
// COUNT loads (default 300) go round F5 and a `goto` of each route; after each the header of the
// signed-in page shows and the sign-in form never did. At the end the token file is kept, the
// program never ended the user's work, and the folder is still watched: a photo copied in is
// uploaded. STRESS_BUSY=1 starts one busy loop per core of STRESS_CORES (default 2,3), pinned
// there with taskset, for the run's length.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { binaries, launchBrowser, pageInvoke, playwright, sandbox, signIn, startProgram, startService, waitFor } from './common.mjs';
import { linkFolder, serviceMedia, writeMedia } from '../program/common.mjs';
import { WORK_ENDED, load, logLinesWith, readTokenWhile, tokenKept, watchSignInForm } from './loads.mjs';

const COUNT = Number(process.argv[2] ?? 300);
if (!Number.isInteger(COUNT) || COUNT < 1) {
  console.error(`usage: node ${path.basename(process.argv[1])} [COUNT]`);
  process.exit(2);
}

const busy = [];
if (process.env.STRESS_BUSY === '1') {
  const cores = process.env.STRESS_CORES || '2,3';
  for (const _ of cores.split(',')) busy.push(spawn('taskset', ['-c', cores, 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }));
}
const stopBusy = () => {
  for (const b of busy) b.kill('SIGKILL');
};
process.on('exit', stopBusy);

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-load-stress');
const watched = path.join(dir, 'Ensaio');
fs.mkdirSync(watched, { recursive: true });
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
const signInForm = await watchSignInForm(browser);
const origin = new URL(app.address).origin;

const failures = [];
const fail = (what) => {
  failures.push(what);
  console.log(`FAIL ${what}`);
};

const began = Date.now();
let loads = 0;
try {
  await page.goto(app.address);
  await page.getByTestId('login-form').waitFor({ timeout: 30_000 });
  await signIn(page, svc);
  const token = (await pageInvoke(page, 'get_token', {})).ok;
  writeMedia(watched, 'primeira.jpg', 5000, `stress-first-${began}`);
  const albumId = await linkFolder(browser, page, 'Ensaio de Família', watched);
  const uploaded = (name) => serviceMedia(dir, albumId).some((m) => m.nome === name && m.deleted_at === null);
  await waitFor(() => uploaded('primeira.jpg'), 'the first photo at the service', 60_000, 250);
  signInForm.on = true;
  const logMark = app.lines.length;
  // A second tab reads the token while the first one loads, as a page's own calls do.
  const other = await browser.newPage();
  await load(other, 'goto', `${origin}/queues`);

  const routes = ['reload', '/albums', '/eventos', '/queues', '/monitorings', '/settings', `/upload/album/${albumId}`];
  for (let n = 0; n < COUNT; n++) {
    const route = routes[n % routes.length];
    const seenBefore = signInForm.seen.length;
    try {
      const doing = load(page, route === 'reload' ? 'reload' : 'goto', `${origin}${route}`);
      for (const f of await readTokenWhile(other, token, doing)) fail(`load ${n + 1} (${route}): get_token answered ${f}`);
      loads++;
    } catch (err) {
      fail(`load ${n + 1} (${route}): ${err.message.split('\n')[0]}`);
    }
    if (signInForm.seen.length > seenBefore) fail(`load ${n + 1} (${route}): the sign-in form showed`);
    if ((n + 1) % 50 === 0) console.log(`${n + 1} loads, ${failures.length} failures, ${((Date.now() - began) / 1000).toFixed(0)} s`);
  }

  if (!tokenKept(env)) fail('the token file is gone');
  const ended = logLinesWith(app, logMark, WORK_ENDED).length;
  if (ended > 0) fail(`the program ended the user's work ${ended} times`);
  const active = (await pageInvoke(other, 'get_active_monitors', {})).ok ?? [];
  if (!active.includes(albumId)) fail(`the folder is no longer watched (get_active_monitors ${JSON.stringify(active)})`);
  writeMedia(watched, 'depois.jpg', 5000, `stress-last-${Date.now()}`);
  const after = await waitFor(() => uploaded('depois.jpg'), 'the photo copied in after the loads', 60_000, 250).then(
    () => true,
    () => false,
  );
  if (!after) fail('a photo copied in after the loads was not uploaded');
} catch (err) {
  fail(err instanceof Error ? err.stack : String(err));
} finally {
  await browser.close().catch(() => undefined);
  await app.stop();
  await svc.stop();
  stopBusy();
}

console.log(`${loads} of ${COUNT} loads in ${((Date.now() - began) / 1000).toFixed(1)} s, ${failures.length} failures`);
process.exit(failures.length ? 1 : 0);
