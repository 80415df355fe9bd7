// The foundation of the front end against the real program and reference service: sign-in,
// session cache, routes, database bootstrap with its time limit, logging to the system log,
// languages and the header's developer mode and queue badge.
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { binaries, check, control, equal, launchBrowser, pageInvoke, playwright, requireCommands, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-foundation');
const svc = await startService(bins.service, dir);
let app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
const calls = [];
page.on('request', (r) => {
  const u = new URL(r.url());
  if (u.pathname.startsWith('/ipc/')) calls.push({ name: decodeURIComponent(u.pathname.slice(5)), body: r.postData() });
});
const origin = new URL(app.address).origin;
const NEEDED = ['get_token', 'store_token', 'delete_token', 'init_user_database', 'save_system_logs', 'query_system_logs_paginated', 'get_preference', 'set_preference', 'set_app_locale', 'get_uploads_stats', 'pause_uploads_command', 'resume_uploads_command', 'get_database_path'];

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  if (!(await requireCommands(page, NEEDED))) throw Object.assign(new Error('skip'), { skip: true });
  await step('fresh profile shows the sign-in page with the version', async () => {
    await page.goto(app.address);
    await page.getByTestId('login-form').waitFor();
    check(new URL(page.url()).pathname === '/', 'sign-in page at "/"');
    equal(await page.getByTestId('app-version').textContent(), 'Versão 2.6.2', 'version line');
    const mark = await page.evaluate(() => performance.getEntriesByName('login-form-visible')[0]?.startTime ?? -1);
    console.log(`bench: navigation to visible sign-in form ${mark.toFixed(0)} ms`);
  });

  await step('invalid e-mail and wrong password', async () => {
    await page.getByLabel('Email').fill('a@b');
    await page.locator('#password').fill('x');
    await page.getByRole('button', { name: 'Entrar' }).click();
    equal(await page.getByTestId('login-error').textContent(), 'Email inválido', 'a@b is refused');
    await page.getByLabel('Email').fill(svc.email);
    await page.locator('#password').fill('wrong-password');
    await page.getByRole('button', { name: 'Entrar' }).click();
    await page.getByText('Credenciais inválidas. Verifique seu email e senha.').waitFor();
    check(new URL(page.url()).pathname === '/', 'stays on the sign-in page');
  });

  await step('a sign-in whose answer has no user and whose user cannot be read leaves no session', async () => {
    // The service's own answer, without its user; then GET /user fails.
    await page.route('**/login', async (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      const answer = await route.fetch();
      const body = await answer.json();
      const { user: _user, ...noUser } = body.data ?? body;
      await route.fulfill({ response: answer, json: body.data ? { ...body, data: noUser } : noUser });
    });
    await page.route('**/user', (route) => route.fulfill({ status: 500, json: { message: 'falha' } }));
    const before = calls.length;
    await page.getByLabel('Email').fill(svc.email);
    await page.locator('#password').fill(svc.password);
    await page.getByRole('button', { name: 'Entrar' }).click();
    await page.getByTestId('login-error').getByText('Erro no servidor. Tente novamente mais tarde.').waitFor();
    await page.screenshot({ path: path.join(dir, 'sign-in-without-user.png') });
    await page.unroute('**/login');
    await page.unroute('**/user');
    const order = calls.slice(before).map((c) => c.name);
    check(order.lastIndexOf('delete_token') > order.indexOf('store_token') && order.indexOf('store_token') >= 0, 'the stored token is removed after it was stored', JSON.stringify(order));
    const token = await pageInvoke(page, 'get_token', {});
    check(token.err !== undefined, 'no token is kept', JSON.stringify(token));
    check((await page.evaluate(() => localStorage.getItem('orvane_user'))) === null, 'no cached user');
    await page.reload();
    await page.getByTestId('login-form').waitFor();
    check(new URL(page.url()).pathname === '/', 'a restart shows the sign-in form');
  });

  await step('demo sign-in lands on /albums after preparing the database', async () => {
    await page.evaluate(() => {
      window.__seen = [];
      new MutationObserver(() => window.__seen.push(document.body.innerText)).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await signIn(page, svc);
    const seen = await page.evaluate(() => window.__seen.join('\n'));
    check(seen.includes('Preparando banco de dados...'), '"Preparando banco de dados..." was shown');
    const cached = JSON.parse(await page.evaluate(() => localStorage.getItem('orvane_user')));
    equal(Object.keys(cached).sort(), ['avatar', 'foto', 'id', 'initials', 'is_pro', 'moeda', 'nome', 'tipo'].filter((k) => k in cached).sort(), 'no extra member');
    check(!('email' in cached) && 'id' in cached && 'nome' in cached, 'orvane_user holds the safe members, never the e-mail', JSON.stringify(cached));
    const order = calls.map((c) => c.name);
    const i = order.indexOf('store_token');
    const j = order.indexOf('init_user_database');
    check(i >= 0 && j > i, 'token stored before the database is opened', JSON.stringify(order));
  });

  // Right after sign-in: the records wait in the page's memory until the first flush after the
  // database opens, so a reload before then would drop them with the page.
  await step('front-end records reach the system log, including those made before sign-in', async () => {
    const found = await waitFor(async () => {
      const r = await pageInvoke(page, 'query_system_logs_paginated', { params: { page: 1, per_page: 100 } });
      const items = r.ok?.items ?? [];
      return items.some((x) => x.message.includes('Nenhum token encontrado')) ? items : null;
    }, 'the start-up record in system_logs', 90_000);
    check(found.some((x) => x.level === 1 && x.context_service === 'orvane-uploader'), 'an info record of the page is stored with its context');
  });

  await step('redirects end on their targets', async () => {
    const cases = [
      ['/dashboard', '/albums'],
      ['/queue', '/queues'],
      ['/monitor', '/monitorings'],
      ['/album/abc123', '/upload/album/abc123'],
      ['/evento/ev9', '/upload/evento/ev9'],
      ['/no/such/page', '/albums'],
    ];
    for (const [from, to] of cases) {
      await page.evaluate((p) => {
        window.history.pushState(null, '', p);
        window.dispatchEvent(new PopStateEvent('popstate'));
      }, from);
      await waitFor(async () => new URL(page.url()).pathname === to, `${from} → ${to}`, 90_000);
      check(true, `${from} ends on ${to}`);
    }
    await page.goto(origin + '/queue');
    await page.getByTestId('queues-header').waitFor();
    equal(new URL(page.url()).pathname, '/queues', 'a fresh load of /queue ends on /queues');
  });

  await step('switching to Italian stores the choice in three places', async () => {
    await page.getByTestId('app-header').waitFor();
    calls.length = 0;
    await page.getByTestId('language-switcher').click();
    await page.getByTestId('language-option-it').click();
    await page.getByText('Album', { exact: true }).first().waitFor();
    equal(await page.evaluate(() => localStorage.getItem('orvane_locale')), 'it', 'orvane_locale');
    const pref = await pageInvoke(page, 'get_preference', { key: 'app_locale' });
    equal(pref.ok, 'it', 'app_locale preference');
    await waitFor(async () => calls.some((c) => c.name === 'set_app_locale' && JSON.parse(c.body).locale === 'it'), 'set_app_locale');
    check(true, 'set_app_locale called with "it"');
    await page.getByTestId('language-switcher').click();
    await page.getByTestId('language-option-pt').click();
    await page.getByText('Álbuns', { exact: true }).first().waitFor();
  });

  await step('eight clicks on the word mark reveal developer mode and persist it', async () => {
    // Each page draws its own header, and the word mark opens "/albums": the count is of one header.
    await page.getByRole('link', { name: 'Álbuns', exact: true }).click();
    await page.getByTestId('page-title').waitFor();
    for (let k = 0; k < 7; k++) await page.getByTestId('wordmark').click();
    check((await page.getByTestId('notifications-button').count()) === 0, 'seven clicks do nothing');
    await page.getByTestId('wordmark').click();
    await page.getByTestId('notifications-button').waitFor();
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('orvane-dev-mode')));
    check(stored.isActive === true && typeof stored.activatedAt === 'string', 'orvane-dev-mode persisted', JSON.stringify(stored));
    await page.reload();
    await page.getByTestId('notifications-button').waitFor();
    check(true, 'developer mode survives a reload');
  });

  await step('the queue badge shows "9999+" for 10,000 pending uploads', async () => {
    // Paused, so the rows stay pending while the header counts them.
    equal((await pageInvoke(page, 'pause_uploads_command', {})).ok, true, 'uploads paused');
    const userId = await page.evaluate(() => String(JSON.parse(localStorage.getItem('orvane_user') ?? '{}').id ?? ''));
    const dbPath = (await pageInvoke(page, 'get_database_path', { userId })).ok?.path;
    const sql = (body) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', dbPath], { input: body });
    sql(`BEGIN;
      INSERT OR IGNORE INTO targets (id, type, name) VALUES ('badge-album', 'album', 'Fila cheia');
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
      INSERT INTO files (id, directory_path, file_name, full_path, file_size, media_type)
      SELECT 2000000 + i, '/fila', printf('f-%05d.jpg', i), printf('/fila/f-%05d.jpg', i), 1000, 'photo' FROM n;
      INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, media_type, status)
      SELECT printf('badge-%05d', id - 2000000), 'badge-album', id, file_name, full_path, 1000, 'photo', 'pending'
      FROM files WHERE id > 2000000;
      COMMIT;`);
    await waitFor(async () => (await page.getByTestId('queue-badge').textContent().catch(() => null)) === '9999+', 'the badge "9999+"', 90_000);
    check(true, 'badge "9999+" for 10,000 pending');
    equal((await pageInvoke(page, 'get_uploads_stats', { params: {} })).ok?.[1], 10000, 'all 10,000 still pending while paused');
    sql("BEGIN; DELETE FROM uploads WHERE target_id = 'badge-album'; DELETE FROM files WHERE id > 2000000; DELETE FROM targets WHERE id = 'badge-album'; COMMIT;");
    await pageInvoke(page, 'resume_uploads_command', {});
  });

  await step('a 401 while signed in signs out to the sign-in page', async () => {
    await control(svc, 'POST', 'faults', { server: 'api', method: 'GET', path: '/user', status: 401, times: 0, body: '{"message":"Não autenticado"}' });
    await page.reload();
    await page.getByTestId('login-form').waitFor();
    equal(await page.evaluate(() => localStorage.getItem('orvane_user')), null, 'cached user removed');
    await control(svc, 'DELETE', 'faults');
  });

  await step('a bootstrap slowed past the limit shows the error panel; retry succeeds', async () => {
    await page.clock.install();
    let held = null;
    await page.route('**/ipc/init_user_database', (route) => {
      held = route;
    });
    await page.reload();
    await page.getByTestId('login-form').waitFor();
    await page.getByLabel('Email').fill(svc.email);
    await page.locator('#password').fill(svc.password);
    await page.getByRole('button', { name: 'Entrar' }).click();
    await waitFor(async () => held !== null, 'the held bootstrap call');
    await page.clock.fastForward(91_000);
    await page.getByText('Não foi possível preparar o banco de dados').waitFor();
    await page.getByText('Mostrar detalhes técnicos').click();
    equal(await page.getByTestId('db-error-details').textContent(), "Timeout (90s) ao chamar 'init_user_database'", 'time-out text in the details');
    await page.unroute('**/ipc/init_user_database');
    await held.continue().catch(() => undefined);
    await page.getByRole('button', { name: 'Tentar novamente' }).click();
    await page.getByTestId('app-header').waitFor();
    check(true, '"Tentar novamente" opens the database');
  });

});
