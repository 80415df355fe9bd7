// A load while the web service does not answer signs nobody out: the user uploads in one browser;
// a fresh browser profile opens the program's address while GET /user answers 503 for 20 s. That
// profile says the service cannot be reached and tries again; the service is never asked to sign
// out, the token stays stored, the first browser's uploads and watcher go on, and once the service
// answers the fresh profile shows the signed-in page by itself.
import fs from 'node:fs';
import path from 'node:path';
import { HANG_MS, binaries, check, control, equal, launchBrowser, playwright, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';
import { linkFolder, writeMedia } from '../program/common.mjs';
import { WORK_ENDED, logLinesWith, tokenKept } from './loads.mjs';
import { databaseOf, doneCount, serviceLogouts, storedToken, userShown, waitDone, watching } from './sessions.mjs';

const PHOTOS = 30;
const DOWN_MS = 20_000;
const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-service-down-load');
const watched = path.join(dir, 'Ensaio');
fs.mkdirSync(watched, { recursive: true });
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, path.join(dir, 'first'));
let fresh = null;
const page = browser.pages()[0] ?? (await browser.newPage());
const shots = path.join(process.env.ORVANE_TEST_TMP ?? dir, 'service-down-load-shots');
fs.mkdirSync(shots, { recursive: true });

await runSuite(
  () => ({ browser, app, svc }),
  async () => {
    await page.goto(app.address);
    await page.getByTestId('login-form').waitFor({ timeout: HANG_MS });
    await signIn(page, svc);
    const albumId = await linkFolder(browser, page, 'Ensaio de Família', watched);
    const dbFile = await databaseOf(page);
    const name = await userShown(page);
    const token = await storedToken(page);
    const mark = app.lines.length;

    await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', delay_ms: 500, times: 0 });
    for (let i = 0; i < PHOTOS; i++) writeMedia(watched, `IMG_${String(i).padStart(4, '0')}.jpg`, 3000 + i, `service-down-${i}`);
    await waitFor(() => doneCount(dbFile) > 0, 'the first photo done', HANG_MS, 200);

    let p = null;
    let downSince = 0;
    let doneWhenDown = 0;
    await step('a fresh profile opens the address while GET /user answers 503: it says the service cannot be reached', async () => {
      await control(svc, 'DELETE', 'requests');
      await control(svc, 'POST', 'faults', { server: 'api', method: 'GET', path: '/user', status: 503, times: 0, body: '{"message":"Serviço indisponível"}' });
      downSince = Date.now();
      doneWhenDown = doneCount(dbFile);
      fresh = await launchBrowser(pw, path.join(dir, 'fresh'));
      p = fresh.pages()[0] ?? (await fresh.newPage());
      await p.goto(app.address);
      const shown = p.getByTestId('service-unreachable');
      await shown.waitFor();
      equal(await shown.getByRole('heading').innerText(), 'Não foi possível conectar ao serviço do Orvane', 'what it says');
      check((await p.getByTestId('login-form').count()) === 0, 'no sign-in form');
      await p.screenshot({ path: path.join(shots, 'unreachable.png') });
    });

    await step('while the service does not answer: nothing revoked, the token kept, the uploads and the watcher go on', async () => {
      await new Promise((r) => setTimeout(r, Math.max(0, DOWN_MS - (Date.now() - downSince))));
      const userReads = ((await control(svc, 'GET', 'requests')) ?? []).filter((r) => r.server === 'api' && r.method === 'GET' && r.path === '/user');
      check(userReads.length >= 2, 'the fresh profile asked for the user again', `${userReads.length}`);
      equal((await serviceLogouts(svc)).length, 0, 'POST /logout');
      check(tokenKept(env), 'the token file is kept');
      equal(await storedToken(page), token, 'the token the program holds');
      check(doneCount(dbFile) > doneWhenDown, 'photos went up meanwhile', `${doneWhenDown} → ${doneCount(dbFile)}`);
      check(await watching(page, albumId), 'the folder is still watched');
      equal(logLinesWith(app, mark, WORK_ENDED).length, 0, `"${WORK_ENDED}" lines`);
    });

    await step('once the service answers, the fresh profile shows the signed-in page by itself', async () => {
      await control(svc, 'DELETE', 'faults');
      await p.getByTestId('app-header').waitFor();
      equal(await userShown(p), name, 'the user it shows');
      equal(new URL(p.url()).pathname, '/albums', 'the page');
      await p.getByText('Ensaio de Família', { exact: true }).first().waitFor();
      await p.screenshot({ path: path.join(shots, 'signed-in.png') });
    });

    await step('every photo goes up, and one copied in afterwards too', async () => {
      await waitDone(dbFile, PHOTOS, `${PHOTOS} photos done`);
      writeMedia(watched, 'DEPOIS.jpg', 4321, 'service-down-after');
      await waitDone(dbFile, PHOTOS + 1, 'the photo copied in afterwards done');
      equal(logLinesWith(app, mark, WORK_ENDED).length, 0, `"${WORK_ENDED}" lines`);
      equal((await serviceLogouts(svc)).length, 0, 'POST /logout');
    });
  },
  { stop: () => fresh?.close().catch(() => undefined) },
);
