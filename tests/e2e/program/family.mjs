// Two people sharing one computer, driven through the real page. User A links a folder with two
// subfolders of 30 photos each; once 10 are up A signs out (through the user menu). Then either
// user B signs in at once (`withB`) or nobody does for a while; meanwhile a camera card is copied
// into a new subfolder of A's folder (10 photos) and B, when signed in, uploads 5 photos of its
// own. A signs in again and the page restarts A's active monitoring itself. The test never asks
// for a retry.
//
// Checks: every one of A's 70 photos ends done, stored once on the service, in its own remote
// folder, each remote folder created once; A's album link and monitoring are kept; B's database
// holds no row of A's and A's none of B's; no request under B's token names A's album, folders or
// files.
//
// Run through CTest (`ctest -R e2e_program_family`), or N times in a row pinned to 2 cores:
//   tests/e2e/program/repeat.sh 10 family_switch      (or family_away)
// ORVANE_FAMILY_AWAY_SECONDS sets how long nobody is signed in in family_away (100 s unless set).
import fs from 'node:fs';
import path from 'node:path';
import {
  binaries, check, control, equal, launchBrowser, linkFolder, pageInvoke, playwright, programSql, recordCalls, runSuite,
  sandbox, serviceMedia, serviceSql, setServicePassword, signIn, startProgram, startService, step, storedOnce, waitFor,
  writeMedia,
} from './common.mjs';

const PER_DAY = 30;
const CARD = 10;
const PHOTOS_B = 5;
const FIRST_UP = 10;
const DAYS = ['ana-dia1', 'ana-dia2'];
const CARD_FOLDER = 'ana-cartao';
const ALBUM_A = 'Formatura 2025';
const ALBUM_B = 'Corrida da Cidade';
// Only stops a hang: on a busy machine the 70 photos after A's return take minutes.
const RETURN_BOUND_MS = 300_000;

// Recorded headers are [name, value] pairs.
const bearer = (request) => {
  const v = (request.headers ?? []).find(([k]) => k.toLowerCase() === 'authorization')?.[1];
  return typeof v === 'string' ? v.replace(/^Bearer\s+/i, '') : null;
};
const sqlText = (s) => `'${String(s).replace(/'/g, "''")}'`;
// Any of `columns` holding any of `marks` (instr: no LIKE wildcards in paths or names).
const mentions = (columns, marks) =>
  columns.flatMap((c) => marks.map((m) => `instr(COALESCE(${c}, ''), ${sqlText(m)}) > 0`)).join(' OR ');

// One owner's rows in a program database, table by table: what names that owner's album, folder
// or files (or, for the system log, that owner's user id).
function ownerRows(db, owner) {
  const target = `target_id = ${sqlText(owner.targetId)}`;
  const paths = [owner.folder, ...owner.marks];
  const texts = [owner.targetId, ...paths];
  const tables = [
    ['files', 'full_path', mentions(['full_path', 'file_name'], paths)],
    ['monitorings', 'root_path, status', `${target} OR ${mentions(['root_path'], [owner.folder])}`],
    ['monitoring_files', 'root_path, subfolder, status', `${target} OR ${mentions(['root_path'], [owner.folder])}`],
    ['target_folders', 'nome, local_path', `${target} OR ${mentions(['local_path', 'nome'], paths)}`],
    ['uploads', 'file_name, status', `${target} OR ${mentions(['file_path', 'file_name'], paths)}`],
    ['logs', 'event_type, message', `${target} OR ${mentions(['message', 'details'], texts)}`],
    ['system_logs', 'message, substr(metadata, 1, 200) AS metadata',
      `user_id = ${sqlText(owner.userId)} OR ${mentions(['message', 'error_message', 'metadata'], texts)}`],
    ['notifications', 'type, data', `${target} OR ${mentions(['data'], texts)}`],
  ];
  return tables.map(([table, columns, where]) => ({ table, rows: programSql(db, `SELECT ${columns} FROM ${table} WHERE ${where}`) }));
}

const short = (rows) => JSON.stringify(rows.slice(0, 3)).slice(0, 400);

