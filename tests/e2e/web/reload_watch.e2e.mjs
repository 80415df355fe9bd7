// A monitoring the user started keeps watching through reloads (F5) of its album's page, through
// a navigation away and back, and through a restart of the program with the page left open: a
// photo copied into the folder after each is uploaded, and the page never asks the program to
// stop (no `monitoring.stopped` row in the user's log). A watcher stopped behind the page's back
// is never shown as active after a reload. The page's store is not the program's state: what the
// page shows is compared with what the program answers (`get_active_monitors`) every round.
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, equal, launchBrowser, pageInvoke, playwright, recordCalls, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';
import { linkFolder, programSql, serviceMedia, writeMedia } from '../program/common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-reload-watch');
const watched = path.join(dir, 'pasta-monitorada');
fs.mkdirSync(watched, { recursive: true });
const shots = path.join(process.env.ORVANE_TEST_TMP || dir, 'reload-watch-shots');
fs.mkdirSync(shots, { recursive: true });
const svc = await startService(bins.service, dir);
let app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());

const ALBUM = 'Ensaio de Família';
const ROUNDS = 20;
// Limits that only stop a hang. Once a round has missed, the run fails anyway: the later rounds
// wait less, so a program that misses them all still prints its table within the test's limit.
const UPLOAD_BOUND_MS = 90_000;
const SETTLE_BOUND_MS = 60_000;
const AFTER_A_MISS_MS = 15_000;
let missedOne = false;
const bound = (ms) => (missedOne ? AFTER_A_MISS_MS : ms);
let albumId = '';
let dbFile = '';

const calls = [];
recordCalls(calls, page);
// The page's monitoring calls still unanswered: while one is out the page has not settled.
const MONITORING_CALLS = new Set(['get_monitorings_states', 'start_monitor', 'stop_monitor', 'update_monitor_status']);
const inflight = new Set();
const ipcName = (r) => {
  const u = new URL(r.url());
  return u.pathname.startsWith('/ipc/') ? decodeURIComponent(u.pathname.slice(5)) : null;
};
page.on('request', (r) => MONITORING_CALLS.has(ipcName(r)) && inflight.add(r));
page.on('requestfinished', (r) => inflight.delete(r));
page.on('requestfailed', (r) => inflight.delete(r));
let loads = 0;
page.on('load', () => loads++);

// What the album page's monitoring tab says: its status line and which state its buttons show.
const pageSays = () =>
  page.evaluate(() => {
    const tab = document.querySelector('[data-testid="monitoring-tab"]');
    if (!tab) return null;
    const text = (id) => tab.querySelector(`[data-testid="${id}"]`)?.innerText.replace(/\s+/g, ' ').trim() ?? null;
    const buttons = [...tab.querySelectorAll('button')].map((b) => ({ label: b.innerText.trim(), disabled: b.disabled }));
    const has = (label) => buttons.some((b) => b.label === label);
    const state = has('Pausar') ? 'active' : has('Continuar') ? 'paused' : has('Iniciar Monitoramento') ? 'stopped' : has('Iniciando...') ? 'starting' : '?';
    return { folder: text('monitored-folder'), line: text('monitor-phase-message') ?? text('monitor-phase') ?? '', state, busy: buttons.some((b) => b.disabled) };
  });

// The tab shows the folder and a state, no start runs and no monitoring call is out, twice in a
// row (a superseded start's stop follows its answer at once).
async function settle(what) {
  let calm = 0;
  const limit = bound(SETTLE_BOUND_MS);
  return waitFor(
    async () => {
      const s = await pageSays();
      const ok = !!s?.folder && s.state !== '?' && s.state !== 'starting' && !s.busy && inflight.size === 0;
      calm = ok ? calm + 1 : 0;
      return calm >= 2 ? s : null;
    },
    `the album page settled (${what})`,
    limit,
    250,
  ).catch((err) => {
    missedOne = true;
    throw Object.assign(err, { limit });
  });
}

const activeMonitors = async () => (await pageInvoke(page, 'get_active_monitors', {})).ok ?? [];
const uploaded = (name) => serviceMedia(dir, albumId).some((m) => m.nome === name && m.deleted_at === null);
const stoppedRows = () => programSql(dbFile, "SELECT created_at FROM logs WHERE event_type = 'monitoring.stopped' ORDER BY created_at").length;
// For each monitoring.stopped row, how long after the monitoring.started before it.
const stopGaps = () => {
  let started = null;
  const gaps = [];
  const rows = programSql(dbFile, "SELECT event_type, created_at FROM logs WHERE event_type IN ('monitoring.started', 'monitoring.stopped') ORDER BY created_at, rowid");
  for (const r of rows) {
    const at = Date.parse(r.created_at.replace(/(\.\d{3})\d*/, '$1'));
    if (r.event_type === 'monitoring.started') started = at;
    else gaps.push(started === null ? 'with no start before it' : `${at - started} ms`);
  }
  return gaps;
};
const shot = (name) => page.screenshot({ path: path.join(shots, name), fullPage: true });

