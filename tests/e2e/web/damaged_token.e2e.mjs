// A stored token that cannot be read is no token: with the program stopped, its token file is
// damaged; started again, the tab left open comes back to the sign-in form with the page's own
// note (no internal text), and after signing in the token is stored anew and the work goes on.
// A token file that the program itself fails to read (a folder in its place) is no fault of the
// service: a fresh profile says the program could not read the session, removes and revokes
// nothing, and signs in by itself once the file can be read again.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { HANG_MS, binaries, check, control, equal, launchBrowser, playwright, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';
import { linkFolder, writeMedia } from '../program/common.mjs';
import { tokenFile } from './loads.mjs';
import { databaseOf, doneCount, serviceLogouts, storedToken, userShown, waitDone, watching } from './sessions.mjs';

const NOTE = 'Não foi possível ler a sessão salva. Entre novamente.';
const PROGRAM_TITLE = 'O programa não conseguiu ler a sessão salva';
const SERVICE_TITLE = 'Não foi possível conectar ao serviço do Orvane';
const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-damaged-token');
const watched = path.join(dir, 'Ensaio');
fs.mkdirSync(watched, { recursive: true });
const svc = await startService(bins.service, dir);
let app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
let fresh = null;
const shots = path.join(process.env.ORVANE_TEST_TMP ?? dir, 'damaged-token-shots');
fs.mkdirSync(shots, { recursive: true });

await runSuite(
  () => ({ browser, app, svc }),
  async () => {
    await page.goto(app.address);
    await page.getByTestId('login-form').waitFor({ timeout: HANG_MS });
    await signIn(page, svc);
    const albumId = await linkFolder(browser, page, 'Ensaio de Família', watched);
    const dbFile = await databaseOf(page);
    writeMedia(watched, 'ANTES.jpg', 3000, 'damaged-token-before');
    await waitDone(dbFile, 1, 'the first photo done');
    const before = await storedToken(page);

    await step('the program stopped, its token file damaged, started again: the tab shows the sign-in form with its note', async () => {
      await app.stop();
      await page.getByTestId('program-gone').waitFor();
      const file = tokenFile(env);
      fs.writeFileSync(file, crypto.randomBytes(fs.statSync(file).size));
      app = await startProgram(bins.uploader, env, svc.apiUrl);
      await page.getByTestId('login-form').waitFor();
      equal(await page.getByTestId('login-error').innerText(), NOTE, 'the note');
      const text = await page.locator('body').innerText();
      for (const raw of ['aead', 'descriptografar', 'Falha ao obter token', '{"'])
        check(!text.includes(raw), `no "${raw}" on the page`);
      await page.screenshot({ path: path.join(shots, 'sign-in-note.png') });
    });

    await step('after signing in the token is stored anew and the work goes on', async () => {
      await signIn(page, svc);
      const after = await storedToken(page);
      check(typeof after === 'string' && after !== '' && after !== before, 'a new token, readable');
      await waitFor(() => watching(page, albumId), 'the folder watched again', HANG_MS);
      writeMedia(watched, 'DEPOIS.jpg', 4321, 'damaged-token-after');
      await waitDone(dbFile, 2, 'the photo copied in afterwards done');
      equal(doneCount(dbFile), 2, 'photos done');
      await page.getByText('Ensaio de Família', { exact: true }).first().waitFor();
      check((await page.getByTestId('data-table-error').count()) === 0, 'no failure panel on the albums page');
    });

    await step('a folder in place of the token file: a fresh profile says the program could not read the session, and signs in once it can', async () => {
      const name = await userShown(page);
      const token = await storedToken(page);
      await app.stop();
      await page.getByTestId('program-gone').waitFor();
      const file = tokenFile(env);
      const bytes = fs.readFileSync(file);
      fs.rmSync(file);
      fs.mkdirSync(file);
      app = await startProgram(bins.uploader, env, svc.apiUrl);
      await control(svc, 'DELETE', 'requests');
      fresh = await launchBrowser(pw, path.join(dir, 'fresh'));
      const p = fresh.pages()[0] ?? (await fresh.newPage());
      await p.goto(app.address);
      const shown = p.getByTestId('session-unread');
      await shown.waitFor();
      equal(await shown.getByRole('heading').innerText(), PROGRAM_TITLE, 'what it says');
      const text = await p.locator('body').innerText();
      check(!text.includes(SERVICE_TITLE), 'the service is not named as unreachable');
      for (const raw of ['Falha ao obter token', 'Erro ao ler arquivo', 'os error', '{"'])
        check(!text.includes(raw), `no "${raw}" on the page`);
      check((await p.getByTestId('login-form').count()) === 0, 'no sign-in form');
      await p.screenshot({ path: path.join(shots, 'session-unread.png') });
      equal((await serviceLogouts(svc)).length, 0, 'POST /logout');
      check(fs.statSync(file).isDirectory(), 'nothing removed');

      fs.rmdirSync(file);
      fs.writeFileSync(file, bytes, { mode: 0o600 });
      await p.getByTestId('app-header').waitFor();
      equal(await userShown(p), name, 'the user it shows once the file can be read');
      equal(await storedToken(p), token, 'the token the program holds');
      equal((await serviceLogouts(svc)).length, 0, 'POST /logout');
    });
  },
  { stop: () => fresh?.close().catch(() => undefined) },
);
