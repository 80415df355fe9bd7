// The sign-in token never reaches a log: after signing in through the page and running some
// commands, no log file of the program and no system_logs row holds it. The queue page's
// screenshot for the README is taken on the way when ORVANE_SCREENSHOT names a file.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, launchBrowser, pageInvoke, playwright, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('program-token');
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());

const files = (root) =>
  fs.existsSync(root)
    ? fs.readdirSync(root, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).map((e) => path.join(e.parentPath ?? e.path, e.name))
    : [];

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  await page.getByText('Casamento Ana e Bruno').waitFor();

  let token = null;
  await step('the signed-in page holds a token', async () => {
    const r = await pageInvoke(page, 'get_token', {});
    token = r.ok;
    check(typeof token === 'string' && token.length >= 16, 'a token is stored', JSON.stringify(r));
  });

  // The page sends its records in batches every 10 s; they die with the page, so wait for them
  // to be stored before leaving it.
  await step("the page's records reach system_logs", async () => {
    await waitFor(async () => {
      const r = await pageInvoke(page, 'query_system_logs_paginated', { params: { page: 1, per_page: 20 } });
      return (r.ok?.items ?? []).length > 0;
    }, 'a system_logs row', 90_000, 500);
    check(true, 'the page sent its records to system_logs');
  });

  await step('some commands with the token in use', async () => {
    for (const [name, args] of [
      ['get_queue_stats', {}],
      ['get_queue_items', {}],
      ['get_all_monitorings', {}],
      ['query_uploads_paginated', { params: { page: 1, per_page: 20 } }],
    ])
      await pageInvoke(page, name, args);
    await page.goto(new URL(app.address).origin + '/queues');
    await page.waitForLoadState('networkidle');
    if (process.env.ORVANE_SCREENSHOT) await page.screenshot({ path: process.env.ORVANE_SCREENSHOT });
  });

  await app.stop();

  await step('no log file and no system_logs row holds the token', async () => {
    check(!!token, 'there is a token to look for');
    if (!token) return;
    // Every file the program wrote outside the browser's and the service's folders.
    const written = [env.HOME, env.XDG_DATA_HOME, env.XDG_CONFIG_HOME, env.XDG_CACHE_HOME, env.XDG_RUNTIME_DIR].flatMap(files);
    const logs = written.filter((f) => /log/i.test(path.basename(f)) || /\/logs?\//i.test(f));
    check(logs.length > 0, 'the program wrote log files', JSON.stringify(written));
    for (const f of logs.filter((f) => !/\.(db|sqlite3?)(-wal|-shm)?$/.test(f))) {
      check(!fs.readFileSync(f).includes(token), `${path.relative(dir, f)} does not hold the token`);
    }
    const sqlite = process.env.ORVANE_SQLITE3;
    const dbs = written.filter((f) => /\.(db|sqlite3?)$/.test(f));
    let rows = 0;
    for (const db of dbs) {
      if (!sqlite) break;
      const tables = execFileSync(sqlite, [db, "SELECT name FROM sqlite_master WHERE type='table' AND name='system_logs'"], { encoding: 'utf8' });
      if (!tables.trim()) continue;
      const dump = execFileSync(sqlite, ['-json', db, 'SELECT * FROM system_logs'], { encoding: 'utf8', maxBuffer: 64 << 20 });
      rows += dump.trim() ? JSON.parse(dump).length : 0;
      check(!dump.includes(token), `system_logs of ${path.relative(dir, db)} does not hold the token`);
    }
    check(!sqlite || rows > 0, 'system_logs rows were written and read', String(rows));
  });
});
