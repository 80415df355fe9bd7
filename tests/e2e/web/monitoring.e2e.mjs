// Monitoring a folder from the target page, the monitorings list, notification toasts, the log
// pages, settings and metrics, against the real program and reference service. Headless mode
// has no native folder picker or question dialog, so the test answers them at the page's
// command address; everything else is the program's own.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, control, equal, launchBrowser, pageInvoke, playwright, recordCalls, requireCommands, runSuite, sandbox, signIn, startProgram, startService, step, TIME_ZONE, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-monitoring');
const watched = path.join(dir, 'watched');
fs.mkdirSync(watched, { recursive: true });
const jpg = (name, fill) => {
  const head = Buffer.from([0xff, 0xd8, 0xff, 0xe0]);
  fs.writeFileSync(path.join(watched, name), Buffer.concat([head, Buffer.alloc(4092, fill)]));
};
const svc = await startService(bins.service, dir);
let app = await startProgram(bins.uploader, env, svc.apiUrl);
// The browser runs in the users' zone (common.mjs), three hours behind UTC without summer time,
// so local days and UTC days differ.
const browser = await launchBrowser(pw, dir);
let page = browser.pages()[0] ?? (await browser.newPage());
let origin = new URL(app.address).origin;

const calls = [];
const watch = recordCalls(calls, page);
await browser.route(/\/ipc\/plugin%3Adialog%7C(confirm|ask)$/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'true' }));
await browser.route(/\/ipc\/select_monitoring_folder$/, (route) =>
  route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: watched, requires_reauthorization: false }) }),
);

