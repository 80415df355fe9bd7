// Without its window the program has no native dialog, and the browser may run on another machine:
// the page's own chooser browses the program's machine through the back end. Against the real
// program (headless, nothing answered at the page's command address) and reference service: a
// folder linked through the chooser uploads its photos, three JPGs picked through it for a manual
// upload go up, refused paths say why (the folder shown stays choosable, a missing one empties the
// listing), folders the program may not read are marked as listed, files of the browser's own
// machine are turned away wherever they are dropped without the page being left, the page's own
// dialog asks the confirmations the native one would, and in English the back end's title is.
import fs from 'node:fs';
import path from 'node:path';
import {
  binaries,
  check,
  chooseLanguage,
  dropZoneReady,
  equal,
  launchBrowser,
  pageInvoke,
  playwright,
  recordCalls,
  requireCommands,
  runSuite,
  sandbox,
  signIn,
  startProgram,
  startService,
  step,
  waitFor,
} from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-chooser');
const home = fs.realpathSync(env.HOME);
const jpgBytes = (fill) => Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(4092, fill)]);
const put = (rel, bytes) => {
  const p = path.join(home, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, bytes);
  return p;
};
const eventFolder = path.join(home, 'Fotos do Evento');
for (let i = 1; i <= 4; i++) put(`Fotos do Evento/evento_${i}.jpg`, jpgBytes(i));
const manual = [1, 2, 3].map((i) => put(`Manual/manual_${i}.jpg`, jpgBytes(40 + i)));
put('Manual/arte.png', Buffer.from([0x89, 0x50, 0x4e, 0x47]));
put('Manual/.rascunho.jpg', jpgBytes(9));
const notes = put('notas.txt', 'notas');
fs.mkdirSync(path.join(home, '.escondida'), { recursive: true });
const browserJpg = path.join(dir, 'do-navegador.jpg');
fs.writeFileSync(browserJpg, jpgBytes(77));
const browserPng = path.join(dir, 'do-navegador.png');
fs.writeFileSync(browserPng, Buffer.from([0x89, 0x50, 0x4e, 0x47]));
// Folders the program (which runs as this test's user) may not list: one by its bits, which root
// passes, and a process's "map_files", which refuses even root when read unless root may inspect
// that process. Each is kept only where it really is unreadable here.
const canList = (p) => {
  try {
    fs.readdirSync(p);
    return true;
  } catch {
    return false;
  }
};
const locked = path.join(home, 'Trancada');
fs.mkdirSync(locked, { mode: 0o000 });
const unreadable = [
  { folder: home, name: 'Trancada', path: locked },
  { folder: '/proc/1', name: 'map_files', path: '/proc/1/map_files' },
].filter((u) => fs.existsSync(u.path) && !canList(u.path));

const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
const shots = process.env.ORVANE_SHOTS_DIR;
const calls = [];
recordCalls(calls, page);

const chooser = () => page.getByTestId('server-chooser');
const entryNames = async () => chooser().getByTestId('server-chooser-entry').evaluateAll((els) => els.map((e) => e.dataset.name));
// Its one text field, whatever the page's language.
const pathField = () => chooser().getByRole('textbox');
const typePath = async (p) => {
  await pathField().fill(p);
  await pathField().press('Enter');
};
const shownPath = (p) => waitFor(async () => (await pathField().inputValue()) === p, `the chooser at ${p}`);
const alertText = () => chooser().getByRole('alert').innerText();
const toast = (text) => page.locator('[data-sonner-toast]', { hasText: text }).first();
const openAlbum = async (title) => {
  await page.goto(new URL(app.address).origin + '/albums');
  await page.getByText(title, { exact: true }).first().click();
  await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the target page');
  return new URL(page.url()).pathname.split('/').pop();
};
const done = async (targetId) =>
  (await pageInvoke(page, 'query_uploads_paginated', { params: { page: 1, per_page: 50, target_id: targetId, status: 'done' } })).ok ?? { items: [], total: 0 };