// One photo of its own bytes copied in; answers whether the service holds it within the bound.
let photos = 0;
async function copyAndWait() {
  const name = `nova-${String(++photos).padStart(2, '0')}.jpg`;
  const began = Date.now();
  writeMedia(watched, name, 6000, `reload-watch-${photos}-${began}`);
  const ok = await waitFor(() => uploaded(name), `${name} at the service`, bound(UPLOAD_BOUND_MS), 250).then(
    () => true,
    () => false,
  );
  if (!ok) missedOne = true;
  return { name, ok, ms: Date.now() - began };
}

// One round: settle, read what the page and the program say, copy a photo, wait for it.
let lyingShot = false;
async function round(label, how, { shotName } = {}) {
  const mark = calls.length;
  // A page that never settles is a finding of its own: the round goes on with what it shows.
  const said = await settle(label).catch(async (err) => {
    const s = (await pageSays()) ?? { line: '(no monitoring tab)', state: '?' };
    return { ...s, line: `[not settled in ${Math.round((err.limit ?? 0) / 1000)} s] ${s.line}` };
  });
  const active = await activeMonitors();
  if (shotName) await shot(shotName);
  if (said.state === 'active' && !active.includes(albumId) && !lyingShot) {
    lyingShot = true;
    await shot(`active-without-watcher-${label}.png`);
  }
  const photo = await copyAndWait();
  const pageStops = calls.slice(mark).filter((c) => c.name === 'stop_monitor').length;
  return { round: label, how, line: said.line, state: said.state, active: JSON.stringify(active), watched: active.includes(albumId), pageStops, ...photo };
}

function printTable(title, rows) {
  console.log(`\n${title}`);
  // A missed photo the service holds by now came with a later full load's scan.
  for (const r of rows) r.later = r.ok ? '' : uploaded(r.name) ? 'yes' : 'no';
  const cols = ['round', 'how', 'state', 'line', 'active', 'pageStops', 'name', 'ok', 'ms', 'later'];
  const cell = (r, c) => (c === 'ok' ? (r.ok ? 'uploaded' : 'MISSED') : String(r[c] ?? ''));
  const widths = cols.map((c) => Math.max(c.length, ...rows.map((r) => cell(r, c).length)));
  const line = (vals) => '  ' + vals.map((v, i) => v.padEnd(widths[i])).join('  ');
  console.log(line(cols));
  for (const r of rows) console.log(line(cols.map((c) => cell(r, c))));
  const missed = rows.filter((r) => !r.ok).length;
  const lying = rows.filter((r) => r.state === 'active' && !r.watched).length;
  console.log(`  ${missed} of ${rows.length} missed; ${lying} showed the active state while get_active_monitors had no ${albumId}\n`);
}

