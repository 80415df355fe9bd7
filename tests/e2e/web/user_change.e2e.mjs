// Two users in one page, without a reload: A monitors the shared album "Corrida da Cidade", signs
// out, and B (its owner) signs in; B monitors an event of its own; then each signs in again. The
// page must show each user only that user's monitorings, read from that user's database once it
// is open, and start that user's active monitorings again itself at each sign-in. What is checked
// is what the page shows and the calls it makes: whether the program keeps watching a signed-out
// user's folder is the program's business, not the page's.
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, equal, launchBrowser, pageInvoke, playwright, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';
import { linkFolder, setServicePassword } from '../program/common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-user-change');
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

const ALBUM = 'Corrida da Cidade'; // B's album, shared with A
const EVENT = 'Festival de Verão'; // B's event

// Every command call of the page in order: when it was sent and when its answer came.
const log = [];
const ipc = (r) => {
  const u = new URL(r.url());
  return u.pathname.startsWith('/ipc/') ? decodeURIComponent(u.pathname.slice(5)) : null;
};
page.on('request', (r) => {
  const name = ipc(r);
  if (name) log.push({ at: 'sent', name, body: JSON.parse(r.postData() || '{}') });
});
page.on('response', (r) => {
  const name = ipc(r.request());
  if (name) log.push({ at: 'answered', name, status: r.status(), body: JSON.parse(r.request().postData() || '{}') });
});
const sentSince = (mark, name) => log.slice(mark).filter((e) => e.at === 'sent' && e.name === name);
const startsSince = (mark, targetId) => sentSince(mark, 'start_monitor').filter((e) => e.body.targetId === targetId);

