// The monitoring tab's files table over 100,000 discovered files: the program in headless mode
// with the reference service, the rows written into the user's database, Debian's Chromium.
// Prints the time from loading the target page to its first page of files, and from a click on
// "next page" to the new page drawn, each against the same page asked of
// `query_monitoring_files_paginated` alone from the same page in the same run. Asserts nothing.
import { execFileSync } from 'node:child_process';
import { median, pageInvoke, runSignedIn, userDatabasePath, waitFor } from './common.mjs';

const ROWS = 100_000;
const RUNS = 10;
const PER_PAGE = 50;

function seed(dbPath, targetId) {
  const sql = `
    BEGIN;
    INSERT OR IGNORE INTO targets (id, type, name) VALUES ('${targetId}', 'album', 'Casamento Ana e Bruno');
    INSERT INTO monitorings (target_id, root_path, status, include_subdirs) VALUES ('${targetId}', '/fotos', 'stopped', 1);
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS})
    INSERT INTO files (id, directory_path, file_name, full_path, file_size, file_mime, file_extension, media_type)
    SELECT 2000000 + i, '/fotos/d' || (i % 50), printf('foto-%06d.jpg', i), printf('/fotos/d%d/foto-%06d.jpg', i % 50, i), 100000 + i, 'image/jpeg', 'jpg', 'photo'
    FROM n;
    INSERT INTO monitoring_files (file_id, target_id, monitoring_id, root_path, subfolder, status, created_at)
    SELECT f.id, '${targetId}', m.id, '/fotos', 'd' || (f.id % 50), CASE WHEN f.id % 9 = 0 THEN 'invalid_extension' ELSE 'valid' END,
           datetime('now', printf('-%d seconds', f.id - 2000000))
    FROM files f, monitorings m WHERE f.id > 2000000 AND m.target_id = '${targetId}';
    COMMIT;`;
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', dbPath], { input: sql });
}

// In the page: until the table shows the page that starts at row `start`, then painted.
function drawn(page, start, trigger) {
  return page.evaluate(
    async ([start, trigger]) => {
      const text = `Mostrando ${start} a `;
      const ready = () =>
        document.querySelectorAll('[data-testid="monitoring-file-row"]').length > 0 &&
        [...document.querySelectorAll('[data-testid="monitoring-files"] span, [data-testid="monitoring-files"] div')].some((n) => n.textContent?.startsWith(text));
      const t0 = trigger === 'next' ? performance.now() : 0;
      if (trigger === 'next') document.querySelector('[data-testid="monitoring-files"] button[title="Próxima página"]')?.click();
      await new Promise((resolve) => {
        if (ready()) return resolve();
        const mo = new MutationObserver(() => {
          if (ready()) {
            mo.disconnect();
            resolve();
          }
        });
        mo.observe(document.body, { childList: true, subtree: true, characterData: true });
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const done = performance.now();
      if (trigger === 'next' && window.__why) {
        const e = performance.getEntriesByType('resource').filter((x) => x.name.includes('query_monitoring_files_paginated')).pop();
        console.log(JSON.stringify({ click: 0, reqStart: e && e.startTime - t0, resEnd: e && e.responseEnd - t0, drawn: done - t0 }));
      }
      return done - t0;
    },
    [start, trigger],
  );
}

// The same page through the command alone, timed in the page.
function bare(page, targetId, n) {
  return page.evaluate(
    async ([targetId, n, perPage]) => {
      const t0 = performance.now();
      const r = await fetch('/ipc/query_monitoring_files_paginated', {
        method: 'POST',
        body: JSON.stringify({ params: { target_id: targetId, mode: 'discovered', page: n, per_page: perPage, order_by: 'created_at', order_dir: 'DESC' } }),
      });
      await r.json();
      return performance.now() - t0;
    },
    [targetId, n, PER_PAGE],
  );
}

const line = (what, xs) => `${what}: median ${median(xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (${xs.length} runs)`;

await runSignedIn('bench-monitoring-files', async ({ page }) => {
  await page.getByText('Casamento Ana e Bruno', { exact: true }).first().click();
  await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the target page');
  const targetId = new URL(page.url()).pathname.split('/').pop();
  const dbPath = await userDatabasePath(page);
  seed(dbPath, targetId);
  const counted = (await pageInvoke(page, 'get_monitor_stats', { targetId })).ok?.files_discovered;
  console.log(`monitored files stored: ${ROWS} (the program counts ${counted})`);
  const address = page.url();

  const first = [];
  const firstBare = [];
  for (let i = 0; i < RUNS + 1; i++) {
    await page.goto(address);
    const ms = await drawn(page, 1, 'load');
    firstBare.push(await bare(page, targetId, 1));
    if (i > 0) first.push(ms); // the first load also fills the browser's caches
  }
  firstBare.shift();
  if (process.env.ORVANE_BENCH_TRACE) {
    await page.evaluate(() => (window.__why = true));
    page.on('console', (m) => console.log('page:', m.text()));
  }
  const next = [];
  const nextBare = [];
  const inTable = [];
  const seen = (r) => {
    if (new URL(r.url()).pathname !== '/ipc/query_monitoring_files_paginated') return;
    const t = r.timing();
    inTable.push(t.responseEnd - t.requestStart);
  };
  for (let i = 0; i < RUNS; i++) {
    page.on('requestfinished', seen);
    next.push(await drawn(page, (i + 1) * PER_PAGE + 1, 'next'));
    page.off('requestfinished', seen);
    nextBare.push(await bare(page, targetId, i + 2));
  }
  console.log(line(`files table: target page load to the first page (${ROWS} files)`, first));
  console.log(line('  query_monitoring_files_paginated page 1 alone', firstBare));
  console.log(line('files table: "next page" to the page drawn', next));
  console.log(line('  of which the table\'s own command calls', inTable));
  console.log(line('  query_monitoring_files_paginated pages 2-11 alone', nextBare));
  console.log(`files table page change / bare query (medians): ${(median(next) / median(nextBare)).toFixed(2)}`);
});