// `awayMs`: how long nobody is signed in (no B); null for B's session.
export async function runFamily({ name, withB, awayMs = null }) {
  const bins = binaries();
  const pw = playwright();
  const { dir, env } = sandbox(name);
  const folderA = path.join(dir, 'pasta-ana');
  const folderB = path.join(dir, 'pasta-bia');
  fs.mkdirSync(folderA, { recursive: true });
  fs.mkdirSync(folderB, { recursive: true });
  const svc = await startService(bins.service, dir);
  const B = { email: 'organizador@orvane.local', password: 'senha-do-organizador' };
  setServicePassword(dir, B.email, B.password);
  const app = await startProgram(bins.uploader, env, svc.apiUrl);
  const browser = await launchBrowser(pw, dir);
  const page = browser.pages()[0] ?? (await browser.newPage());
  const calls = [];
  recordCalls(calls, page);

  const requests = async () => (await control(svc, 'GET', 'requests')) ?? [];
  const signedInUser = async () => JSON.parse(await page.evaluate(() => localStorage.getItem('orvane_user')));
  const databaseOf = async (user) => (await pageInvoke(page, 'get_database_path', { userId: String(user.id) })).ok?.path;
  const signOut = async () => {
    await page.getByRole('button', { name: 'Menu do usuário' }).click();
    await page.getByRole('menuitem', { name: 'Sair' }).click();
    await page.getByTestId('login-form').waitFor();
  };
  const filesA = [];
  const filesB = [];
  // How many of `files` have a done upload in `db`.
  const doneOf = (db, files) => {
    if (files.length === 0) return 0;
    const names = files.map((f) => sqlText(f.name)).join(',');
    return programSql(db, `SELECT COUNT(DISTINCT file_name) AS n FROM uploads WHERE status = 'done' AND file_name IN (${names})`)[0].n;
  };
  const photo = (root, folder, i, size, seed) =>
    writeMedia(root, `${folder}/${folder}-${String(i).padStart(3, '0')}.jpg`, size, `${name}-${seed}`);

  await runSuite(() => ({ browser, app, svc }), async () => {
    await page.goto(app.address);
    await page.getByTestId('login-form').waitFor();
    await signIn(page, svc);
    const userA = await signedInUser();
    const dbA = await databaseOf(userA);
    // Every object-store write takes a while, so the sign-out finds most of A's photos queued.
    await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', times: 0, delay_ms: 1000 });
    for (const day of DAYS) for (let i = 0; i < PER_DAY; i++) filesA.push(photo(folderA, day, i, 20_000 + filesA.length, `a-${filesA.length}`));
    const albumA = await linkFolder(browser, page, ALBUM_A, folderA);
    const ownerA = { targetId: albumA, folder: folderA, marks: [...DAYS, CARD_FOLDER], userId: String(userA.id) };

    await step(`A signs out once ${FIRST_UP} photos are up`, async () => {
      await waitFor(async () => doneOf(dbA, filesA) >= FIRST_UP, `${FIRST_UP} of A's photos done`, 120_000, 200);
      await signOut();
      const done = doneOf(dbA, filesA);
      check(done < filesA.length, `some of A is still queued at the sign-out (${done} of ${filesA.length} done)`);
    });

    let tokenB = null;
    let albumB = '';
    let dbB = '';
    let ownerB = null;
    const copyCard = () => {
      for (let i = 0; i < CARD; i++) filesA.push(photo(folderA, CARD_FOLDER, i, 40_000 + i, `card-${i}`));
    };
    if (withB) {
      await step("B signs in at once; a card is copied into a new subfolder of A's folder; B uploads 5 photos", async () => {
        await signIn(page, { email: B.email, password: B.password });
        await control(svc, 'DELETE', 'faults');
        tokenB = (await pageInvoke(page, 'get_token', {})).ok;
        const userB = await signedInUser();
        dbB = await databaseOf(userB);
        check(!!dbB && dbB !== dbA, "B's database is not A's", String(dbB));
        copyCard();
        albumB = await linkFolder(browser, page, ALBUM_B, folderB);
        ownerB = { targetId: albumB, folder: folderB, marks: ['bia-foto-'], userId: String(userB.id) };
        for (let i = 0; i < PHOTOS_B; i++) filesB.push(writeMedia(folderB, `bia-foto-${i}.jpg`, 50_000 + i, `${name}-b-${i}`));
        await waitFor(async () => doneOf(dbB, filesB) === PHOTOS_B, "B's five uploads done", 120_000, 500);
        equal(storedOnce(dir, albumB, filesB).problems, [], "B's album holds each of B's photos once, and only B's");
      });
      await step('B signs out', signOut);
    } else {
      await step(`nobody signs in for ${Math.round(awayMs / 1000)} s while a card is copied into a new subfolder of A's folder`, async () => {
        await control(svc, 'DELETE', 'faults');
        copyCard();
        await new Promise((r) => setTimeout(r, awayMs));
      });
    }

    await step("A signs in again: the page restarts A's monitoring and every photo of A's ends done", async () => {
      const from = calls.length;
      await signIn(page, svc);
      await waitFor(async () => doneOf(dbA, filesA) === filesA.length, `all of A's photos done`, RETURN_BOUND_MS, 1000).catch(() => null);
      const restarted = (c) => c.name === 'start_monitor' && c.body?.targetId === albumA;
      check(
        await waitFor(async () => calls.slice(from).some(restarted), "the page's start", 90_000, 200).catch(() => false),
        "the page starts A's monitoring again after A's sign-in",
        JSON.stringify([...new Set(calls.slice(from).map((c) => c.name))]),
      );
      const rows = programSql(dbA, `SELECT file_name, status, error FROM uploads WHERE target_id = ${sqlText(albumA)}`);
      const done = new Set(rows.filter((r) => r.status === 'done').map((r) => r.file_name));
      const missing = filesA.map((f) => f.name).filter((n) => !rows.some((r) => r.file_name === n));
      equal({ missing, notDone: rows.filter((r) => r.status !== 'done') }, { missing: [], notDone: [] },
        `every one of A's ${filesA.length} photos has an upload row, done (${done.size} done)`);
    });

    await step("A's photos are stored once each, in their own remote folders, each folder created once", async () => {
      equal(storedOnce(dir, albumA, filesA).problems, [], "A's album holds each of A's photos once, with its bytes");
      const misplaced = serviceMedia(dir, albumA)
        .filter((m) => m.deleted_at === null && m.folder !== m.nome.replace(/-\d+\.jpg$/, ''))
        .map((m) => `${m.nome} in ${m.folder}`);
      equal(misplaced, [], "each of A's photos is in the remote folder of its subfolder");
      const folders = serviceSql(dir,
        `SELECT media, parent_id, nome, COUNT(*) AS n FROM folders WHERE target_id = ${sqlText(albumA)} GROUP BY media, parent_id, nome`);
      equal(folders.filter((f) => f.n !== 1), [], "each remote folder of A's album is created once");
      const photoFolders = new Set(folders.filter((f) => f.media === 'fotos').map((f) => f.nome));
      equal([...DAYS, CARD_FOLDER].filter((d) => !photoFolders.has(d)), [],
        "A's album has a photo folder for each subfolder, the card's too");
    });

    await step("A's album link and monitoring are kept", async () => {
      const id = sqlText(albumA);
      equal(programSql(dbA, `SELECT deleted_at FROM targets WHERE id = ${id}`), [{ deleted_at: null }], "A's album is linked in A's database");
      equal(programSql(dbA, `SELECT root_path, status, deleted_at FROM monitorings WHERE target_id = ${id}`),
        [{ root_path: folderA, status: 'active', deleted_at: null }], "A's monitoring is kept, active");
      equal(serviceSql(dir, `SELECT deleted_at FROM targets WHERE id = ${id}`), [{ deleted_at: null }], "A's album is there on the service");
    });

    if (!withB) return;

    await step("each database holds its own user's rows only", async () => {
      for (const [db, owner, what] of [[dbB, ownerA, "of A's in B's database"], [dbA, ownerB, "of B's in A's database"]])
        for (const { table, rows } of ownerRows(db, owner)) check(rows.length === 0, `no ${table} row ${what}`, `${rows.length}: ${short(rows)}`);
    });

    await step("no request under B's token names A's album, folders or files", async () => {
      const all = await requests();
      const underB = all.filter((r) => tokenB && bearer(r) === tokenB);
      check(underB.length > 0, "B's requests are recorded");
      // A's storage names, as A's own presign and registration requests named them.
      const storageA = new Set();
      for (const r of all) {
        if (bearer(r) === tokenB) continue;
        try {
          const body = typeof r.body === 'string' ? JSON.parse(r.body) : null;
          if (body?.arquivo) storageA.add(body.arquivo);
        } catch {}
        for (const [k, v] of r.form ?? []) if (k === 'arquivo') storageA.add(v);
      }
      check(storageA.size > 0, "A's storage names are recorded");
      const marks = [albumA, ...DAYS, CARD_FOLDER, ...filesA.map((f) => f.name), ...storageA];
      const leaks = underB.filter((r) => {
        const text = JSON.stringify([r.path, r.raw_path, r.query, r.body, r.form]);
        return marks.some((m) => text.includes(m));
      });
      equal(leaks.map((r) => `${r.method} ${r.path} ${JSON.stringify(r.body ?? r.form ?? '')}`.slice(0, 200)), [],
        "no request under B's token names A's album, folders or files");
    });
  });
}
