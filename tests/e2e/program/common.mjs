// Shared by the whole-program tests: raw requests to the loopback transport with every header
// chosen by the test, and the table of command names read from the dispatcher's source.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export * from '../web/common.mjs';
import { waitFor } from '../web/common.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// The 134 names, in the table's order.
export function commandNames() {
  const text = fs.readFileSync(path.join(root, 'src/interface/dispatcher.cpp'), 'utf8');
  const table = text.slice(text.indexOf('kTable{{'), text.indexOf('}};', text.indexOf('kTable{{')));
  return [...table.matchAll(/\{"([^"]+)",\s*(?:S|A|Mode::\w+)\}/g)].map((m) => m[1]);
}

// Where and how the program's own page speaks to it.
export function transport(address) {
  const url = new URL(address);
  const port = Number(url.port);
  return {
    port,
    host: `127.0.0.1:${port}`,
    origin: url.origin,
    cookie: `orvane_k_${port}=${url.searchParams.get('k')}`,
  };
}

export function raw(port, { method = 'POST', target, headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, setHost: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A command call exactly as the own page makes it.
export async function call(t, name, args, extraHeaders = {}) {
  const body = typeof args === 'string' ? args : JSON.stringify(args ?? {});
  const r = await raw(t.port, {
    target: '/ipc/' + encodeURIComponent(name),
    headers: { host: t.host, origin: t.origin, cookie: t.cookie, 'content-type': 'text/plain', ...extraHeaders },
    body,
  });
  let value = null;
  try {
    value = r.body ? JSON.parse(r.body) : null;
  } catch {
    value = r.body;
  }
  return { status: r.status, value, text: r.body };
}

// Files with content of their own (so each has a SHA-256 no other shares), under `root`.
export function writeMedia(root, relative, size, seed) {
  const file = path.join(root, relative);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const body = crypto.randomBytes(size);
  if (relative.toLowerCase().endsWith('.jpg')) body.set([0xff, 0xd8, 0xff, 0xe0], 0);
  else body.set(Buffer.from('\0\0\0\x18ftypmp42', 'latin1'), 0);
  body.write(`${seed}`, 16, 'latin1');
  // Written under a hidden name, then renamed: the watcher never sees a half-written file.
  const partial = path.join(path.dirname(file), `.${path.basename(file)}.part`);
  fs.writeFileSync(partial, body);
  fs.renameSync(partial, file);
  return { relative, name: path.basename(file), sha256: sha256(body), size };
}

// A video over the multipart threshold with bytes of its own at its head and tail and holes
// between: quick to write, small on disk.
export function writeSparseVideo(root, name, size, seed) {
  const partial = path.join(root, `.${name}.part`);
  const head = Buffer.alloc(4096);
  head.write('\0\0\0\x18ftypmp42', 0, 'latin1');
  head.write(seed, 16, 'latin1');
  const fd = fs.openSync(partial, 'w');
  fs.writeSync(fd, head, 0, head.length, 0);
  fs.writeSync(fd, Buffer.from(seed), 0, seed.length, size - seed.length);
  fs.closeSync(fd);
  fs.renameSync(partial, path.join(root, name));
}

export const sha256 = (data) => crypto.createHash('sha256').update(data).digest('hex');

// The reference service's own database, read (and, for test accounts, written) beside it.
export function serviceSql(svcDir, text) {
  const sqlite = process.env.ORVANE_SQLITE3 || 'sqlite3';
  const out = execFileSync(sqlite, ['-cmd', '.timeout 10000', '-json', path.join(svcDir, 'service', 'service.db'), text], {
    encoding: 'utf8',
    maxBuffer: 64 << 20,
  });
  return out.trim() ? JSON.parse(out) : [];
}

// Gives a seeded account of the service a password the test knows.
export function setServicePassword(svcDir, email, password) {
  const salt = crypto.randomBytes(16).toString('hex');
  const iterations = 1000;
  const hash = crypto.pbkdf2Sync(password, salt, iterations, 32, 'sha256').toString('hex');
  serviceSql(
    svcDir,
    `UPDATE users SET password_salt='${salt}', password_hash='${hash}', password_iterations=${iterations} WHERE email='${email}'`,
  );
}

// Every live and removed media row of a target on the service, with its stored object's file.
export function serviceMedia(svcDir, targetId) {
  return serviceSql(
    svcDir,
    `SELECT m.nome, m.kind, m.deleted_at, f.nome AS folder, f.media AS folder_media, f.parent_id, o.file
       FROM media m LEFT JOIN folders f ON f.id = m.folder_id LEFT JOIN s3_objects o ON o.key = m.storage_key
      WHERE m.target_id = '${targetId.replace(/'/g, "''")}'`,
  );
}

// Opens a target from the albums page (or the list page `list`, on its tab `tab` when given),
// links `folder` to it and starts its monitoring. Headless mode has no native chooser: the page's
// folder request is answered with `folder`, its questions with yes. Answers the target's id.
export async function linkFolder(context, page, title, folder, { list = '/albums', tab } = {}) {
  await context.unroute(/\/ipc\/select_monitoring_folder$/).catch(() => {});
  await context.route(/\/ipc\/select_monitoring_folder$/, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: folder, requires_reauthorization: false }) }),
  );
  await context.unroute(/\/ipc\/plugin%3Adialog%7C(confirm|ask)$/).catch(() => {});
  await context.route(/\/ipc\/plugin%3Adialog%7C(confirm|ask)$/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'true' }));
  await page.evaluate((to) => {
    window.history.pushState(null, '', to);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, list);
  if (tab) await page.getByTestId(tab).click();
  try {
    await page.getByText(title, { exact: true }).first().click();
  } catch (err) {
    throw new Error(`no "${title}" on ${list}: ${(await page.locator('body').innerText()).slice(0, 600)}`);
  }
  await waitFor(async () => /^\/upload\/(album|evento)\//.test(new URL(page.url()).pathname), 'the target page');
  const id = new URL(page.url()).pathname.split('/').pop();
  await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
  await page.getByTestId('monitored-folder').getByText(folder).waitFor();
  await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
  await page.getByRole('button', { name: 'Pausar' }).waitFor({ timeout: 120_000 });
  return id;
}

// Signs the demo account in as the page does, without the page: the service's sign-in, then the
// token and the user's database through the transport. Answers the signed-in user.
export async function signInByCommands(t, svc) {
  const base = svc.apiUrl.endsWith('/') ? svc.apiUrl : svc.apiUrl + '/';
  const r = await fetch(new URL('login', base), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: svc.email, password: svc.password }),
  });
  const { data } = await r.json();
  const stored = await call(t, 'store_token', { token: data.token });
  if (stored.status !== 200) throw new Error(`store_token: ${stored.status} ${stored.text}`);
  const user = { id: String(data.user.id), name: data.user.nome, email: data.user.email };
  await openUserDatabase(t, user);
  return { ...user, token: data.token };
}

