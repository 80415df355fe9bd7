// A tab holding an old token ends no sign-in: tabs A and B are signed in; in A the user signs out
// and in again, and A's uploads go on; B, left on the albums page all along, is then clicked
// ("Eventos"), and its request carries its old, revoked token. The service refuses it, and B
// shows the user signed in now: the token of A's second sign-in stays stored, the program never
// ends that sign-in's work, A's uploads end and a photo copied in afterwards goes up too.
import fs from 'node:fs';
import path from 'node:path';
import { HANG_MS, binaries, check, control, equal, launchBrowser, playwright, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';
import { linkFolder, writeMedia } from '../program/common.mjs';
import { WORK_ENDED, logLinesWith, watchSignInForm } from './loads.mjs';
import { databaseOf, doneCount, serviceLogouts, signOut, storedToken, userShown, waitDone, watching } from './sessions.mjs';

const PHOTOS = 20;
const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-stale-tab');
const watched = path.join(dir, 'Ensaio');
fs.mkdirSync(watched, { recursive: true });
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const signInForm = await watchSignInForm(browser);
const a = browser.pages()[0] ?? (await browser.newPage());
const origin = new URL(app.address).origin;

await runSuite(() => ({ browser, app, svc }), async () => {
  await a.goto(app.address);
  await a.getByTestId('login-form').waitFor({ timeout: HANG_MS });
  await signIn(a, svc);
  const albumId = await linkFolder(browser, a, 'Ensaio de Família', watched);
  const dbFile = await databaseOf(a);
  const name = await userShown(a);
  const b = await browser.newPage();
  await b.goto(`${origin}/albums`);
  await b.getByText('Ensaio de Família', { exact: true }).first().waitFor();
  const first = await storedToken(a);

  let second = '';
  let mark = 0;
  await step('A signs out and in again; its monitoring is back and its uploads go on', async () => {
    await signOut(a);
    await signIn(a, svc);
    second = await storedToken(a);
    check(typeof second === 'string' && second !== '' && second !== first, "A's second sign-in stored a token of its own");
    mark = app.lines.length;
    await control(svc, 'DELETE', 'requests');
    await waitFor(() => watching(a, albumId), "A's folder watched again", HANG_MS);
    await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', delay_ms: 700, times: 0 });
    for (let i = 0; i < PHOTOS; i++) writeMedia(watched, `IMG_${String(i).padStart(4, '0')}.jpg`, 3000 + i, `stale-tab-${i}`);
    await waitFor(async () => ((await control(svc, 'GET', 'requests')) ?? []).some((r) => r.server === 'storage' && r.method === 'PUT'), 'the first PUT', HANG_MS);
  });

  await step('B, clicked, carries its old token: it shows the user signed in now', async () => {
    signInForm.on = true;
    // B's page goes to its events at once; it is signed in once the service answers them.
    let eventsAnswered = 0;
    b.on('response', (r) => {
      if (r.request().method() === 'GET' && r.url().startsWith(svc.apiUrl) && /evento/.test(new URL(r.url()).pathname) && r.ok()) eventsAnswered++;
    });
    await b.getByRole('link', { name: 'Eventos' }).click();
    await waitFor(() => eventsAnswered > 0, "the service answering B's events");
    await waitFor(async () => new URL(b.url()).pathname === '/eventos' && (await b.getByTestId('app-header').count()) > 0, "B's events page");
    equal(await userShown(b), name, "the user B's header shows");
    equal(await storedToken(b), second, 'the token B now reads');
  });

  await step("A's sign-in is untouched: its token stored, its work not ended, nothing revoked", async () => {
    equal(await storedToken(a), second, 'the token the program holds');
    equal(logLinesWith(app, mark, WORK_ENDED).length, 0, `"${WORK_ENDED}" lines after A's second sign-in`);
    equal((await serviceLogouts(svc)).length, 0, 'POST /logout after A\'s second sign-in');
    equal(signInForm.seen, [], 'tabs that showed the sign-in form');
    check(await watching(a, albumId), "A's folder still watched");
  });

  await step("A's uploads end, and a photo copied in afterwards goes up", async () => {
    await waitDone(dbFile, PHOTOS, `${PHOTOS} photos done`);
    await control(svc, 'DELETE', 'faults');
    writeMedia(watched, 'DEPOIS.jpg', 4321, 'stale-tab-after');
    await waitDone(dbFile, PHOTOS + 1, 'the photo copied in afterwards done');
    equal(doneCount(dbFile), PHOTOS + 1, 'photos done');
  });
});
