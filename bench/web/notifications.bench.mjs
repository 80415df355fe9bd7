// Time to draw the notification history over 10,000 stored rows: the program in headless mode
// with the reference service, the rows written into the user's database, Debian's Chromium.
// Prints the figures; asserts nothing.
import { execFileSync } from 'node:child_process';
import { goTo, pageInvoke, report, runSignedIn, userDatabasePath, waitFor } from './common.mjs';

const ROWS = 10_000;
const RUNS = 10;
const GOAL_MS = 300;

// Every kind, unread, one minute apart, spread over 25 albums, each with three files.
function seed(dbPath) {
  const sql = `
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS})
    INSERT INTO notifications (id, type, data, target_id, read_at, created_at)
    SELECT printf('bench-%05d', i), k.type,
      json_object(
        'title', printf('%d arquivos %s para Álbum %d', 3 + i % 40, k.type, i % 25),
        'message', printf('foto-%d-a.jpg, foto-%d-b.jpg, foto-%d-c.jpg... e mais %d', i, i, i, i % 40),
        'count', 3 + i % 40,
        'files', json_array(
          json_object('name', printf('foto-%d-a.jpg', i), 'size', 2048000, 'path', printf('/fotos/album-%d/foto-%d-a.jpg', i % 25, i)),
          json_object('name', printf('foto-%d-b.jpg', i), 'size', 1024000, 'path', printf('/fotos/album-%d/foto-%d-b.jpg', i % 25, i)),
          json_object('name', printf('foto-%d-c.jpg', i), 'size', 512000, 'path', printf('/fotos/album-%d/foto-%d-c.jpg', i % 25, i))),
        'preview', json_array(printf('foto-%d-a.jpg', i), printf('foto-%d-b.jpg', i), printf('foto-%d-c.jpg', i)),
        'target_name', printf('Álbum %d', i % 25),
        'error_details', CASE WHEN k.type = 'error' THEN 'Falha de rede ao enviar o arquivo' END),
      printf('bench-album-%d', i % 25), NULL, datetime('now', printf('-%d minutes', i))
    FROM n JOIN (SELECT 0 AS r, 'completed' AS type UNION ALL SELECT 1, 'error' UNION ALL SELECT 2, 'enqueued'
                 UNION ALL SELECT 3, 'invalid' UNION ALL SELECT 4, 'uploading' UNION ALL SELECT 5, 'duplicate'
                 UNION ALL SELECT 6, 'discovered') k ON k.r = i % 7;
    COMMIT;`;
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', dbPath], { input: sql });
}

// In the page: from the router's move to /notifications until its rows are drawn and painted.
function openHistory(page) {
  return page.evaluate(async () => {
    const rows = () => document.querySelectorAll('[data-testid="notification-row"]').length > 0;
    const t0 = performance.now();
    history.pushState({}, '', '/notifications');
    dispatchEvent(new PopStateEvent('popstate'));
    await new Promise((resolve) => {
      if (rows()) return resolve();
      const mo = new MutationObserver(() => {
        if (rows()) {
          mo.disconnect();
          resolve();
        }
      });
      mo.observe(document.body, { childList: true, subtree: true });
    });
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t0;
  });
}

// In the page: the hidden-kinds switch reloads 100 rows from the back end and draws them again.
function reloadHistory(page) {
  return page.evaluate(async () => {
    const loading = () => document.body.innerText.includes('Carregando notificações...');
    const rows = () => document.querySelectorAll('[data-testid="notification-row"]').length > 0;
    const button = [...document.querySelectorAll('main button')].find((b) => ['Habilitadas', 'Todas'].includes(b.textContent?.trim() ?? '') && b.title.includes('tipos'));
    const t0 = performance.now();
    let seen = false;
    await new Promise((resolve) => {
      const look = () => {
        if (loading()) seen = true;
        if (seen && !loading() && rows()) {
          mo.disconnect();
          resolve();
        }
      };
      const mo = new MutationObserver(look);
      mo.observe(document.body, { childList: true, subtree: true, characterData: true });
      button.click();
      look();
    });
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return performance.now() - t0;
  });
}

await runSignedIn('bench-notifications', async ({ page }) => {
  // The user's database opens after the sign-in; its file is where the rows go.
  const dbPath = await userDatabasePath(page);
  seed(dbPath);
  const stored = (await pageInvoke(page, 'get_unread_count', {})).ok;
  console.log(`notifications stored: ${ROWS} (unread answered: ${JSON.stringify(stored)})`);

  // A fresh start of the page loads the 50 newest unread rows into the history.
  await page.reload();
  await page.getByTestId('app-header').waitFor({ timeout: 60_000 });
  await waitFor(async () => (await page.evaluate(() => document.readyState)) === 'complete', 'the page');
  await openHistory(page); // loads the page's code once
  await goTo(page, '/albums', 200);

  const open = [];
  for (let i = 0; i < RUNS; i++) {
    open.push(await openHistory(page));
    await goTo(page, '/albums', 200);
  }
  await openHistory(page);
  const reload = [];
  for (let i = 0; i < RUNS; i++) reload.push(await reloadHistory(page));
  const drawn = await page.getByTestId('notification-row').count();

  report(`open the history (store loaded, ${ROWS} rows stored)`, open, GOAL_MS);
  report(`reload 100 of ${ROWS} rows and draw them`, reload, GOAL_MS);
  console.log(`rows in the document after the reload: ${drawn}`);
});