// Every text the page shows and every toast, as they appear.
const observe = (p) =>
  p.evaluate(() => {
    window.__seen = [];
    window.__toasts = [];
    const counted = new WeakSet();
    new MutationObserver(() => {
      window.__seen.push(document.body.innerText);
      for (const n of document.querySelectorAll('[data-sonner-toast]')) {
        if (counted.has(n)) continue;
        counted.add(n);
        window.__toasts.push(n.innerText);
      }
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
const toasts = () => page.evaluate(() => window.__toasts.slice());
const toast = (text) => page.locator('[data-sonner-toast]', { hasText: text }).first();
const card = (label) => page.getByTestId(`monitor-card-${label}`).getByTestId('monitor-card-count');
const go = async (p) => {
  await page.evaluate((to) => {
    window.history.pushState(null, '', to);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, p);
};
const sql = (db, text) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', db, text], { encoding: 'utf8' });
// A UTC text "YYYY-MM-DD HH:MM:SS" for a date and time given in UTC.
const utc = (d) => d.toISOString().slice(0, 19).replace('T', ' ');

// Runs `fn` with the interface in English (switched on by `fn`), back in Portuguese afterwards.
const inEnglish = async (fn) => {
  try {
    await fn();
  } finally {
    await page.getByTestId('language-switcher').click();
    await page.getByTestId('language-option-pt').click();
    await page.getByRole('button', { name: 'Pausar', exact: true }).waitFor();
  }
};

const ALBUM = 'Ensaio de Família';
let albumId = '';
let dbFile = '';
const NEEDED = [
  'get_token', 'store_token', 'init_user_database', 'get_monitorings_states', 'start_monitor', 'stop_monitor', 'update_monitor_status',
  'update_monitoring_config', 'get_monitor_stats', 'get_all_monitorings', 'get_notifications',
  'set_notification_batch_window_secs', 'query_logs_paginated', 'cleanup_old_logs', 'get_upload_sessions', 'get_database_path',
];

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  if (!(await requireCommands(page, NEEDED))) throw Object.assign(new Error('skip'), { skip: true });
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  const user = JSON.parse(await page.evaluate(() => localStorage.getItem('orvane_user')));
  dbFile = (await pageInvoke(page, 'get_database_path', { userId: String(user.id) })).ok?.path ?? '';

  await step('"/system-logs" without developer mode lands on "/settings"', async () => {
    await go('/system-logs');
    await waitFor(async () => new URL(page.url()).pathname === '/settings', 'the settings page');
    await page.getByText('Informações do Sistema').waitFor();
    equal(await page.getByTestId('system-logs-page-title').count(), 0, 'no system log table');
  });

  await step('settings show the system facts; developer mode saves a 5 s batch window', async () => {
    const facts = page.getByTestId('system-info');
    await facts.getByText('Linux', { exact: true }).waitFor();
    check((await facts.innerText()).includes(svc.email), 'the signed-in e-mail is shown', await facts.innerText());
    // The word mark leads to the album list, whose header counts the clicks.
    await go('/albums');
    await page.getByTestId('app-header').waitFor();
    for (let k = 0; k < 8; k++) await page.getByTestId('wordmark').click();
    await page.getByTestId('notifications-button').waitFor();
    await go('/settings');
    await page.getByTestId('batch-window-input').waitFor();
    await waitFor(async () => !(await page.getByTestId('batch-window-input').isDisabled()), 'the loaded batch window');
    equal(await page.getByTestId('batch-window-input').inputValue(), '30', 'the default window');
    await page.getByTestId('batch-window-input').fill('5');
    await page.getByRole('button', { name: 'Salvar Configurações' }).click();
    await toast('Configurações salvas com sucesso!').waitFor();
    equal((await pageInvoke(page, 'get_preference', { key: 'notification_batch_window_secs' })).ok, '5', 'the stored preference');
    equal((await pageInvoke(page, 'get_notification_batch_window_secs', {})).ok, 5, 'the window the back end applies');
  });

  await step('a double click starts one monitoring that runs through its phases', async () => {
    await go('/albums');
    await page.getByText(ALBUM, { exact: true }).first().click();
    await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the target page');
    albumId = new URL(page.url()).pathname.split('/').pop();
    await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
    await page.getByTestId('monitored-folder').getByText(watched).waitFor();
    await observe(page);
    calls.length = 0;
    await page.getByRole('button', { name: 'Iniciar Monitoramento' }).dblclick();
    await page.getByText('Monitoramento ativo', { exact: true }).waitFor({ timeout: 60_000 });
    equal(calls.filter((c) => c.name === 'start_monitor').length, 1, 'one start_monitor');
    const start = calls.find((c) => c.name === 'start_monitor')?.body;
    check(start?.targetId === albumId && start?.folderPath === watched && start?.verifyInServer === true, 'started on the chosen folder', JSON.stringify(start));
    const seen = await page.evaluate(() => window.__seen.join('\n'));
    check(seen.includes('Sincronizando dados do álbum'), 'the syncing phase was shown');
    check(seen.includes('Escaneando arquivos locais'), 'the scanning phase was shown');
    await page.getByRole('button', { name: 'Pausar' }).waitFor();
    const status = calls.find((c) => c.name === 'update_monitor_status')?.body;
    equal(status, { id: `album:${albumId}`, status: 'active', lastError: null }, 'the status is recorded as active');
  });

  await step('three JPGs copied into the folder are discovered and uploaded; one toast per batch, in English', () => inEnglish(async () => {
    await page.getByTestId('language-switcher').click();
    await page.getByTestId('language-option-en').click();
    await page.getByRole('button', { name: 'Pause', exact: true }).waitFor();
    const before = (await pageInvoke(page, 'get_notifications', { limit: 100 })).ok ?? [];
    for (const [i, name] of ['a.jpg', 'b.jpg', 'c.jpg'].entries()) jpg(name, i + 1);
    await waitFor(async () => (await card('Descobertos').textContent()) === '3', '"Descobertos" at 3', 90_000);
    check(true, '"Descobertos" rises to 3');
    await waitFor(async () => (await card('Enviados').textContent()) === '3', '"Enviados" at 3', 60_000);
    check(true, 'the three files upload');
    const done = await pageInvoke(page, 'query_uploads_paginated', { params: { page: 1, per_page: 50, status: 'done' } });
    equal((done.ok?.items ?? []).map((u) => u.file_name).sort(), ['a.jpg', 'b.jpg', 'c.jpg'], 'the done uploads');
    // Every flushed batch is announced once: the completions of the burst, counted per batch.
    const newRows = async () => {
      const all = (await pageInvoke(page, 'get_notifications', { limit: 100 })).ok ?? [];
      return all.filter((n) => !before.some((b) => b.id === n.id));
    };
    const completed = await waitFor(async () => {
      const r = (await newRows()).filter((n) => n.type === 'completed');
      return r.reduce((sum, n) => sum + JSON.parse(n.data).count, 0) === 3 ? r : null;
    }, 'completed batches holding the three files', 90_000);
    const expected = completed.map((n) => JSON.parse(n.data).count).map((c) => (c === 1 ? `1 file uploaded for ${ALBUM}` : `${c} files uploaded for ${ALBUM}`));
    await waitFor(async () => (await toasts()).filter((t) => t.includes('uploaded for')).length >= expected.length, 'the completed toasts', 90_000);
    // The page shows the toasts of batches one after another, each while the one before it is
    // still up: once none of them is up, every batch received has had its toast, and a second
    // toast of a batch would have shown by then.
    await waitFor(async () => (await page.locator('[data-sonner-toast]', { hasText: 'uploaded for' }).count()) === 0, 'the completed toasts gone', 90_000);
    const texts = await toasts();
    equal(texts.filter((t) => t.includes('uploaded for')).map((t) => t.split('\n')[0]).sort(), expected.sort(), 'one English toast per completed batch');
    check(!texts.some((t) => t.includes('Uploading')), 'batches of starting uploads stay silent by default', JSON.stringify(texts));
    check(!texts.some((t) => t.includes('arquivos detectados') || t.includes('arquivos enviados')), 'no Portuguese batch text', JSON.stringify(texts));
  }));

  // The back end stores UTC; the page reads a stored time as UTC and shows it in the browser's
  // zone. A time stored as local time would show three hours early here (and, east of UTC, lie in
  // the future and be replaced by now).
  await step('a notification, a queue row and an upload session of the uploads show the local time of now', async () => {
    const warnings = [];
    const onConsole = (m) => m.text().includes('[parseSqliteDate]') && warnings.push(m.text());
    page.on('console', onConsole);
    equal(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), TIME_ZONE, "the browser's zone");
    // The minutes of the users' wall clock from a while before the uploads until now, "DD/MM HH:MM".
    const clock = new Intl.DateTimeFormat('en-GB', { timeZone: TIME_ZONE, day: '2-digit', month: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
    const minute = (ms) => {
      const p = Object.fromEntries(clock.formatToParts(new Date(ms)).map((x) => [x.type, x.value]));
      return `${p.day}/${p.month} ${p.hour}:${p.minute}`;
    };
    const now = Date.now();
    const recent = new Set();
    for (let t = now - 10 * 60_000; t <= now + 60_000; t += 30_000) recent.add(minute(t));
    const shown = (text) => {
      const m = /(\d{2})\/(\d{2})(?:\/\d{4})?,?\s+(\d{2}):(\d{2})/.exec(text);
      return m ? `${m[1]}/${m[2]} ${m[3]}:${m[4]}` : null;
    };
    const recentTime = (what, text) => check(recent.has(shown(text)), `${what} shows the local time of now`, `${JSON.stringify(text)}; now is ${minute(now)}`);

    await go('/notifications');
    const notification = page.getByTestId('notification-row').filter({ hasText: ALBUM }).first();
    await notification.waitFor();
    recentTime('the notification centre', await notification.getByTestId('notification-time').innerText());

    await go('/queues?status=done');
    const queued = page.getByTestId('queue-row').filter({ hasText: 'a.jpg' }).first();
    await queued.waitFor();
    recentTime('the queue page', await queued.locator('td').last().innerText());

    await go('/metrics');
    const session = page.getByTestId('sessions-table').locator('tbody tr').first();
    await session.waitFor();
    const period = (await session.locator('td').first().innerText()).split('\n');
    recentTime('the metrics page (start)', period[0]);
    // The busy period may still be open (no end yet).
    const end = period.find((l) => l.startsWith('até'));
    if (end) recentTime('the metrics page (end)', end);
    page.off('console', onConsole);
    equal(warnings, [], 'no stored time read as lying in the future');
  });

  await step('"/monitorings" lists it as "🟢 Ativo"', async () => {
    await go('/monitorings');
    const row = page.getByTestId('monitorings-table').locator('tr', { hasText: ALBUM });
    await row.waitFor();
    const cells = await row.locator('td').allInnerTexts();
    equal(cells.slice(1, 5), [watched, '✓ Incluir', '🟢 Ativo', '3'], 'folder, subfolders, status and discovered');
  });

  await step('after a restart the monitoring is active again without user action', async () => {
    await page.close();
    await app.stop();
    app = await startProgram(bins.uploader, env, svc.apiUrl);
    origin = new URL(app.address).origin;
    page = await browser.newPage();
    watch(page);
    await page.goto(app.address);
    await waitFor(async () => (await page.getByTestId('login-form').count()) > 0 || (await page.getByTestId('app-header').count()) > 0, 'sign-in or the header', 90_000);
    if ((await page.getByTestId('login-form').count()) > 0) await signIn(page, svc);
    await waitFor(async () => ((await pageInvoke(page, 'get_active_monitors', {})).ok ?? []).includes(albumId), 'the watcher running again', 90_000);
    check(true, 'the watcher runs again');
    check(!calls.some((c) => c.name === 'select_monitoring_folder'), 'no folder chosen again');
    jpg('d.jpg', 9);
    await waitFor(async () => (await pageInvoke(page, 'get_monitor_stats', { targetId: albumId })).ok?.files_discovered === 4, 'the fourth file discovered', 90_000);
    check(true, 'a file copied after the restart is discovered');
    await go('/monitorings');
    await page.getByTestId('monitorings-table').locator('tr', { hasText: ALBUM }).getByText('🟢 Ativo').waitFor();
  });

  // Business-log rows at chosen times: two older than 30 days, four around the edges of one
  // local day five days ago (local midnight is 03:00 UTC).
  const today = new Date();
  const day = new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - 5));
  const localDay = day.toISOString().slice(0, 10);
  const at = (hours, secs = 0) => utc(new Date(day.getTime() + hours * 3600_000 + secs * 1000));
  const seeded = [
    ['seed-old-1', 'marco antigo 1', utc(new Date(today.getTime() - 40 * 86400_000))],
    ['seed-old-2', 'marco antigo 2', utc(new Date(today.getTime() - 41 * 86400_000))],
    ['seed-before', 'marco véspera', at(3, -1)],
    ['seed-first', 'marco primeiro segundo', at(3)],
    ['seed-last', 'marco último segundo', at(27, -1)],
    ['seed-after', 'marco dia seguinte', at(27)],
  ];

  await step('the date filter returns exactly the chosen local day', async () => {
    const values = seeded.map(([id, msg, when]) => `('${id}','manual_test','info','${msg}','${when}')`).join(',');
    sql(dbFile, `INSERT INTO logs (id, event_type, level, message, created_at) VALUES ${values};`);
    await go('/logs');
    await page.getByTestId('logs-page-title').waitFor();
    await page.getByRole('button', { name: 'Filtros' }).click();
    await page.getByPlaceholder('Buscar em mensagem...').fill('marco');
    const [from, to] = await page.locator('input[type="date"]').all();
    await from.fill(localDay);
    await to.fill(localDay);
    calls.length = 0;
    await page.getByRole('button', { name: 'Aplicar Filtros' }).click();
    await waitFor(async () => (await page.getByTestId('logs-table').locator('tbody tr').count()) === 2, 'two rows', 90_000);
    const messages = (await page.getByTestId('logs-table').locator('tbody tr').allInnerTexts()).map((t) => (t.includes('primeiro') ? 'first' : t.includes('último') ? 'last' : t));
    equal(messages.sort(), ['first', 'last'], 'the first and the last second of the day, nothing of the days around it');
    const params = calls.filter((c) => c.name === 'query_logs_paginated').pop()?.body.params;
    equal([params?.date_from, params?.date_to], [at(3), at(27, -1)], 'the local day as UTC bounds');
  });

  await step('"Limpar Antigos" calls cleanup_old_logs {days: 30} and toasts the count', async () => {
    calls.length = 0;
    await page.getByRole('button', { name: 'Limpar Antigos' }).click();
    await toast('2 logs antigos removidos').waitFor();
    equal(calls.find((c) => c.name === 'cleanup_old_logs')?.body, { days: 30 }, 'the clean-up arguments');
    const left = sql(dbFile, "SELECT id FROM logs WHERE id LIKE 'seed-%' ORDER BY id;").trim().split('\n');
    equal(left, ['seed-after', 'seed-before', 'seed-first', 'seed-last'], 'only the rows older than 30 days are gone');
  });

  await step('metrics show "1.0 KB/s" for 1024 B/s and "2.0 (1-3)" workers', async () => {
    const started = utc(new Date(today.getTime() - 2 * 86400_000));
    const ended = utc(new Date(today.getTime() - 2 * 86400_000 + 200_000));
    sql(
      dbFile,
      `INSERT INTO upload_sessions (id, started_at, ended_at, duration_ms, total_files_uploaded, total_files_failed, total_bytes_uploaded,
        avg_speed_bytes_per_sec, min_speed_bytes_per_sec, max_speed_bytes_per_sec, avg_workers, min_workers, max_workers)
       VALUES ('seed-session', '${started}', '${ended}', 200000, 7, 1, 204800, 1024, 512, 2048, 2, 1, 3);`,
    );
    await go('/metrics');
    const row = page.getByTestId('sessions-table').locator('tr', { hasText: '3m 20s' });
    await row.waitFor();
    const cells = await row.locator('td').allInnerTexts();
    equal(cells.slice(1), ['3m 20s', '7', '1', '200 KB', '1.0 KB/s', '2.0 (1-3)', '0'], 'duration, counts, size, speed, workers and targets');
  });

});
