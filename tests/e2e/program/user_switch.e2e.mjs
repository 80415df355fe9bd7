// A user switch in the middle of a queue: user A's uploads are slowed on the object store so that
// A signs out with most of them still queued or in flight; user B signs in and uploads files of
// its own. Nothing of A may reach the service under B's sign-in, and A's unfinished rows stay in
// A's database.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  binaries, check, control, equal, launchBrowser, linkFolder, pageInvoke, playwright, runSuite, sandbox, serviceMedia,
  setServicePassword, signIn, startProgram, startService, step, waitFor, writeMedia,
} from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('program-user-switch');
const folderA = path.join(dir, 'pasta-a');
const folderB = path.join(dir, 'pasta-b');
fs.mkdirSync(folderA, { recursive: true });
fs.mkdirSync(folderB, { recursive: true });
const svc = await startService(bins.service, dir);
const B = { email: 'organizador@orvane.local', password: 'senha-do-organizador' };
setServicePassword(dir, B.email, B.password);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());

const uploads = async (status) => {
  const r = await pageInvoke(page, 'query_uploads_paginated', { params: { page: 1, per_page: 200, ...(status ? { status } : {}) } });
  return r.ok?.items ?? [];
};
// Recorded headers are [name, value] pairs.
const bearer = (request) => {
  const v = (request.headers ?? []).find(([k]) => k.toLowerCase() === 'authorization')?.[1];
  return typeof v === 'string' ? v.replace(/^Bearer\s+/i, '') : null;
};

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  const tokenA = (await pageInvoke(page, 'get_token', {})).ok;
  const userA = JSON.parse(await page.evaluate(() => localStorage.getItem('orvane_user')));
  const dbA = (await pageInvoke(page, 'get_database_path', { userId: String(userA.id) })).ok?.path;
  const albumA = await linkFolder(browser, page, 'Formatura 2025', folderA);

  const filesA = [];
  await step("A's queue is under way when A signs out", async () => {
    // Every object-store write of A takes a while, so the switch finds the queue mid-way.
    await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', times: 0, delay_ms: 1500 });
    for (let i = 0; i < 30; i++) filesA.push(writeMedia(folderA, `Turma/A_${String(i).padStart(3, '0')}.jpg`, 60_000 + i, `a-${i}`));
    await waitFor(async () => (await uploads('done')).length >= 1, "A's first upload done", 120_000, 500);
    const done = (await uploads('done')).length;
    check(done < filesA.length, 'some of A is still queued at the switch', String(done));
    await page.getByRole('button', { name: 'Menu do usuário' }).click();
    await page.getByRole('menuitem', { name: 'Sair' }).click();
    await page.getByTestId('login-form').waitFor();
    await control(svc, 'DELETE', 'faults');
  });

  let tokenB = null;
  let albumB = '';
  const filesB = [];
  await step('B signs in and uploads files of its own', async () => {
    await signIn(page, { email: B.email, password: B.password });
    tokenB = (await pageInvoke(page, 'get_token', {})).ok;
    check(typeof tokenB === 'string' && tokenB !== tokenA, 'B has a token of its own');
    albumB = await linkFolder(browser, page, 'Corrida da Cidade', folderB);
    for (let i = 0; i < 3; i++) filesB.push(writeMedia(folderB, `B_${i}.jpg`, 50_000 + i, `b-${i}`));
    await waitFor(async () => (await uploads('done')).length === filesB.length, "B's three uploads done", 120_000, 500);
    equal((await uploads()).map((u) => u.file_name).sort(), filesB.map((f) => f.name).sort(), "B's queue holds only B's files");
  });

  await step('nothing of A reached the service under B', async () => {
    const requests = (await control(svc, 'GET', 'requests')) ?? [];
    const underB = requests.filter((r) => tokenB && bearer(r) === tokenB);
    check(underB.length > 0, "B's requests are recorded");
    const namesA = filesA.map((f) => f.name);
    const leaks = underB.filter((r) => {
      const text = JSON.stringify([r.path, r.query, r.body, r.form]);
      return text.includes(albumA) || namesA.some((n) => text.includes(n));
    });
    equal(leaks.map((r) => `${r.method} ${r.path}`), [], "no request under B's token names A's album or files");
    const inB = serviceMedia(dir, albumB).map((m) => m.nome).sort();
    equal(inB, filesB.map((f) => f.name).sort(), "B's album holds only B's files");
    // Whatever of A the service holds came with A's token: A's album is not B's to write.
    const inA = serviceMedia(dir, albumA);
    check(inA.every((m) => namesA.includes(m.nome)), "A's album holds only A's files", JSON.stringify(inA.map((m) => m.nome)));
    const once = new Set(inA.map((m) => m.nome));
    equal(once.size, inA.length, 'none of A is held twice');
  });

  await step("A's unfinished rows stay in A's database", async () => {
    check(!!dbA && fs.existsSync(dbA), "A's database file is kept", String(dbA));
    const out = execFileSync(process.env.ORVANE_SQLITE3 || 'sqlite3', ['-cmd', '.timeout 10000', '-json', dbA, 'SELECT file_name, status FROM uploads'], { encoding: 'utf8' });
    const rowsA = out.trim() ? JSON.parse(out) : [];
    equal(rowsA.map((r) => r.file_name).sort(), filesA.map((f) => f.name).sort(), "every file of A has its row in A's database");
  });
});
