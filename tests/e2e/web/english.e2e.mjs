// The whole page in English: the albums list, the album page's four tabs, the queue, monitorings,
// logs, settings and notifications show no Portuguese text of the screens, against the real
// program and reference service. Album names, folder paths and the business log's messages are
// data (the user's, or stored by the back end in Portuguese) and are left out of the scan.
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, equal, launchBrowser, pageInvoke, playwright, requireCommands, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-english');
const watched = path.join(dir, 'watched');
fs.mkdirSync(watched, { recursive: true });
const jpg = (name, fill) => {
  const head = Buffer.from([0xff, 0xd8, 0xff, 0xe0]);
  fs.writeFileSync(path.join(watched, name), Buffer.concat([head, Buffer.alloc(4092, fill)]));
};
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
const origin = new URL(app.address).origin;

const dialogs = [];
await browser.route(/\/ipc\/plugin%3Adialog%7C(open|confirm|ask)$/, (route) => {
  const open = route.request().url().endsWith('open');
  if (open) dialogs.push(JSON.parse(route.request().postData() || '{}'));
  route.fulfill({ status: 200, contentType: 'application/json', body: open ? 'null' : 'true' });
});
await browser.route(/\/ipc\/select_monitoring_folder$/, (route) =>
  route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: watched, requires_reauthorization: false }) }),
);

// Interface texts that exist only in Portuguese: the texts once left untranslated, and the
// common words of the screens. Matched as whole words, case as written.
const PORTUGUESE = [
  'Pasta local', 'Arquivos descobertos', 'Arquivos enviados', 'Funções', 'Iniciando', 'Ativo', 'Pausado', 'Parado', 'Publicado',
  'Erro ao limpar pendentes', 'Erro ao fazer upload', 'Buscar em mensagem', 'Buscar em message', 'Dispensar', 'Fotos', 'Vídeos',
  'Nível', 'Pasta automática', 'Monitoramento', 'Monitoramentos', 'Configurações', 'Configurar', 'Carregando', 'Nenhum', 'Nenhuma',
  'Fila', 'Limpar', 'Atualizar', 'Salvar', 'Pasta', 'Arquivo', 'Arquivos', 'Enviados', 'Erro', 'Buscar', 'Voltar', 'Todos', 'Todas',
  'Notificações', 'Página', 'Próxima', 'Anterior', 'Álbuns', 'Sair', 'Tamanho', 'Tentativas', 'Origem', 'Progresso', 'Pendentes',
  'Concluídos', 'Falhados', 'Selecionar', 'Iniciar', 'Pausar', 'Parar', 'Status do Álbum', 'Não configurado',
];
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// Case aside: headers are drawn in capitals by their style, and innerText gives them so.
const WORDS = new RegExp(`(?<![\\p{L}\\p{N}])(${PORTUGUESE.map(escape).join('|')})(?![\\p{L}\\p{N}])`, 'giu');
const asListed = (w) => PORTUGUESE.find((p) => p.toLowerCase() === w.toLowerCase()) ?? w;

// What the user can read: the visible text, and the placeholders, tooltips, labels and options
// of visible elements. Data the user typed or owns (album names, paths) is left out.
const visibleTexts = () =>
  page.evaluate((data) => {
    let text = document.body.innerText;
    for (const d of data) text = text.split(d).join(' ');
    const out = [text];
    for (const el of document.querySelectorAll('[placeholder], [title], [aria-label], option')) {
      const box = (el.tagName === 'OPTION' ? el.closest('select') : el)?.getBoundingClientRect();
      if (!box || box.width === 0 || box.height === 0) continue;
      for (const v of [el.getAttribute('placeholder'), el.getAttribute('aria-label'), el.tagName === 'OPTION' ? el.textContent : null]) if (v) out.push(v);
      const title = el.getAttribute('title');
      if (title && !data.some((d) => title.includes(d))) out.push(title);
    }
    return out;
  }, data);
