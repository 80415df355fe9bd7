// Notices whose texts wrap, at 1,366 px: 240-character file names beside ordinary names of several
// words, in an album whose name is long. In the notification centre's cards (list and grouped)
// and in the details dialog the lines break between words; only a run that cannot fit its line
// (a long file name) breaks inside, and it stays inside its card.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, launchBrowser, pageInvoke, playwright, requireCommands, runSuite, sandbox, shortNoticeWindow, signIn, startProgram, startService, step, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-notice-words');
const watched = path.join(dir, 'cartao');
fs.mkdirSync(watched, { recursive: true });
// Camera apps and exports make such names: no blank to break at.
const longName = (stem, ext) => {
  let name = stem;
  for (let i = 0; name.length < 240 - ext.length - 1; i++) name += `${String(i).padStart(3, '0')}_`;
  return `${name.slice(0, 240 - ext.length - 1)}.${ext}`;
};
const PHOTO = longName('IMG_20250614_153045_Casamento_cerimonia_igreja_matriz_', 'jpg');
const REFUSED = longName('Casamento_convidados_lista_completa_mesa_', 'png');
const PHOTOS = [PHOTO, 'convidados na entrada da igreja matriz.jpg'];
const REFUSALS = [REFUSED, 'lista de convidados da cerimônia.txt', 'notas sobre os convidados.txt'];
const DEMO_ALBUM = 'Casamento Ana e Bruno';
const ALBUM = 'Casamento de Ana Beatriz Figueiredo e Bruno Henrique Albuquerque na Igreja Matriz de Nossa Senhora da Conceição, com recepção no Salão Nobre';
const WIDTH = 1366;