const go = (to) =>
  page.evaluate((p) => {
    window.history.pushState(null, '', p);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, to);
const signOut = async () => {
  await page.getByRole('button', { name: 'Menu do usuário' }).click();
  await page.getByRole('menuitem', { name: 'Sair' }).click();
  await page.getByTestId('login-form').waitFor();
};

// Signs a user in and waits until the page has read that user's monitorings; they must be read
// only once that user's database is open. Answers where the sign-in's calls begin in the log.
const signInAs = async (who, user) => {
  const mark = log.length;
  await signIn(page, user);
  const read = await waitFor(() => log.slice(mark).some((e) => e.at === 'answered' && e.name === 'get_monitorings_states'), 'the reading', 90_000).then(
    () => true,
    () => false,
  );
  check(read, `the page reads ${who}'s monitorings at ${who}'s sign-in`);
  const calls = log.slice(mark);
  const opened = calls.findIndex((e) => e.at === 'answered' && e.name === 'init_user_database' && e.status === 200);
  const readAt = calls.findIndex((e) => e.at === 'sent' && e.name === 'get_monitorings_states');
  check(opened >= 0 && readAt > opened, `${who}'s monitorings are read after ${who}'s database is open`, JSON.stringify(calls.map((e) => `${e.at} ${e.name}`)));
  return mark;
};

// The rows of "/monitorings" as [name, folder, status].
const monitoringsPage = async () => {
  await go('/monitorings');
  const table = page.getByTestId('monitorings-table');
  await waitFor(async () => (await table.count()) > 0 || (await page.getByText('Nenhum monitoramento configurado').count()) > 0, 'the monitorings list');
  if ((await table.count()) === 0) return [];
  const rows = [];
  for (const r of await table.locator('tbody tr').all()) {
    const [name, folder, , status] = (await r.locator('td').allInnerTexts()).map((c) => c.split('\n')[0]);
    rows.push([name, folder, status]);
  }
  return rows;
};

// The "Pasta Local" cell of a target's row in a list page, once it shows `expected`.
const listCell = async (list, tab, title, expected) => {
  await go(list);
  await page.getByTestId(tab).click();
  const row = page.locator('tr', { hasText: title }).first();
  await row.waitFor();
  try {
    await waitFor(async () => (await row.innerText()).includes(expected), `"${expected}" in the row of ${title}`, 90_000);
  } catch {
    // the check below says what it showed
  }
  return row.innerText();
};

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  await page.getByTestId('login-form').waitFor();
  let albumId = '';
  let eventId = '';

  await step('A links a folder to the shared album and monitors it', async () => {
    await signInAs('A', svc);
    albumId = await linkFolder(browser, page, ALBUM, folderA, { tab: 'tab-2' });
    equal(await monitoringsPage(), [[ALBUM, folderA, '🟢 Ativo']], "A's monitorings page");
  });

  await step("B signs in after A: nothing of A's is shown, started or changed", async () => {
    await signOut();
    const mark = await signInAs('B', B);
    const cell = await listCell('/albums', 'tab-1', ALBUM, 'Não configurado');
    check(cell.includes('Não configurado') && !cell.includes('pasta-a'), "B's album list shows the album without A's folder", cell);
    await page.locator('tr', { hasText: ALBUM }).first().getByText(ALBUM, { exact: true }).click();
    await waitFor(async () => new URL(page.url()).pathname === `/upload/album/${albumId}`, "the album's page");
    await page.getByTestId('monitoring-tab').waitFor();
    await waitFor(async () => (await page.getByText('Nenhuma pasta configurada').count()) > 0 || (await page.getByTestId('monitored-folder').count()) > 0, 'the folder card', 90_000);
    const shown = await page.getByTestId('monitoring-tab').innerText();
    check(shown.includes('Nenhuma pasta configurada') && !shown.includes(folderA), "B's monitoring tab of the album shows no folder", shown.slice(0, 300));
    equal(await monitoringsPage(), [], "B's monitorings page is empty");
    const touched = log.slice(mark).filter((e) => e.at === 'sent' && ['start_monitor', 'stop_monitor', 'update_monitor_status', 'update_monitoring_config'].includes(e.name));
    equal(touched.map((e) => e.name), [], 'the page starts, stops or records no monitoring for B');
    equal(log.slice(mark).filter((e) => JSON.stringify(e.body).includes(folderA)).map((e) => e.name), [], "no call of B's names A's folder");
  });

  await step('B links a folder of its own to its event', async () => {
    eventId = await linkFolder(browser, page, EVENT, folderB, { list: '/eventos', tab: 'tab-1' });
    equal(await monitoringsPage(), [[EVENT, folderB, '🟢 Ativo']], "B's monitorings page holds B's own only");
  });

  // Each sign-in starts the user's active monitorings once, from the folder in that user's database.
  const returns = async (who, user, mine, theirs) => {
    await signOut();
    const mark = await signInAs(who, user);
    await waitFor(() => startsSince(mark, mine.id).length > 0, `the page starting ${who}'s monitoring`, 90_000);
    await waitFor(async () => ((await pageInvoke(page, 'get_active_monitors', {})).ok ?? []).includes(mine.id), `${who}'s monitoring in get_active_monitors`, 90_000);
    check(true, `the program watches ${who}'s folder again`);
    // Each of these pages has a route guard of its own: none loads or starts anything again.
    equal(await monitoringsPage(), [[mine.title, mine.folder, '🟢 Ativo']], `${who}'s monitorings page holds ${who}'s own only`);
    const cell = await listCell(mine.list, mine.tab, mine.title, 'Ativo');
    check(cell.includes(path.basename(mine.folder)) && cell.includes('Ativo'), `${who}'s list shows the folder as active`, cell);
    const starts = startsSince(mark, mine.id).map((e) => e.body);
    equal(starts.length, 1, `one start of ${who}'s monitoring`);
    check(starts[0]?.folderPath === mine.folder && starts[0]?.verifyInServer === false && starts[0]?.targetType === mine.type,
      `started silently on ${who}'s folder, without a server check`, JSON.stringify(starts));
    equal(startsSince(mark, theirs.id).length, 0, `the other user's monitoring is not started for ${who}`);
    equal(log.slice(mark).filter((e) => e.at === 'sent' && JSON.stringify(e.body).includes(theirs.folder)).map((e) => e.name), [],
      `no call of ${who}'s names the other user's folder`);
  };
  const a = { id: albumId, title: ALBUM, folder: folderA, type: 'album', list: '/albums', tab: 'tab-2' };
  const b = { id: eventId, title: EVENT, folder: folderB, type: 'evento', list: '/eventos', tab: 'tab-1' };

  await step("A signs in again: A's monitoring is back and active, B's is not started", () => returns('A', svc, a, b));
  await step("B signs in again: B's monitoring is back and active, A's is not started", () => returns('B', B, b, a));
});
