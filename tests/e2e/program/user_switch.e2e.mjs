// Two users of one machine: user A links a folder of 300 photos; half-way A signs out while some of
// A's requests wait for their answers (one refused with 503, so its retry falls after the switch),
// user B signs in and uploads 5 photos of its own, then A signs in again. Nothing of A may reach
// the service under B's sign-in, A's photos all end done without a retry asked for, and every row
// stays with the user it began under: B's database holds B's uploads, B's session and B's metric
// rows only.
import fs from 'node:fs';
import path from 'node:path';
import {
  binaries, check, control, equal, launchBrowser, linkFolder, pageInvoke, playwright, programSql, runSuite, sandbox,
  serviceMedia, setServicePassword, signIn, startProgram, startService, step, storedOnce, waitFor, writeMedia,
} from './common.mjs';

const PHOTOS_A = 300;
const PHOTOS_B = 5;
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

const PRESIGN = '/uploads/url-pre-assinada';
// Recorded headers are [name, value] pairs.
const bearer = (request) => {
  const v = (request.headers ?? []).find(([k]) => k.toLowerCase() === 'authorization')?.[1];
  return typeof v === 'string' ? v.replace(/^Bearer\s+/i, '') : null;
};
const requests = async () => (await control(svc, 'GET', 'requests')) ?? [];
const presigns = async () => (await requests()).filter((r) => r.server === 'api' && r.method === 'POST' && r.path === PRESIGN);
const signedInUser = async () => JSON.parse(await page.evaluate(() => localStorage.getItem('orvane_user')));
const databaseOf = async (user) => (await pageInvoke(page, 'get_database_path', { userId: String(user.id) })).ok?.path;
const quoted = (names) => names.map((n) => `'${n.replace(/'/g, "''")}'`).join(',');
const doneIn = (db) => programSql(db, "SELECT COUNT(*) AS n FROM uploads WHERE status = 'done'")[0].n;
const signOut = async () => {
  await page.getByRole('button', { name: 'Menu do usuário' }).click();
  await page.getByRole('menuitem', { name: 'Sair' }).click();
  await page.getByTestId('login-form').waitFor();
};

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  const tokenA = (await pageInvoke(page, 'get_token', {})).ok;
  const dbA = await databaseOf(await signedInUser());
  const albumA = await linkFolder(browser, page, 'Formatura 2025', folderA);

  const filesA = [];
  await step("A signs out half-way, with answers held back and a presign refused with 503", async () => {
    // Every object-store write of A takes a while, so the switch finds the queue mid-way.
    await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', times: 0, delay_ms: 400 });
    for (let i = 0; i < PHOTOS_A; i++) filesA.push(writeMedia(folderA, `Turma/A_${String(i).padStart(3, '0')}.jpg`, 30_000 + i, `a-${i}`));
    await waitFor(async () => doneIn(dbA) >= 60, "A's first sixty uploads done", 180_000, 500);
    const before = (await presigns()).length;
    // The next presign answers wait for the switch: two refused with 503 (their retries come
    // after it), four with their addresses.
    await control(svc, 'POST', 'faults', [
      { server: 'api', method: 'POST', path: PRESIGN, times: 2, status: 503, hold: 'switch' },
      { server: 'api', method: 'POST', path: PRESIGN, times: 4, hold: 'switch' },
    ]);
    await waitFor(async () => (await presigns()).length >= before + 6, 'six presign answers held back', 60_000, 100);
    check(doneIn(dbA) < PHOTOS_A, 'some of A is still queued at the switch', String(doneIn(dbA)));
    await signOut();
  });

  let tokenB = null;
  let albumB = '';
  let dbB = '';
  const filesB = [];
  await step('B signs in; the held answers arrive; B uploads five photos of its own', async () => {
    await signIn(page, { email: B.email, password: B.password });
    tokenB = (await pageInvoke(page, 'get_token', {})).ok;
    check(typeof tokenB === 'string' && tokenB !== tokenA, 'B has a token of its own');
    dbB = await databaseOf(await signedInUser());
    check(!!dbB && dbB !== dbA, "B's database is not A's", String(dbB));
    await control(svc, 'POST', 'release', { hold: 'switch' });
    await control(svc, 'DELETE', 'faults');
    albumB = await linkFolder(browser, page, 'Corrida da Cidade', folderB);
    for (let i = 0; i < PHOTOS_B; i++) filesB.push(writeMedia(folderB, `B_${i}.jpg`, 50_000 + i, `b-${i}`));
    await waitFor(async () => doneIn(dbB) === PHOTOS_B, "B's five uploads done", 120_000, 500);
    // The busy period ends once the queue is empty: its session is closed with its totals.
    await waitFor(
      async () => programSql(dbB, 'SELECT COUNT(*) AS n FROM upload_sessions WHERE ended_at IS NOT NULL')[0].n >= 1,
      "B's upload session closed",
      60_000,
      500,
    );
  });

  await step('nothing of A reached the service under B', async () => {
    const all = await requests();
    const underA = all.filter((r) => bearer(r) === tokenA);
    const underB = all.filter((r) => tokenB && bearer(r) === tokenB);
    check(underB.length > 0, "B's requests are recorded");
    // A's storage names, as A's own presign and registration requests named them.
    const storageA = new Set();
    for (const r of underA) {
      try {
        const body = typeof r.body === 'string' ? JSON.parse(r.body) : null;
        if (body?.arquivo) storageA.add(body.arquivo);
      } catch {}
      for (const [k, v] of r.form ?? []) if (k === 'arquivo') storageA.add(v);
    }
    check(storageA.size > 0, "A's storage names are recorded");
    const namesA = filesA.map((f) => f.name);
    const leaks = underB.filter((r) => {
      const text = JSON.stringify([r.path, r.query, r.body, r.form]);
      return text.includes(albumA) || namesA.some((n) => text.includes(n)) || [...storageA].some((s) => text.includes(s));
    });
    equal(leaks.map((r) => `${r.method} ${r.path} ${JSON.stringify(r.body ?? r.form)}`.slice(0, 200)), [],
      "no request under B's token names A's album, files or storage names");
  });

  await step("B's album holds B's five photos only", async () => {
    const namesA = new Set(filesA.map((f) => f.name));
    equal(serviceMedia(dir, albumB).map((m) => m.nome).filter((n) => namesA.has(n)), [], "none of A's photos is in B's album");
    const stored = storedOnce(dir, albumB, filesB);
    equal(stored.problems, [], "B's album holds each of B's photos once, with its bytes, and nothing else");
  });

  await step("A signs in again: A's photos all end done without a retry asked for", async () => {
    await signOut();
    await signIn(page, svc);
    await waitFor(async () => doneIn(dbA) === PHOTOS_A, "all of A's photos done", 180_000, 1000);
    const notDone = programSql(dbA, "SELECT file_name, status, error FROM uploads WHERE status <> 'done'");
    equal(notDone, [], "every row of A's is done");
    const stored = storedOnce(dir, albumA, filesA);
    equal(stored.problems, [], "A's album holds each of A's photos once, with its bytes");
  });

  await step("B's database holds B's rows only: its uploads, its session, its metric rows", async () => {
    const namesA = filesA.map((f) => f.name);
    const namesB = filesB.map((f) => f.name);
    equal(programSql(dbB, 'SELECT file_name FROM uploads ORDER BY file_name').map((r) => r.file_name), [...namesB].sort(),
      "B's queue holds only B's files");
    const sessions = programSql(dbB, 'SELECT id, ended_at, total_files_uploaded, total_files_failed FROM upload_sessions');
    const closed = sessions.filter((s) => s.ended_at !== null && s.total_files_uploaded === PHOTOS_B);
    check(closed.length === 1, "one closed session of B counts B's five uploads", JSON.stringify(sessions));
    const metrics = programSql(dbB, 'SELECT session_id, file_name, status FROM upload_metrics');
    equal(metrics.map((m) => m.file_name).sort(), [...namesB].sort(), "B's metric rows are B's five uploads");
    check(metrics.every((m) => m.session_id === closed[0]?.id && m.status === 'success'), "B's metric rows are of B's session",
      JSON.stringify(metrics));
    const inList = quoted(namesA);
    equal(programSql(dbB, `SELECT COUNT(*) AS n FROM upload_metrics WHERE file_name IN (${inList})`)[0].n, 0, 'no metric row of A');
    const logsA = programSql(dbB, `SELECT event_type, message FROM logs WHERE ${namesA.map((n) => `message LIKE '%${n}%'`).join(' OR ')}`);
    equal(logsA, [], "no business-log row of A's in B's database");
    const notesA = programSql(dbB, `SELECT type FROM notifications WHERE ${namesA.map((n) => `data LIKE '%${n}%'`).join(' OR ')}`);
    equal(notesA, [], "no notification of A's in B's database");
    // And A's database has none of B's.
    equal(programSql(dbA, `SELECT COUNT(*) AS n FROM uploads WHERE file_name IN (${quoted(namesB)})`)[0].n, 0,
      "no row of B's in A's database");
  });
});