// The demo album under a long name: the service seeds it, then its title is changed while the
// service is stopped.
let svc = await startService(bins.service, dir);
await svc.stop();
execFileSync('sqlite3', [path.join(dir, 'service', 'service.db'), `UPDATE targets SET title = '${ALBUM}' WHERE title = '${DEMO_ALBUM}'`]);
svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
await page.setViewportSize({ width: WIDTH, height: 900 });
await browser.route(/\/ipc\/select_monitoring_folder$/, (route) =>
  route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: watched, requires_reauthorization: false }) }),
);
// Screenshots to look at, only when asked for.
const shots = process.env.ORVANE_SHOTS_DIR;
const shot = async (name) => {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`) });
};

// Words split across lines under `selector`, measured by the browser: every run of non-blanks of
// every text is measured with a range; one whose pieces lie on several lines but whose whole
// width fits the line of its block was split where it need not be.
const splitWords = (selector) =>
  page.evaluate((sel) => {
    const out = [];
    const roots = [...document.querySelectorAll(sel)];
    if (roots.length === 0) return [`nothing matches ${sel}`];
    for (const root of roots) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        let block = node.parentElement;
        while (block && getComputedStyle(block).display === 'inline') block = block.parentElement;
        const style = getComputedStyle(block);
        const line = block.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        for (const m of node.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const rects = [...range.getClientRects()].filter((r) => r.width > 0);
          const lines = new Set(rects.map((r) => Math.round(r.top)));
          const width = rects.reduce((sum, r) => sum + r.width, 0);
          if (lines.size > 1 && width <= line + 0.5) out.push(`"${m[0].slice(0, 40)}" (${Math.round(width)} px) split over ${lines.size} lines of ${Math.round(line)} px`);
        }
      }
    }
    return [...new Set(out)].slice(0, 8);
  }, selector);

// The boxes of each occurrence of `name` under each `selector` root that pass the root's box.
const nameOutside = (selector, name) =>
  page.evaluate(
    ([sel, text]) => {
      const out = [];
      let seen = 0;
      for (const root of document.querySelectorAll(sel)) {
        const box = root.getBoundingClientRect();
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const at = node.data.indexOf(text);
          if (at < 0) continue;
          seen++;
          const range = document.createRange();
          range.setStart(node, at);
          range.setEnd(node, at + text.length);
          for (const r of range.getClientRects())
            if (r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1)
              out.push(`a piece at ${Math.round(r.left)}..${Math.round(r.right)} x ${Math.round(r.top)}..${Math.round(r.bottom)} outside ${Math.round(box.left)}..${Math.round(box.right)} x ${Math.round(box.top)}..${Math.round(box.bottom)}`);
        }
      }
      if (seen === 0) out.push(`the name is not under ${sel}`);
      return out.slice(0, 4);
    },
    [selector, name],
  );

const wordsWhole = async (selector, what) => {
  const found = await splitWords(selector);
  check(found.length === 0, what, JSON.stringify(found));
};

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  const needed = ['start_monitor', 'get_notifications', 'set_notification_batch_window_secs'];
  if (!(await requireCommands(page, needed))) throw Object.assign(new Error('skip'), { skip: true });
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  await shortNoticeWindow(page);

  await step('the photos and refused files of the monitored folder give their notices', async () => {
    await page.getByText(ALBUM, { exact: true }).first().click();
    await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the target page');
    await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
    await page.getByTestId('monitored-folder').getByText(watched).waitFor();
    await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
    await page.getByText('Monitoramento ativo', { exact: true }).waitFor({ timeout: 60_000 });
    PHOTOS.forEach((name, i) => fs.writeFileSync(path.join(watched, name), Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(8188, i + 1)])));
    REFUSALS.forEach((name) => fs.writeFileSync(path.join(watched, name), 'lista de convidados'));
    await waitFor(
      async () => {
        const list = (await pageInvoke(page, 'get_notifications', { limit: 50, onlyUnread: false })).ok ?? [];
        const count = (type) => list.filter((n) => n.type === type).reduce((sum, n) => sum + (JSON.parse(n.data).count ?? 0), 0);
        return count('completed') === PHOTOS.length && count('invalid') === REFUSALS.length;
      },
      'the completed and invalid batches',
      90_000,
      500,
    );
    check(true, 'the photos uploaded and the refused files noted');
  });

  const rows = page.getByTestId('notification-row');
  await step('the centre\'s cards: lines break between words, the long names inside their cards', async () => {
    await page.evaluate(() => {
      history.pushState({}, '', '/notifications');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await rows.filter({ hasText: REFUSED }).first().waitFor();
    await rows.filter({ hasText: PHOTO }).first().waitFor();
    // The batches' toasts gone, so that the picture shows the cards alone.
    await waitFor(async () => (await page.locator('[data-sonner-toast]').count()) === 0, 'the toasts gone');
    await page.mouse.move(0, 0);
    await shot('notice-card');
    await wordsWhole('[data-testid="notification-row"]', 'no word of a card split across lines');
    for (const name of [PHOTO, REFUSED]) {
      const outside = await nameOutside('[data-testid="notification-row"]', name);
      check(outside.length === 0, `the 240-character ${path.extname(name)} name inside its card`, JSON.stringify(outside));
    }
  });

  await step('the details of the uploaded photos: the message wraps between words', async () => {
    await rows.filter({ hasText: PHOTO }).filter({ hasText: 'enviado' }).first().click();
    const dialog = page.getByTestId('notification-details');
    await dialog.waitFor();
    await dialog.getByText(`Álbum/Evento: ${ALBUM}`).waitFor();
    await shot('notice-popup');
    await wordsWhole('[data-testid="notification-details"]', 'no word of the dialog split across lines');
    const outside = await nameOutside('[data-testid="notification-details"] p', PHOTO);
    check(outside.length === 0, 'the 240-character name inside the dialog', JSON.stringify(outside));
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.getByTestId('notification-details').count()) === 0, 'the dialog closed');
  });

  await step('the details of the refused files: the long album name wraps between words', async () => {
    await rows.filter({ hasText: REFUSED }).first().click();
    const dialog = page.getByTestId('notification-details');
    await dialog.getByText('Arquivos com Extensão Inválida').waitFor();
    await dialog.getByText(/arquivo\(s\) com extensão não suportada/).waitFor();
    await wordsWhole('[data-testid="notification-details"]', 'no word of the refused files\' dialog split across lines');
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.getByTestId('notification-details').count()) === 0, 'the dialog closed');
  });

  await step('the grouped view\'s shorter cards keep their words whole too', async () => {
    await page.getByTitle('Agrupar por álbum/evento').click();
    await page.getByTestId('notification-group').first().click();
    await rows.filter({ hasText: REFUSED }).first().waitFor();
    await wordsWhole('[data-testid="notification-row"], [data-testid="notification-group"]', 'no word of a grouped card split across lines');
    const outside = await nameOutside('[data-testid="notification-row"]', REFUSED);
    check(outside.length === 0, 'the long name inside its grouped card', JSON.stringify(outside));
  });
});
