// The monitoring tab of the target page against the real program and reference service: the
// counters and the files table behind each of them, filters and paging, retrying the failures,
// the global-queue notice and the open-folder button. Headless mode has no native folder picker
// or opener, so the test answers them at the page's command address.
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, control, equal, launchBrowser, pageInvoke, playwright, recordCalls, requireCommands, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-monitoring-tab');
const jpgBytes = (fill, size = 4096) => Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(size - 4, fill)]);
const pngBytes = () => Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.alloc(1024, 7)]);
const folder = (name) => {
  const p = path.join(dir, name);
  fs.mkdirSync(p, { recursive: true });
  return p;
};

// The main album's folder: 5 JPGs, 2 PNGs, a hidden file (discovery passes dot-names by, as system
// files) and a refused file whose reason names it hidden ("oculto" in its name gives that status);
// a sixth JPG arrives while the service refuses every upload.
const mainDir = folder('principal');
for (let i = 1; i <= 5; i++) fs.writeFileSync(path.join(mainDir, `foto${i}.jpg`), jpgBytes(i));
fs.writeFileSync(path.join(mainDir, 'arte1.png'), pngBytes());
fs.writeFileSync(path.join(mainDir, 'arte2.png'), pngBytes());
fs.writeFileSync(path.join(mainDir, '.escondido.jpg'), jpgBytes(9));
fs.writeFileSync(path.join(mainDir, 'rascunho-oculto.txt'), 'rascunho');
// A second album's folder: 120 files none of which uploads (100 texts, 20 PNGs).
const manyDir = folder('muitos');
for (let i = 1; i <= 100; i++) fs.writeFileSync(path.join(manyDir, `doc_${String(i).padStart(3, '0')}.txt`), `texto ${i}`);
for (let i = 1; i <= 20; i++) fs.writeFileSync(path.join(manyDir, `img_${String(i).padStart(2, '0')}.png`), pngBytes());
// Manual uploads of a third album, ahead in the global queue.
const queueDir = folder('fila');
const queued = [];
for (let i = 1; i <= 200; i++) {
  const p = path.join(queueDir, `fila_${String(i).padStart(3, '0')}.jpg`);
  fs.writeFileSync(p, jpgBytes(i % 250, 2048));
  queued.push(p);
}

const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
const shots = process.env.ORVANE_SHOTS_DIR;

const calls = [];
recordCalls(calls, page);
let pickerAnswer = null;
await browser.route(/\/ipc\/select_monitoring_folder$/, (route) =>
  route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: pickerAnswer, requires_reauthorization: false }) }),
);
const opened = [];
await browser.route(/\/ipc\/plugin%3Aopener%7Copen_path$/, (route) => {
  opened.push(JSON.parse(route.request().postData() || '{}').path);
  return route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
});

const toast = (text) => page.locator('[data-sonner-toast]', { hasText: text }).first();
const count = async (label) => (await page.getByTestId(`monitor-card-${label}`).getByTestId('monitor-card-count').textContent())?.trim();
const table = () => page.getByTestId('monitoring-files');
const rows = async () => {
  const out = [];
  for (const r of await page.getByTestId('monitoring-file-row').all()) {
    out.push([(await r.getByTestId('monitoring-file-name').textContent())?.trim(), (await r.getByTestId('monitoring-file-status').textContent())?.trim()]);
  }
  return out.sort((a, b) => a[0].localeCompare(b[0]));
};
const tableOf = async (mode) => {
  await waitFor(async () => (await table().getAttribute('data-mode')) === mode, `the table of "${mode}"`);
  await waitFor(async () => (await page.getByTestId('monitoring-files').locator('[data-testid="monitoring-file-row"], [data-testid="monitoring-files-empty"]').count()) > 0, 'rows or the empty text');
};
const stats = async (id) => (await pageInvoke(page, 'get_monitor_stats', { targetId: id })).ok ?? {};
const openAlbum = async (title) => {
  await page.goto(new URL(app.address).origin + '/albums');
  await page.getByText(title, { exact: true }).first().click();
  await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the target page');
  return new URL(page.url()).pathname.split('/').pop();
};
const linkAndStart = async (title, folderPath) => {
  const id = await openAlbum(title);
  pickerAnswer = folderPath;
  await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
  await page.getByTestId('monitored-folder').getByText(folderPath).waitFor();
  await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
  await page.getByText('Monitoramento ativo', { exact: true }).waitFor({ timeout: 60_000 });
  return id;
};
const shot = async (name) => {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
};

