// Long file names in a 1,366-px-wide window: a photo and a refused file whose names are 240
// characters long, with a short refused one, in a monitored folder. Wherever the page shows a
// file name (the monitoring tab's table, the notification centre's cards and their details, the
// gallery, the log pages) the name stays inside its cell, reachable in full, and nothing pushes
// a column, a card or the page past the window.
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, equal, launchBrowser, pageInvoke, playwright, requireCommands, runSuite, sandbox, shortNoticeWindow, signIn, startProgram, startService, step, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-long-names');
const watched = path.join(dir, 'cartao');
fs.mkdirSync(watched, { recursive: true });
// Camera apps and exports make such names: no blank to break at.
const longName = (ext) => {
  const stem = 'IMG_20250614_153045_Casamento_Ana_e_Bruno_cerimonia_igreja_matriz_';
  let name = stem;
  for (let i = 0; name.length < 240 - ext.length - 1; i++) name += `${String(i).padStart(3, '0')}_`;
  return `${name.slice(0, 240 - ext.length - 1)}.${ext}`;
};
const PHOTO = longName('jpg');
const REFUSED = longName('png');
const SHORT_REFUSED = 'notas.txt';
const ALBUM = 'Casamento Ana e Bruno';
const WIDTH = 1366;

const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
await page.setViewportSize({ width: WIDTH, height: 900 });
await browser.route(/\/ipc\/select_monitoring_folder$/, (route) =>
  route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: watched, requires_reauthorization: false }) }),
);
const origin = new URL(app.address).origin;
const shots = process.env.ORVANE_SHOTS_DIR;
const shot = async (name) => {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
};

// What sticks out, measured by the browser: the page wider than the window, and every element
// under `selector` whose box passes the box of the element itself (its cell, card or dialog) or
// the window. Empty when all is inside.
const overflow = (selector) =>
  page.evaluate((sel) => {
    const out = [];
    const vw = window.innerWidth;
    const doc = document.documentElement.scrollWidth;
    if (doc > vw) out.push(`page ${doc} px wide in a ${vw} px window`);
    const roots = [...document.querySelectorAll(sel)];
    if (roots.length === 0) out.push(`nothing matches ${sel}`);
    for (const root of roots) {
      const box = root.getBoundingClientRect();
      const label = root.getAttribute('data-testid') ?? root.tagName;
      if (box.right > vw + 0.5 || box.left < -0.5) out.push(`${label} spans ${Math.round(box.left)}..${Math.round(box.right)} in a ${vw} px window`);
      if (root.scrollWidth > root.clientWidth + 1) out.push(`${label} scrolls sideways: ${root.scrollWidth} px in ${root.clientWidth}`);
      for (const el of root.querySelectorAll('*')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        if (r.right > box.right + 1 || r.left < box.left - 1)
          out.push(`${el.tagName}.${String(el.className).slice(0, 40)} at ${Math.round(r.left)}..${Math.round(r.right)} outside ${label} ${Math.round(box.left)}..${Math.round(box.right)}`);
      }
    }
    return [...new Set(out)].slice(0, 8);
  }, selector);

// The cells of a table row that must stay in view: their boxes inside the window and the table's box.
const cellsOutside = (tableSelector, cellSelectors) =>
  page.evaluate(
    ([tsel, cells]) => {
      const out = [];
      const vw = window.innerWidth;
      const table = document.querySelector(tsel);
      if (!table) return [`no ${tsel}`];
      const frame = (table.parentElement ?? table).getBoundingClientRect();
      const rows = table.querySelectorAll('tbody tr');
      if (rows.length === 0) out.push('no rows');
      rows.forEach((row, i) => {
        for (const c of cells) {
          const cell = typeof c === 'number' ? row.children[c] : row.querySelector(c);
          if (!cell) {
            out.push(`row ${i}: no cell ${c}`);
            continue;
          }
          const r = cell.getBoundingClientRect();
          if (r.right > Math.min(vw, frame.right) + 1 || r.width < 1) out.push(`row ${i}: cell ${c} at ${Math.round(r.left)}..${Math.round(r.right)}, frame ends at ${Math.round(frame.right)}`);
        }
      });
      return out;
    },
    [tableSelector, cellSelectors],
  );