function checkRounds(what, rows) {
  printTable(what, rows);
  check(rows.every((r) => r.ok), `${what}: every photo copied in after a round is uploaded within ${UPLOAD_BOUND_MS / 1000} s`, `(${rows.filter((r) => !r.ok).map((r) => r.round).join(', ')} missed)`);
  const lying = rows.filter((r) => r.state === 'active' && !r.watched);
  check(lying.length === 0, `${what}: the page shows the active state only while the program watches`, `(${lying.map((r) => `${r.round}: "${r.line}"`).join(', ')})`);
  const unsettled = rows.filter((r) => r.line.startsWith('[not settled'));
  check(unsettled.length === 0, `${what}: the page settles after every round`, `(${unsettled.map((r) => r.round).join(', ')})`);
  const stops = rows.filter((r) => r.pageStops > 0);
  check(stops.length === 0, `${what}: the page sends no stop_monitor of its own`, `(${stops.map((r) => `${r.round}: ${r.pageStops}`).join(', ')})`);
}

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  const user = JSON.parse(await page.evaluate(() => localStorage.getItem('orvane_user')));
  dbFile = (await pageInvoke(page, 'get_database_path', { userId: String(user.id) })).ok?.path ?? '';
  check(fs.existsSync(dbFile), "the user's database is found", dbFile);

  const first = ['a', 'b', 'c'].map((k, i) => writeMedia(watched, `inicial-${k}.jpg`, 6000, `inicial-${i}`));
  albumId = await linkFolder(browser, page, ALBUM, watched);
  await step('a folder linked through the album page: its photos are uploaded', async () => {
    await waitFor(() => first.every((f) => uploaded(f.name)), 'the first photos at the service', 60_000, 250);
    check(true, 'the three photos are at the service');
    check((await activeMonitors()).includes(albumId), 'the program watches the album');
  });

  const rows = [];
  await step(`${ROUNDS} reloads of the album page, a photo copied in after each`, async () => {
    for (let n = 1; n <= ROUNDS; n++) {
      let how = 'reload';
      if (n % 5 === 0) {
        how = 'away+back+reload';
        await page.getByTestId('app-header').getByRole('link', { name: 'Álbuns' }).click();
        await waitFor(async () => new URL(page.url()).pathname === '/albums', 'the albums page');
        await page.getByText(ALBUM, { exact: true }).first().waitFor();
        await page.goBack();
        await waitFor(async () => new URL(page.url()).pathname === `/upload/album/${albumId}`, 'the album page again');
      }
      await page.reload();
      rows.push(await round(`r${n}`, how, { shotName: n === 1 ? 'album-after-reload.png' : undefined }));
    }
    checkRounds('reloads', rows);
  });

  await step('the user never asked for a stop: no monitoring.stopped in the log', async () => {
    const gaps = stopGaps();
    equal(gaps.length, 0, 'monitoring.stopped rows');
    if (gaps.length > 0) console.log(`     each this long after a monitoring.started: ${gaps.join(', ')}`);
  });

  await step('a restart of the program with the page left open: the page comes back and the folder is watched', async () => {
    const before = loads;
    await app.stop();
    app = await startProgram(bins.uploader, env, svc.apiUrl);
    const reloaded = await waitFor(() => loads > before, 'the page loading anew by itself', 90_000, 250).then(
      () => true,
      () => false,
    );
    check(reloaded, 'the open page loads anew by itself after the restart');
    const after = [];
    for (let n = 1; n <= 5; n++) {
      if (n === 3) await page.reload();
      after.push(await round(`s${n}`, n === 1 ? 'after restart' : n === 3 ? 'reload' : 'none'));
    }
    checkRounds('after the restart', after);
    equal(stoppedRows(), 0, 'still no monitoring.stopped row');
  });

  await step('the monitorings page reloaded: it says "Ativo" only while the program watches, and a photo is uploaded', async () => {
    const mark = calls.length;
    await page.goto(new URL('/monitorings', app.address).href);
    await page.reload();
    const status = page.getByTestId(`monitoring-status-${albumId}`);
    await waitFor(async () => (await status.innerText().catch(() => '')).includes('🟢 Ativo'), 'the monitorings page showing the album active', 90_000, 250);
    check((await activeMonitors()).includes(albumId), 'shown active: the program watches the album');
    const photo = await copyAndWait();
    check(photo.ok, `a photo copied in while the monitorings page is open is uploaded within ${UPLOAD_BOUND_MS / 1000} s`, `${photo.name} missed`);
    equal(calls.slice(mark).filter((c) => c.name === 'stop_monitor').length, 0, 'the page sends no stop_monitor');
    equal(stoppedRows(), 0, 'still no monitoring.stopped row');
    await page.goto(new URL(`/upload/album/${albumId}`, app.address).href);
  });

  await step('a watcher stopped behind the page is not shown as active after a reload', async () => {
    const own = stoppedRows();
    equal(await pageInvoke(page, 'stop_monitor', { targetId: albumId }), { ok: null }, 'stop_monitor from outside the store');
    equal(await activeMonitors(), [], 'get_active_monitors once it is stopped');
    const mark = calls.length;
    await page.reload();
    const said = await settle('after the outside stop');
    const active = await activeMonitors();
    await shot('outside-stop-after-reload.png');
    console.log(`     the page says ${JSON.stringify(said)}; get_active_monitors ${JSON.stringify(active)}`);
    if (said.state === 'active') {
      check(active.includes(albumId), 'shown active: the program watches the album', JSON.stringify(active));
      const photo = await copyAndWait();
      check(photo.ok, `shown active: a photo copied in is uploaded within ${UPLOAD_BOUND_MS / 1000} s`, `${photo.name} missed`);
      const again = await activeMonitors();
      const now = await pageSays();
      check(now?.state !== 'active' || again.includes(albumId), 'still no active state without a watcher', `${JSON.stringify(now)} ${JSON.stringify(again)}`);
    } else {
      check(said.state === 'stopped' && said.line !== '', 'shown stopped, with a reason', JSON.stringify(said));
      check(!active.includes(albumId), 'shown stopped: the program does not watch it', JSON.stringify(active));
    }
    equal(calls.slice(mark).filter((c) => c.name === 'stop_monitor').length, 0, 'the page sends no stop_monitor after the reload');
    equal(stoppedRows() - own, 1, 'only the outside stop wrote a monitoring.stopped row');
  });
});