// What the page does when it starts with a signed-in user: open the user's database.
export async function openUserDatabase(t, user) {
  const r = await call(t, 'init_user_database', { userId: user.id, userName: user.name, userEmail: user.email });
  if (r.status !== 200) throw new Error(`init_user_database: ${r.status} ${r.text}`);
}

const targetKey = (type, id) => `${type === 'evento' ? 'evento' : 'album'}:${id}`;

// Links `folder` to a target and starts its monitoring with the calls the target page makes.
export async function linkFolderByCommands(t, target, folder) {
  const started = await call(t, 'start_monitor', {
    targetId: target.id,
    targetType: target.type,
    targetName: target.title,
    folderPath: folder,
    includeSubdirs: true,
    verifyInServer: true,
  });
  if (started.status !== 200) throw new Error(`start_monitor: ${started.status} ${started.text}`);
  const saved = await call(t, 'update_monitor_status', { id: targetKey(target.type, target.id), status: 'active', lastError: null });
  if (saved.status !== 200) throw new Error(`update_monitor_status: ${saved.status} ${saved.text}`);
}

// After a restart the page starts again every monitoring that was active, without asking the
// service. Answers how many were started.
export async function resumeMonitorings(t) {
  const rows = await call(t, 'get_monitorings_states', {});
  if (rows.status !== 200) throw new Error(`get_monitorings_states: ${rows.status} ${rows.text}`);
  let n = 0;
  for (const row of rows.value ?? []) {
    if (row.status !== 'active' || !row.watch_path) continue;
    const r = await call(t, 'start_monitor', {
      targetId: row.target_id,
      targetType: row.target_type,
      targetName: row.target_name || 'Álbum Novo',
      folderPath: row.watch_path,
      includeSubdirs: !!row.watch_subdirs,
      verifyInServer: false,
    });
    if (r.status !== 200) throw new Error(`start_monitor: ${r.status} ${r.text}`);
    n++;
  }
  return n;
}