const noOverflow = async (selector, what) => {
  const found = await overflow(selector);
  check(found.length === 0, what, JSON.stringify(found));
};

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  const needed = ['start_monitor', 'query_monitoring_files_paginated', 'get_notifications', 'set_notification_batch_window_secs'];
  if (!(await requireCommands(page, needed))) throw Object.assign(new Error('skip'), { skip: true });
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  await shortNoticeWindow(page);

  let targetId = '';
  await step('the monitored folder with the long names is discovered and its photo uploaded', async () => {
    await page.getByText(ALBUM, { exact: true }).first().click();
    await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the target page');
    targetId = new URL(page.url()).pathname.split('/').pop();
    await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
    await page.getByTestId('monitored-folder').getByText(watched).waitFor();
    await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
    await page.getByText('Monitoramento ativo', { exact: true }).waitFor({ timeout: 60_000 });
    fs.writeFileSync(path.join(watched, PHOTO), Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(8188, 3)]));
    fs.writeFileSync(path.join(watched, REFUSED), Buffer.alloc(2048, 5));
    fs.writeFileSync(path.join(watched, SHORT_REFUSED), 'lista de convidados');
    await waitFor(async () => (await pageInvoke(page, 'get_monitor_stats', { targetId })).ok?.files_uploaded === 1, 'the long-named photo uploaded', 90_000);
    await waitFor(async () => (await page.getByTestId('monitoring-file-row').count()) === 3, 'three rows in "Arquivos Descobertos"');
    check(true, 'three files discovered, the photo uploaded');
  });

  await step('"Arquivos Descobertos": every name inside its cell, in full in its title, every column in view', async () => {
    await page.getByTestId('monitoring-files').getByText('Arquivos Descobertos').waitFor();
    await shot('long-names-discovered');
    await noOverflow('[data-testid="monitoring-files"]', 'the table stays inside its box and the window');
    const outside = await cellsOutside('[data-testid="monitoring-files-table"]', [2, 3, 4, 5]);
    check(outside.length === 0, 'the size, status, date and open cells of every row are in view', JSON.stringify(outside));
    const titles = await page.getByTestId('monitoring-file-name').evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute('title')]));
    check(titles.length === 3 && titles.every(([text, title]) => text === title), 'each shown name carries its full name as its title', JSON.stringify(titles));
    check(titles.some(([text]) => text === PHOTO) && titles.some(([text]) => text === REFUSED), 'the long names are there in full');
  });

  await step('the other tables of the tab ("Arquivos Enviados", "Arquivos Ignorados") keep their columns too', async () => {
    for (const [card, mode] of [
      ['Enviados', 'uploaded'],
      ['Ignorados', 'ignored'],
    ]) {
      // A card whose count is still 0 (the counters are polled) does nothing when clicked.
      await waitFor(async () => Number((await page.getByTestId(`monitor-card-${card}`).getByTestId('monitor-card-count').textContent())?.trim()) > 0, `the "${card}" count`);
      await page.getByTestId(`monitor-card-${card}`).click();
      await waitFor(async () => (await page.getByTestId('monitoring-files').getAttribute('data-mode')) === mode && (await page.getByTestId('monitoring-file-row').count()) > 0, `the "${mode}" rows`);
      await noOverflow('[data-testid="monitoring-files"]', `"${mode}" stays inside its box`);
      const outside = await cellsOutside('[data-testid="monitoring-files-table"]', [2, 3, 4, 5]);
      check(outside.length === 0, `"${mode}": size, status and date in view`, JSON.stringify(outside));
    }
    await shot('long-names-ignored');
  });

  await step('"Notificações": the cards keep their text inside, and so do their details', async () => {
    await waitFor(
      async () => {
        const list = (await pageInvoke(page, 'get_notifications', { limit: 50, onlyUnread: false })).ok ?? [];
        const count = (type) => list.filter((n) => n.type === type).reduce((sum, n) => sum + (JSON.parse(n.data).count ?? 0), 0);
        return count('completed') === 1 && count('invalid') === 2;
      },
      'the completed and invalid batches',
      90_000,
      500,
    );
    await page.evaluate(() => {
      history.pushState({}, '', '/notifications');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    // The rows, not the toasts that may still show the same titles.
    await page.getByTestId('notification-row').filter({ hasText: 'arquivos inválidos para' }).first().waitFor();
    await page.getByTestId('notification-row').filter({ hasText: 'arquivo enviado para' }).first().waitFor();
    await shot('long-names-notifications');
    await noOverflow('[data-testid="notification-row"]', 'every card keeps its text inside');
    const invalid = page.getByTestId('notification-row').filter({ hasText: 'arquivos inválidos' }).first();
    check((await invalid.innerText()).includes(REFUSED), 'the card names the long refused file in full', await invalid.innerText());
    await invalid.click();
    await page.getByTestId('notification-details').waitFor();
    await shot('long-names-invalid-details');
    await noOverflow('[data-testid="notification-details"]', 'the details of the refused files stay inside the dialog');
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.getByTestId('notification-details').count()) === 0, 'the dialog closed');
    await page.getByTestId('notification-row').filter({ hasText: 'arquivo enviado' }).first().click();
    await page.getByTestId('notification-details').waitFor();
    await shot('long-names-completed-details');
    await noOverflow('[data-testid="notification-details"]', 'the details of the uploaded photo stay inside the dialog');
    await page.keyboard.press('Escape');
    // The grouped view draws the same cards, shorter.
    await page.getByTitle('Agrupar por álbum/evento').click();
    const group = page.getByTestId('notification-group').first();
    await group.click();
    await page.getByTestId('notification-row').first().waitFor();
    await noOverflow('[data-testid="notification-row"]', 'the grouped cards keep their text inside');
  });

  await step('the gallery and the log pages stay inside the window', async () => {
    await page.goto(`${origin}/upload/album/${targetId}`);
    await page.getByTestId('tab-upload').click();
    await page.getByTestId('media-item').first().waitFor({ timeout: 60_000 });
    check((await page.getByTestId('media-item').first().getAttribute('title')) === PHOTO, 'a gallery item carries its full name as its title');
    await noOverflow('[data-testid="media-gallery"]', 'the gallery stays inside the window');
    await page.getByRole('tab', { name: 'Logs' }).click();
    await page.getByTestId('album-logs-table').waitFor();
    await waitFor(async () => (await page.getByTestId('album-logs-table').innerText()).includes(PHOTO.slice(0, 40)), 'a log row naming the photo', 60_000);
    await shot('long-names-album-logs');
    await noOverflow('[data-testid="album-logs-table"]', 'the album logs stay inside the window');
    await page.goto(`${origin}/logs`);
    await page.getByTestId('logs-table').waitFor();
    await shot('long-names-logs');
    await noOverflow('[data-testid="logs-table"]', 'the logs page stays inside the window');
    equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, 'no page wider than the window');
  });
});
