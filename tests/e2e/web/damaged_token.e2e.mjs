// A stored token that cannot be read is no token: with the program stopped, its token file is
// damaged; started again, the tab left open comes back to the sign-in form with the page's own
// note (no internal text), and after signing in the token is stored anew and the work goes on.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { HANG_MS, binaries, check, equal, launchBrowser, playwright, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';
import { linkFolder, writeMedia } from '../program/common.mjs';
import { tokenFile } from './loads.mjs';
import { databaseOf, doneCount, storedToken, waitDone, watching } from './sessions.mjs';

const NOTE = 'Não foi possível ler a sessão salva. Entre novamente.';
const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-damaged-token');
const watched = path.join(dir, 'Ensaio');
fs.mkdirSync(watched, { recursive: true });
const svc = await startService(bins.service, dir);
let app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
const shots = path.join(process.env.ORVANE_TEST_TMP ?? dir, 'damaged-token-shots');
fs.mkdirSync(shots, { recursive: true });

await runSuite(() => ({ browser, app, svc }), async () => {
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
});