// A target of the signed-in demo account, by its title on the service.
export function serviceTarget(svcDir, title) {
  const [row] = serviceSql(svcDir, `SELECT id, type, title FROM targets WHERE title = '${title.replace(/'/g, "''")}'`);
  if (!row) throw new Error(`no target "${title}" on the service`);
  return row;
}

// Reads the program's own database (sqlite3 beside it, waiting out the program's writes).
export function programSql(dbPath, text) {
  const sqlite = process.env.ORVANE_SQLITE3 || 'sqlite3';
  const out = execFileSync(sqlite, ['-cmd', '.timeout 10000', '-json', dbPath, text], { encoding: 'utf8', maxBuffer: 64 << 20 });
  return out.trim() ? JSON.parse(out) : [];
}

// Small generator of its own so a run is replayed from its printed seed.
export function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let x = Math.imul(a ^ (a >>> 15), 1 | a);
    x = (x + Math.imul(x ^ (x >>> 7), 61 | x)) ^ x;
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
}

// Per original name: how many media the target holds, and whether each holds the original's
// bytes; per original content: how many stored objects hold it.
export function storedOnce(svcDir, targetId, files) {
  const media = serviceMedia(svcDir, targetId);
  const byName = new Map();
  for (const m of media) byName.set(m.nome, [...(byName.get(m.nome) ?? []), m]);
  const objects = new Map();
  for (const o of serviceSql(svcDir, 'SELECT key, file FROM s3_objects')) {
    if (!o.file || !fs.existsSync(o.file)) continue;
    const sum = sha256(fs.readFileSync(o.file));
    objects.set(sum, (objects.get(sum) ?? 0) + 1);
  }
  const problems = [];
  for (const f of files) {
    const mine = byName.get(f.name) ?? [];
    if (mine.length !== 1) problems.push(`${f.name}: ${mine.length} media`);
    else if (mine[0].deleted_at !== null) problems.push(`${f.name}: removed`);
    else if (!mine[0].file || sha256(fs.readFileSync(mine[0].file)) !== f.sha256) problems.push(`${f.name}: stored bytes differ`);
    const copies = objects.get(f.sha256) ?? 0;
    if (copies !== 1) problems.push(`${f.name}: ${copies} stored objects`);
  }
  const names = new Set(files.map((f) => f.name));
  for (const m of media) if (!names.has(m.nome)) problems.push(`${m.nome}: not one of the copied files`);
  return { media: media.length, problems };
}

// Quits the program as its page and tray menu do; answers its exit status (or "still running").
export async function quitProgram(app, t, boundMs = 90_000) {
  await call(t, 'exit_app', {}).catch(() => null);
  let timer;
  const status = await Promise.race([app.exited, new Promise((r) => (timer = setTimeout(() => r('still running'), boundMs)))]);
  clearTimeout(timer);
  return status;
}

// The counters of a target's monitoring cards, as its page reads them.
export async function monitorCards(t, targetId) {
  const r = await call(t, 'get_monitor_stats', { targetId });
  if (r.status !== 200) throw new Error(`get_monitor_stats: ${r.status} ${r.text}`);
  const s = r.value;
  return {
    discovered: s.files_discovered,
    queued: s.files_preparing + s.files_enqueued + s.files_sending,
    uploaded: s.files_uploaded,
    failed: s.files_failed,
    ignored: s.files_ignored,
  };
}