const shot = async (name) => {
  if (!shots) return;
  // The toasts of a step before would cover the chooser's buttons.
  await waitFor(async () => (await page.locator('[data-sonner-toast]').count()) === 0, 'no toast over the picture', 15_000).catch(() => undefined);
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
};
const shownToasts = () => page.locator('[data-sonner-toast]').evaluateAll((els) => els.map((e) => e.querySelector('[data-title]')?.textContent ?? e.textContent));
const chooseButton = (label = 'Selecionar esta pasta') => chooser().getByRole('button', { name: label, exact: true });
const entryUsable = (name) => chooser().locator(`[data-name="${name}"]`).isEnabled();
// A real drag of files of this machine from outside the browser, let go at the middle of `target`
// (or at a point): what the browser does with it unless the page takes the drop.
const dragFiles = async (files, target) => {
  const box = typeof target === 'string' ? await page.locator(target).boundingBox() : null;
  const at = box ? { x: box.x + box.width / 2, y: box.y + box.height / 2 } : target;
  const cdp = await page.context().newCDPSession(page);
  const data = { items: [], files, dragOperationsMask: 1 };
  try {
    for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
  } finally {
    await cdp.detach().catch(() => undefined);
  }
};

const NEEDED = ['select_monitoring_folder', 'start_monitor', 'add_manual_upload_items_batch', 'query_uploads_paginated', 'plugin:dialog|browse'];

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  if (!(await requireCommands(page, NEEDED))) throw Object.assign(new Error('skip'), { skip: true });
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  calls.length = 0;
  equal(await page.evaluate(() => fetch('/config.json').then((r) => r.json()).then((c) => c.transport)), 'loopback', 'the back end says the page is served headless');

  let eventAlbum = '';
  await step('"Selecionar Pasta" opens the page chooser at the home folder; the folder chosen there is linked and its photos upload', async () => {
    eventAlbum = await openAlbum('Ensaio de Família');
    await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
    await chooser().waitFor();
    await chooser().getByText('Selecionar pasta para monitoramento').waitFor();
    await shownPath(home);
    await waitFor(async () => (await entryNames()).includes('Fotos do Evento'), 'the home folder listed');
    const names = await entryNames();
    check(!names.includes('.escondida'), 'hidden entries are hidden', JSON.stringify(names));
    await chooser().getByText('Mostrar itens ocultos').click();
    await waitFor(async () => (await entryNames()).includes('.escondida'), 'hidden entries on request');
    await chooser().getByText('Mostrar itens ocultos').click();
    await waitFor(async () => !(await entryNames()).includes('.escondida'), 'hidden entries hidden again');
    await chooser().locator('[data-name="Fotos do Evento"]').click();
    await shownPath(eventFolder);
    await waitFor(async () => (await entryNames()).length === 4, 'the four photos listed');
    await shot('chooser-folder');
    await chooser().getByRole('button', { name: 'Selecionar esta pasta' }).click();
    await toast(`Pasta configurada: ${eventFolder}`).waitFor();
    await page.getByTestId('monitored-folder').getByText(eventFolder).waitFor();
    equal(calls.filter((c) => c.name === 'select_monitoring_folder').length, 1, 'one select_monitoring_folder');
    await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
    await page.getByText('Monitoramento ativo', { exact: true }).waitFor({ timeout: 60_000 });
    await waitFor(async () => (await done(eventAlbum)).total === 4, 'the four photos uploaded', 90_000, 500);
    equal((await done(eventAlbum)).items.map((r) => r.file_name).sort(), ['evento_1.jpg', 'evento_2.jpg', 'evento_3.jpg', 'evento_4.jpg'], 'the folder\'s photos are done');
  });

  await step('paths that are no readable folder in reach are refused with a clear text; cancelling changes nothing', async () => {
    await page.getByRole('button', { name: 'Alterar Pasta' }).click();
    await chooser().waitFor();
    await shownPath(home);
    await typePath(notes);
    await waitFor(async () => (await alertText()) === `Este caminho não é uma pasta: ${notes}`, 'the refusal of a file');
    check(await chooseButton().isEnabled(), 'after the refusal the folder shown can still be chosen');
    check((await entryNames()).includes('Fotos do Evento'), 'the folder shown stays listed', JSON.stringify(await entryNames()));
    await chooser().getByText(`Pasta: ${path.basename(home)}`).waitFor();
    await typePath(path.join(home, 'nada aqui'));
    await waitFor(async () => (await alertText()) === `Pasta não encontrada neste computador: ${path.join(home, 'nada aqui')}`, 'the refusal of a missing folder');
    equal(await entryNames(), [], 'a path that does not exist clears the listing');
    check(await chooseButton().isDisabled(), 'with nothing shown nothing can be chosen');
    await shot('chooser-not-found');
    // The scopes reach absolute paths only.
    await typePath('Fotos do Evento');
    await waitFor(async () => (await alertText()) === 'Digite o caminho completo da pasta, começando por /: Fotos do Evento', 'the refusal of a path out of reach');
    await typePath('~/Manual');
    await shownPath(path.join(home, 'Manual'));
    equal(await chooser().getByRole('alert').count(), 0, 'the refusal is gone once a folder is shown');
    await chooser().getByRole('button', { name: 'Cancelar' }).click();
    await chooser().waitFor({ state: 'detached' });
    await page.waitForTimeout(500);
    equal(await page.getByTestId('monitored-folder').innerText(), eventFolder, 'the linked folder stays');
    equal(await toast('Erro ao selecionar pasta').count(), 0, 'no error toast');
  });

  await step('manual upload: three JPGs picked together through the chooser go up', async () => {
    const album = await openAlbum('Casamento Ana e Bruno');
    await page.getByTestId('tab-upload').click();
    await dropZoneReady(page);
    await page.getByTestId('drop-zone').click();
    await chooser().getByText('Selecionar arquivos para upload').waitFor();
    await shownPath(home);
    await typePath(path.join(home, 'Manual'));
    await shownPath(path.join(home, 'Manual'));
    await waitFor(async () => (await entryNames()).length > 0, 'the folder listed');
    equal(await entryNames(), ['manual_1.jpg', 'manual_2.jpg', 'manual_3.jpg'], 'only accepted, visible files are listed');
    for (const name of ['manual_1.jpg', 'manual_2.jpg', 'manual_3.jpg']) await chooser().locator(`[data-name="${name}"]`).click();
    await chooser().getByText('3 arquivo(s) selecionado(s)').waitFor();
    await shot('chooser-files');
    await chooser().getByRole('button', { name: 'Selecionar', exact: true }).click();
    await toast('3 arquivo(s) adicionado(s) à fila').waitFor();
    equal(calls.find((c) => c.name === 'add_manual_upload_items_batch')?.body.paths, manual, 'the three paths of the program machine');
    await waitFor(async () => (await done(album)).total === 3, 'the three JPGs uploaded', 90_000, 500);
    equal((await done(album)).items.map((r) => r.file_name).sort(), ['manual_1.jpg', 'manual_2.jpg', 'manual_3.jpg'], 'all three done');
  });

  await step('"Limpar Tudo" asks in the page\'s own dialog: declined, the queue stays; confirmed, it is cleared', async () => {
    const clearAll = page.getByTestId('queue-actions').getByRole('button', { name: /^Limpar Tudo \(\d+\)$/ });
    await clearAll.waitFor();
    const label = await clearAll.innerText();
    const deletes = () => calls.filter((c) => c.name === 'delete_queue_item').length;
    await clearAll.click();
    const dialog = page.getByTestId('page-message-dialog');
    await dialog.waitFor();
    equal(await dialog.getAttribute('data-kind'), 'warning', 'the warning kind the page asked for');
    await dialog.getByText('Limpar Fila', { exact: true }).waitFor();
    await dialog.getByText('Esta ação irá remover TODOS os itens da fila deste destino. Uploads em andamento serão PARADOS. Deseja continuar?').waitFor();
    equal(calls.filter((c) => c.name === 'plugin:dialog|confirm').at(-1)?.body.okLabel, 'Sim, Limpar Tudo', 'the question went to the back end');
    await shot('message-dialog');
    await dialog.getByRole('button', { name: 'Cancelar' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.waitForTimeout(500);
    equal(await clearAll.innerText(), label, 'declined: the queue stays');
    equal(deletes(), 0, 'declined: nothing deleted');
    equal(await toast('Fila parada e limpa com sucesso').count(), 0, 'declined: no success toast');

    await clearAll.click();
    await dialog.getByRole('button', { name: 'Sim, Limpar Tudo' }).click();
    await toast('Fila parada e limpa com sucesso').waitFor();
    await page.getByTestId('queue-actions').waitFor({ state: 'detached' });
    check(deletes() > 0, 'confirmed: the queue items are deleted', String(deletes()));
    equal(
      calls.filter((c) => c.name === 'plugin:event|emit' && c.body.event === 'shell:message-answer').map((c) => c.body.payload.yes),
      [false, true],
      'one answer per question',
    );
  });

  await step('files of the browser\'s own machine, picked or dropped, are turned away with the way to choose them', async () => {
    await openAlbum('Formatura 2025');
    await page.getByTestId('tab-upload').click();
    await dropZoneReady(page);
    const text = 'Arquivos do navegador não podem ser enviados aqui. Clique na área de upload para escolher os arquivos com o seletor do programa.';
    const before = calls.filter((c) => c.name === 'add_manual_upload_items_batch').length;
    await page.locator('#file-input').setInputFiles(browserJpg);
    await toast(text).waitFor();
    await page.getByText(text).first().waitFor();
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array([0xff, 0xd8, 0xff])], 'arrastada.jpg', { type: 'image/jpeg' }));
      document.querySelector('[data-testid="drop-zone"]').dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    });
    await waitFor(async () => (await page.locator('[data-sonner-toast]', { hasText: text }).count()) >= 1, 'the text after a drop');
    equal(await toast('Nenhum arquivo válido selecionado').count(), 0, 'not the old refusal');
    equal(calls.filter((c) => c.name === 'add_manual_upload_items_batch').length, before, 'nothing enqueued');
    const messages = await shownToasts();
    equal(messages.filter((t) => /Processando|formato não suportado/.test(t)), [], 'no other message about those files');
    equal(messages.filter((t) => t === text).length, 1, 'the refusal, once');
  });

  await step('files dragged from outside the browser onto the drop zone or anywhere else: only the refusal, and the page stays', async () => {
    const text = 'Arquivos do navegador não podem ser enviados aqui. Clique na área de upload para escolher os arquivos com o seletor do programa.';
    const address = page.url();
    const before = calls.filter((c) => c.name === 'add_manual_upload_items_batch').length;
    const cases = [
      ['on the page header', [browserJpg], '[data-testid="app-header"]'],
      ['on the drop zone', [browserJpg, browserPng], '[data-testid="drop-zone"]'],
      ['on the tab bar', [browserPng], '[data-testid="tab-upload"]'],
      ['at the foot of the page', [browserJpg], { x: 640, y: 790 }],
    ];
    // Each refusal is told to the page's banner through this event. What the page did with the
    // drag, as the browser sees it once every handler ran: a drag over the page that is not taken,
    // or a drop not cancelled, is the browser's to handle, and it opens the file in place of the page.
    await page.evaluate(() => {
      window.__refusals = 0;
      window.addEventListener('browser-files-refused', () => window.__refusals++);
      window.__drags = [];
      for (const type of ['dragover', 'drop']) window.addEventListener(type, (e) => window.__drags.push([type, e.defaultPrevented]));
    });
    const refusals = () => page.evaluate(() => window.__refusals ?? -1);
    const drags = () =>
      page.evaluate(() => {
        const seen = {};
        for (const [type, taken] of window.__drags ?? []) seen[type] = (seen[type] ?? true) && taken;
        window.__drags = [];
        return seen;
      });
    for (const [i, [where, files, target]] of cases.entries()) {
      const earlier = new Set(await shownToasts());
      await drags();
      await dragFiles(files, target);
      equal(await drags(), { dragover: true, drop: true }, `${where}: the page takes the drag and the drop`);
      await waitFor(async () => page.url() !== address || (await refusals()) === i + 1, `the refusal of a drop ${where}`);
      await page.waitForTimeout(300);
      equal(page.url(), address, `${where}: the page is not left`);
      const now = await shownToasts();
      equal(now.filter((t) => t === text || !earlier.has(t)), [text], `${where}: the refusal is the only message`);
      equal(await page.getByTestId('upload-error').innerText(), text, `${where}: the refusal in the banner`);
    }
    await page.getByTestId('drop-zone').waitFor();
    equal(calls.filter((c) => c.name === 'add_manual_upload_items_batch').length, before, 'nothing enqueued');
  });

  await step('monitoring folder: after a refusal the folder shown is chosen; folders it may not read are marked as listed', async () => {
    await page.getByRole('tab', { name: 'Monitoramento' }).click();
    calls.length = 0;
    await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
    await chooser().waitFor();
    await shownPath(home);
    await waitFor(async () => (await entryNames()).includes('Manual'), 'the home folder listed');
    for (const u of unreadable) {
      if (u.folder !== home) {
        await typePath(u.folder);
        await shownPath(u.folder);
      }
      await waitFor(async () => (await entryNames()).includes(u.name), `${u.name} listed`);
      check(!(await entryUsable(u.name)), `${u.path} is marked before it is opened`);
      await chooser().locator(`[data-name="${u.name}"]`).getByText('Sem permissão').waitFor();
      if (u.folder !== home) await shot('chooser-unreadable');
    }
    if (unreadable.length === 0) console.log('skipped: every folder tried can be listed by this user');
    await typePath(path.join(home, 'sumiu'));
    await waitFor(async () => (await alertText()).startsWith('Pasta não encontrada neste computador: '), 'the refusal of a missing folder');
    equal(await entryNames(), [], 'the listing is cleared');
    await typePath('~/Manual');
    await shownPath(path.join(home, 'Manual'));
    await typePath(notes);
    await waitFor(async () => (await alertText()) === `Este caminho não é uma pasta: ${notes}`, 'the refusal of a file');
    await shot('chooser-after-error');
    await chooseButton().click();
    await toast(`Pasta configurada: ${path.join(home, 'Manual')}`).waitFor();
    await page.getByTestId('monitored-folder').getByText(path.join(home, 'Manual')).waitFor();
    equal(calls.filter((c) => c.name === 'select_monitoring_folder').length, 1, 'one select_monitoring_folder');
    equal(
      calls.filter((c) => c.name === 'plugin:event|emit' && c.body.event === 'shell:chooser-answer').map((c) => c.body.payload.paths),
      [[path.join(home, 'Manual')]],
      'the chooser answered the folder shown, not the refused path',
    );
  });

  await step('the automatic folder of the settings is chosen through the chooser too', async () => {
    await page.goto(new URL(app.address).origin + '/settings');
    await page.getByTestId('auto-folder-enabled').waitFor();
    await waitFor(async () => !(await page.getByTestId('auto-folder-enabled').isDisabled()), 'the loaded setting');
    if (!(await page.getByTestId('auto-folder-enabled').isChecked())) await page.getByTestId('auto-folder-enabled').check();
    await page.getByTestId('auto-folder-settings').getByRole('button', { name: 'Selecionar' }).click();
    await chooser().getByText('Selecionar pasta padrão para monitoramento').waitFor();
    await chooser().locator('[data-name="Manual"]').click();
    await shownPath(path.join(home, 'Manual'));
    await chooser().getByRole('button', { name: 'Selecionar esta pasta' }).click();
    await waitFor(async () => (await page.getByTestId('auto-folder-path').inputValue()) === path.join(home, 'Manual'), 'the chosen folder in the field');
    await page.getByTestId('auto-folder-validation').getByText('Pasta válida e acessível').waitFor();
    equal(calls.filter((c) => c.name === 'validate_auto_folder').at(-1)?.body, { folderPath: path.join(home, 'Manual') }, 'the chosen folder is validated');
  });

  await step('in English the monitoring tab\'s chooser has the title the back end asks with in English, and its refusals too', async () => {
    await chooseLanguage(page, 'en', 'Albums');
    await openAlbum('Formatura 2025');
    await page.getByRole('button', { name: 'Change Folder' }).click();
    await chooser().waitFor();
    await chooser().getByRole('heading', { name: 'Select a folder to monitor', exact: true }).waitFor();
    equal(await chooser().getByText('Selecionar pasta para monitoramento').count(), 0, 'no Portuguese title');
    await shownPath(home);
    await waitFor(async () => (await entryNames()).includes('Manual'), 'the home folder listed');
    await shot('chooser-english');
    const missing = path.join(home, 'sumiu');
    await typePath(missing);
    await waitFor(async () => (await alertText()) === `Folder not found on this computer: ${missing}`, 'the refusal in English');
    const proc = unreadable.find((u) => u.folder === '/proc/1') ?? unreadable[0];
    if (proc) {
      await typePath(proc.folder);
      await shownPath(proc.folder);
      await chooser().locator(`[data-name="${proc.name}"]`).getByText('No permission').waitFor();
      await typePath(notes);
      await waitFor(async () => (await alertText()).startsWith('This path is not a folder'), 'a refusal in English');
      check(await chooseButton('Select this folder').isEnabled(), 'the folder shown can be chosen after it');
      await shot('chooser-english-unreadable');
    }
    await chooser().getByRole('button', { name: 'Cancel' }).click();
    await chooser().waitFor({ state: 'detached' });
  });
}, { stop: () => fs.chmodSync(locked, 0o700) });