const NEEDED = ['get_monitorings_states', 'start_monitor', 'get_monitor_stats', 'query_monitoring_files_paginated', 'retry_failed_uploads', 'get_other_active_uploads_stats', 'add_manual_upload_items_batch'];

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  if (!(await requireCommands(page, NEEDED))) throw Object.assign(new Error('skip'), { skip: true });
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);

  let mainId = '';
  await step('a linked folder is discovered and uploads; a JPG copied while the service refuses uploads fails', async () => {
    mainId = await linkAndStart('Casamento Ana e Bruno', mainDir);
    await waitFor(async () => (await stats(mainId)).files_uploaded === 5, 'five uploaded', 90_000);
    // Every PUT refused from now on; the automatic requeues of the failure end after their last attempt.
    await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', status: 500, times: 0 });
    fs.writeFileSync(path.join(mainDir, 'quebrada.jpg'), jpgBytes(11));
    let settled = 0;
    await waitFor(async () => {
      const s = await stats(mainId);
      settled = s.files_failed === 1 && s.files_enqueued + s.files_sending + s.files_preparing === 0 ? settled + 1 : 0;
      return settled >= 10;
    }, 'one failure that stays failed', 120_000, 300);
    await waitFor(async () => (await count('Enviados')) === '5' && (await count('Falhados')) === '1', 'the cards at 5 and 1', 90_000);
    equal(await count('Descobertos'), '9', '"Descobertos" counts every file recorded');
    equal(await count('Ignorados'), '3', '"Ignorados" counts the PNGs and the text');
    equal(await count('Fila / Enviando'), '0', 'nothing queued');
    await shot('monitoring-discovered');
  });

  await step('each card opens the table of its files, with the reason of every ignored one', async () => {
    await tableOf('discovered');
    equal((await rows()).length, 9, 'nine discovered rows');
    await page.getByTestId('monitor-card-Ignorados').click();
    await tableOf('ignored');
    await table().getByText('Arquivos Ignorados').waitFor();
    equal(
      await rows(),
      [['arte1.png', 'Extensão inválida'], ['arte2.png', 'Extensão inválida'], ['rascunho-oculto.txt', 'Arquivo oculto']],
      'the ignored files and why',
    );
    check((await page.getByTestId('monitor-card-Ignorados').getAttribute('data-active')) === 'true', 'the ignored card is highlighted');
    await shot('monitoring-ignored');
    await page.getByTestId('monitor-card-Enviados').click();
    await tableOf('uploaded');
    await table().getByText('Arquivos Enviados').waitFor();
    equal(await rows(), [1, 2, 3, 4, 5].map((i) => [`foto${i}.jpg`, 'Enviado']), 'the uploaded files');
    await page.getByTestId('queue-tab-hint').getByText('Fila').waitFor();
    // Keyboard: Enter on the focused card.
    await page.getByTestId('monitor-card-Falhados').focus();
    await page.keyboard.press('Enter');
    await tableOf('failed');
    await table().getByText('Arquivos com Falha').waitFor();
    equal(await rows(), [['quebrada.jpg', 'Falhou']], 'the failed file');
    // A card with count 0 does nothing.
    await page.getByTestId('monitor-card-Fila / Enviando').click();
    await page.waitForTimeout(300);
    equal(await table().getAttribute('data-mode'), 'failed', 'the empty "Fila / Enviando" card keeps the table');
    await shot('monitoring-failed');
  });

  await step('"Abrir no …" opens the monitored folder', async () => {
    await page.getByTestId('open-monitored-folder').click();
    await toast('Pasta aberta!').waitFor();
    equal(opened, [mainDir], 'the opener got the folder');
    equal(await page.getByTestId('open-monitored-folder').getAttribute('title'), 'Abrir no gerenciador de arquivos', 'the file manager named for Linux');
  });

  await step('"Retentar todas" re-queues the failed file and it uploads', async () => {
    await control(svc, 'DELETE', 'faults');
    calls.length = 0;
    await page.getByRole('button', { name: 'Retentar todas' }).click();
    await toast('1 falha(s) reenfileirada(s) no final da fila').waitFor();
    equal(calls.find((c) => c.name === 'retry_failed_uploads')?.body, { params: { target_id: mainId, monitoring_only: true } }, 'the retry arguments');
    await waitFor(async () => (await table().getAttribute('data-mode')) === 'active', 'the table switched to "active"');
    await waitFor(async () => (await count('Enviados')) === '6' && (await count('Falhados')) === '0', 'six uploaded, none failed', 60_000);
    check(true, 'the retried file uploaded');
    equal(await page.getByRole('button', { name: 'Retentar todas' }).count(), 0, 'no retry button without failures');
  });

  let manyId = '';
  let otherId = '';
  await step('filters, search and paging over 120 discovered files', async () => {
    manyId = await linkAndStart('Formatura 2025', manyDir);
    await waitFor(async () => (await count('Descobertos')) === '120', '120 discovered', 60_000);
    await tableOf('discovered');
    await page.getByTestId('monitoring-files-count').getByText('120 arquivos').waitFor();
    equal((await rows()).length, 50, 'fifty rows on the first page');
    await page.getByText('Mostrando 1 a 50 de 120 resultados').waitFor();
    await page.getByRole('button', { name: '3', exact: true }).click();
    await page.getByText('Mostrando 101 a 120 de 120 resultados').waitFor();
    equal((await rows()).length, 20, 'twenty rows on the last page');
    // A filter goes back to page 1.
    await page.getByTestId('monitoring-files-status').selectOption('valid');
    await page.getByTestId('monitoring-files-empty').getByText('Nenhum arquivo descoberto').waitFor();
    await page.getByTestId('monitoring-files-status').selectOption('invalid_extension');
    await page.getByTestId('monitoring-files-count').getByText('120 arquivos').waitFor();
    await page.getByText('Mostrando 1 a 50 de 120 resultados').waitFor();
    check((await rows()).every(([, st]) => st === 'Extensão inválida'), 'every row gives its reason');
    await page.getByTestId('monitoring-files-type').selectOption('video');
    await page.getByTestId('monitoring-files-empty').getByText('Nenhum arquivo descoberto').waitFor();
    await page.getByRole('button', { name: 'Limpar' }).click();
    await page.getByTestId('monitoring-files-count').getByText('120 arquivos').waitFor();
    await page.getByPlaceholder('Buscar arquivo...').fill('doc_01');
    await page.getByTestId('monitoring-files-count').getByText('10 arquivos').waitFor();
    equal((await rows()).map((r) => r[0]), ['doc_010.txt', 'doc_011.txt', 'doc_012.txt', 'doc_013.txt', 'doc_014.txt', 'doc_015.txt', 'doc_016.txt', 'doc_017.txt', 'doc_018.txt', 'doc_019.txt'], 'the search matches');
    await page.getByPlaceholder('Buscar arquivo...').fill('img_');
    await page.getByTestId('monitoring-files-count').getByText('20 arquivos').waitFor();
    await page.getByPlaceholder('Buscar arquivo...').fill('');
    await page.getByTestId('monitoring-files-count').getByText('120 arquivos').waitFor();
    await page.getByTestId('monitoring-files-per-page').selectOption('24');
    await page.getByText('Mostrando 1 a 24 de 120 resultados').waitFor();
    // Sorted by name, ascending: the first row is doc_001.
    await page.getByRole('button', { name: 'Arquivo', exact: true }).click();
    await waitFor(async () => (await rows()).length === 24 && (await page.getByTestId('monitoring-file-name').first().textContent()) === 'doc_001.txt', 'sorted by name');
    check(true, 'sorting by name');
    await shot('monitoring-many');
  });

  await step('with 200 uploads of another album ahead, the global-queue notice shows and goes when they finish', async () => {
    // Held PUTs keep the other album's uploads in the queue until released.
    await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', hold: 'fila', times: 0 });
    otherId = await openAlbum('Ensaio de Família');
    const added = await pageInvoke(page, 'add_manual_upload_items_batch', { paths: queued, targetId: otherId, folderId: null, folderName: null });
    equal(added.ok, 200, '200 uploads queued for the other album');
    await page.goto(new URL(app.address).origin + `/upload/album/${manyId}`);
    const notice = page.getByTestId('global-queue-notice');
    await notice.waitFor();
    await notice.getByText('Outros uploads ainda estão na fila global').waitFor();
    check(/há \d+ item\(ns\) de outros álbuns\/eventos na fila global\./.test(await notice.innerText()), 'the others’ count', await notice.innerText());
    await shot('monitoring-global-queue');
    await control(svc, 'POST', 'release', { hold: 'fila' });
    await control(svc, 'DELETE', 'faults');
    await notice.waitFor({ state: 'detached', timeout: 120_000 });
    const left = (await pageInvoke(page, 'get_other_active_uploads_stats', { targetId: manyId })).ok;
    equal(left, { pending: 0, uploading: 0 }, 'the other album’s uploads are done');
  });

  await step('"Abrir Fila Global" leads to the queue page with the active statuses', async () => {
    // Back to a state with the notice: one more held upload of the other album.
    await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', hold: 'fila2', times: 0 });
    const extra = path.join(queueDir, 'mais.jpg');
    fs.writeFileSync(extra, jpgBytes(77));
    await pageInvoke(page, 'add_manual_upload_items_batch', { paths: [extra], targetId: otherId, folderId: null, folderName: null });
    const notice = page.getByTestId('global-queue-notice');
    await notice.waitFor();
    await notice.getByRole('button', { name: 'Abrir Fila Global' }).click();
    await waitFor(async () => new URL(page.url()).pathname === '/queues', 'the queue page');
    equal(new URL(page.url()).searchParams.get('status'), 'preparing,pending,uploading,retrying', 'the status filter');
    await control(svc, 'POST', 'release', { hold: 'fila2' });
    await control(svc, 'DELETE', 'faults');
  });

  await step('the recent events list draws its rows through the virtual list', async () => {
    await page.goto(new URL(app.address).origin + `/upload/album/${mainId}`);
    const list = page.getByTestId('monitor-events');
    await list.waitFor({ timeout: 30_000 }).catch(() => undefined);
    if ((await list.count()) === 0) {
      // Events live in this page's memory; a start made now gives some.
      await page.getByRole('button', { name: 'Pausar' }).click();
      await page.getByRole('button', { name: 'Continuar' }).click();
      await list.waitFor();
    }
    await list.getByText('Logs Recentes').waitFor();
    const drawn = await list.getByTestId('monitor-event').count();
    check(drawn > 0 && drawn <= 100, 'events drawn', String(drawn));
    const box = await list.getByTestId('virtualized-list').boundingBox();
    check(box && box.height <= 400, 'the list box is at most 400 px high', JSON.stringify(box));
    await shot('monitoring-events');
  });

});