const portugueseWords = async () => {
  const found = new Set();
  for (const text of await visibleTexts()) for (const m of text.matchAll(WORDS)) found.add(asListed(m[1]));
  return found;
};
// The back end writes the business log in Portuguese; its rows are shown as stored.
const storedLogTexts = async () => {
  const r = await pageInvoke(page, 'query_logs_paginated', { params: { page: 1, per_page: 500 } });
  const texts = new Set();
  for (const row of r.ok?.items ?? []) for (const v of Object.values(row)) if (typeof v === 'string' && v.length > 3) texts.add(v);
  return [...texts].sort((a, b) => b.length - a.length);
};
const scan = async (where) => {
  await page.waitForTimeout(600);
  data = [...(await storedLogTexts()), ...DATA];
  const found = await portugueseWords();
  equal([...found].sort(), [], `${where}: no Portuguese text`);
  if (found.size > 0 || process.env.ORVANE_E2E_SHOTS)
    await page.screenshot({ path: path.join(process.env.ORVANE_E2E_SHOTS || dir, `${where.replace(/[^\w]+/g, '-')}.png`), fullPage: true });
};
const go = async (to) => {
  await page.evaluate((p) => {
    window.history.pushState(null, '', p);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, to);
};

const ALBUM = 'Ensaio de Família';
// The demo's own names and the test's folder.
const DATA = [watched, ALBUM, 'Casamento Ana e Bruno', 'Formatura 2025', 'Corrida da Cidade', 'Copa Regional'];
let data = DATA;
const NEEDED = ['get_token', 'store_token', 'init_user_database', 'get_monitorings_states', 'start_monitor', 'query_uploads_paginated', 'get_notifications', 'query_logs_paginated'];

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  if (!(await requireCommands(page, NEEDED))) throw Object.assign(new Error('skip'), { skip: true });
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  await page.getByText('Casamento Ana e Bruno').waitFor();
  await step('in Portuguese the same scan finds the list\'s own texts', async () => {
    const found = await portugueseWords();
    check(found.has('Pasta local') && found.has('Funções'), 'the scan reads the page', JSON.stringify([...found]));
  });
  // Batches flush after 5 s, so the notification center has rows by the time it is looked at.
  await pageInvoke(page, 'set_notification_batch_window_secs', { batchWindowSecs: 5 });
  await page.getByTestId('language-switcher').click();
  await page.getByTestId('language-option-en').click();
  await page.getByText('Albums', { exact: true }).first().waitFor();

  await step('the albums list', async () => {
    await page.getByText(ALBUM, { exact: true }).first().waitFor();
    await scan('albums list');
  });

  let albumPath = '';
  await step('the album page: monitoring, manual upload, queue and logs tabs', async () => {
    await page.getByText(ALBUM, { exact: true }).first().click();
    await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the target page');
    albumPath = new URL(page.url()).pathname;
    await page.getByRole('button', { name: 'Select Folder' }).click();
    await page.getByTestId('monitored-folder').getByText(watched).waitFor();
    await page.getByRole('button', { name: 'Start Monitoring' }).click();
    await page.getByRole('button', { name: 'Pause', exact: true }).waitFor({ timeout: 60_000 });
    for (const [i, name] of ['a.jpg', 'b.jpg'].entries()) jpg(name, i + 1);
    await waitFor(async () => (await page.getByTestId('monitor-card-Enviados').getByTestId('monitor-card-count').textContent()) === '2', 'two uploads', 60_000);
    await scan('album page, monitoring tab');
    await page.getByRole('tab', { name: 'Manual Upload' }).click();
    await page.getByTestId('drop-zone').waitFor();
    await scan('album page, manual upload tab');
    dialogs.length = 0;
    await page.getByTestId('drop-zone').click();
    await waitFor(async () => dialogs.length > 0, 'the file dialog');
    equal((dialogs[0].options?.filters ?? dialogs[0].filters ?? []).map((f) => f.name), ['Photos', 'Videos'], 'the file dialog names its filters in English');
    await page.getByRole('tab', { name: 'Queue' }).click();
    await page.getByText('a.jpg').first().waitFor();
    await scan('album page, queue tab');
    await page.getByRole('tab', { name: 'Logs' }).click();
    await page.waitForTimeout(1500);
    await scan('album page, logs tab');
  });

  await step('the albums list with an active, a paused and a stopped monitoring', async () => {
    await go('/albums');
    const row = page.locator('tr', { hasText: ALBUM });
    await row.getByText('Active', { exact: true }).waitFor();
    await scan('albums list, active');
    await row.getByTitle('Pause', { exact: true }).click();
    await row.getByText('Paused', { exact: true }).waitFor();
    await scan('albums list, paused');
    await row.getByTitle('Stop', { exact: true }).click();
    await row.getByText('Stopped', { exact: true }).waitFor();
    await scan('albums list, stopped');
  });

  // The filter panels hold the search fields and the level options; they are opened first.
  for (const [route, what, ready, filters] of [
    ['/queues', 'queue page', 'queues-header', true],
    ['/monitorings', 'monitorings page', 'monitorings-table', false],
    ['/logs', 'log page', null, true],
    ['/settings', 'settings page', 'system-info', false],
    ['/notifications', 'notification center', 'notification-row', false],
  ]) {
    await step(`the ${what}`, async () => {
      await go(route);
      await waitFor(async () => new URL(page.url()).pathname === route, route);
      if (ready) await page.getByTestId(ready).first().waitFor();
      if (filters) {
        await page.getByRole('button', { name: 'Filters' }).first().click();
        await page.locator('input[placeholder]').first().waitFor();
      }
      await page.waitForTimeout(1500);
      await scan(what);
    });
  }

  await step('back on the album page, every tab once more after the monitoring stopped', async () => {
    await go(albumPath);
    await page.getByRole('tab', { name: 'Monitoring' }).waitFor();
    for (const tab of ['Monitoring', 'Manual Upload', 'Queue', 'Logs']) {
      await page.getByRole('tab', { name: tab }).click();
      await scan(`album page, ${tab} tab, stopped`);
    }
  });

});
