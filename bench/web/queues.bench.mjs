// The queue page over 100,000 stored uploads: the program in headless mode with the reference
// service, the rows written into the user's database, Debian's Chromium. Prints the time from
// navigation to the first page and its cards, the time a status filter takes to draw again, and
// how many list requests were ever in flight at once while the page polled. Asserts nothing.
import { execFileSync } from 'node:child_process';
import { goTo, pageInvoke, report, runSignedIn, userDatabasePath } from './common.mjs';

const ROWS = 100_000;
const RUNS = 7;
const GOAL_MS = 500;
const POLL_WATCH_MS = 16_000;

// Finished rows only (done, failed, cancelled), so the engine has nothing to send meanwhile.
function seed(dbPath) {
  const sql = `
    BEGIN;
    INSERT OR IGNORE INTO targets (id, type, name) VALUES ('bench-album', 'album', 'Álbum de teste');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS})
    INSERT INTO files (id, directory_path, file_name, full_path, file_size, file_mime, file_extension, media_type)
    SELECT 1000000 + i, '/fotos', printf('foto-%06d.jpg', i), printf('/fotos/foto-%06d.jpg', i), 100000 + i, 'image/jpeg', 'jpg', 'photo'
    FROM n;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS})
    INSERT INTO uploads (id, target_id, file_id, file_name, file_path, file_size, file_mime, file_extension, media_type,
                         status, error, retryable_error, created_at, updated_at, uploaded_at)
    SELECT printf('bench-%06d', i), 'bench-album', 1000000 + i, printf('foto-%06d.jpg', i), printf('/fotos/foto-%06d.jpg', i),
           100000 + i, 'image/jpeg', 'jpg', 'photo',
           CASE i % 10 WHEN 0 THEN 'failed' WHEN 1 THEN 'cancelled' ELSE 'done' END,
           CASE i % 10 WHEN 0 THEN 'Falha de rede' END, 0,
           datetime('now', printf('-%d seconds', i)), datetime('now', printf('-%d seconds', i)),
           CASE WHEN i % 10 > 1 THEN datetime('now', printf('-%d seconds', i)) END
    FROM n;
    COMMIT;`;
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', dbPath], { input: sql });
}

// In the page: from the router's move until the rows are drawn, every one of `status` when given,
// and the total card shows `total`, then painted.
function navigate(page, to, status, total) {
  return page.evaluate(
    async ([to, status, total]) => {
      const ready = () => {
        const rows = [...document.querySelectorAll('[data-testid="queue-row"]')];
        if (rows.length === 0) return false;
        if (status && rows.some((r) => r.dataset.status !== status)) return false;
        const card = document.querySelector('[data-testid="card-total-count"]');
        return !total || card?.textContent?.trim() === total;
      };
      const t0 = performance.now();
      history.pushState({}, '', to);
      dispatchEvent(new PopStateEvent('popstate'));
      await new Promise((resolve) => {
        if (ready()) return resolve();
        const mo = new MutationObserver(() => {
          if (ready()) {
            mo.disconnect();
            resolve();
          }
        });
        mo.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t0;
    },
    [to, status, total],
  );
}

await runSignedIn('bench-queues', async ({ page }) => {
  const dbPath = await userDatabasePath(page);
  seed(dbPath);
  const total = (await pageInvoke(page, 'get_uploads_stats', { params: {} })).ok?.[0];
  console.log(`uploads stored: ${ROWS} (the program counts ${total})`);
  const shown = String(total);

  await navigate(page, '/queues', null, shown); // loads the page's code once
  await goTo(page, '/albums', 300);
  const first = [];
  for (let i = 0; i < RUNS; i++) {
    first.push(await navigate(page, '/queues', null, shown));
    await goTo(page, '/albums', 300);
  }
  const filter = [];
  await navigate(page, '/queues', null, shown);
  for (let i = 0; i < RUNS; i++) {
    filter.push(await navigate(page, '/queues?status=failed', 'failed', null));
    await navigate(page, '/queues', null, shown);
  }

  // The 5 s poll: count list requests in flight at once while the page sits open.
  let inFlight = 0;
  let most = 0;
  let polls = 0;
  const mine = (r) => new URL(r.url()).pathname === '/ipc/query_uploads_paginated';
  const done = (r) => mine(r) && (inFlight -= 1);
  page.on('request', (r) => {
    if (!mine(r)) return;
    polls += 1;
    inFlight += 1;
    most = Math.max(most, inFlight);
  });
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  await new Promise((r) => setTimeout(r, POLL_WATCH_MS));

  report(`queue page: first page and cards (${ROWS} uploads)`, first, GOAL_MS);
  report(`queue page: status filter "failed" drawn again`, filter, GOAL_MS);
  console.log(`queue page poll: ${polls} list request(s) in ${POLL_WATCH_MS / 1000} s, at most ${most} in flight at once (goal 1)`);
});
