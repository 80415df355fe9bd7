// Album lists, the target page's manual uploads, cancelling, the queue page and the hand-over
// of command-line files, against the real program and reference service. Native dialogs do not
// exist in headless mode, so the test answers them at the page's command address.
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, control, dropZoneReady, equal, launchBrowser, pageInvoke, playwright, recordCalls, requireCommands, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-targets');
const media = path.join(dir, 'media');
fs.mkdirSync(media, { recursive: true });
const file = (name, size = 2048) => {
  const p = path.join(media, name);
  const head = Buffer.from([0xff, 0xd8, 0xff, 0xe0]);
  fs.writeFileSync(p, Buffer.concat([head, Buffer.alloc(size - 4, 7)]));
  return p;
};
const svc = await startService(bins.service, dir);
let app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
let page = browser.pages()[0] ?? (await browser.newPage());

const calls = [];
const watch = recordCalls(calls, page);
const sockets = [];
await browser.routeWebSocket(/\/events$/, (ws) => {
  ws.connectToServer();
  sockets.push(ws);
});
let dialogAnswer = null;
let confirmAnswer = true;
await browser.route(/\/ipc\/plugin%3Adialog%7C(open|confirm|ask)$/, (route) => {
  const open = route.request().url().endsWith('open');
  route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(open ? dialogAnswer : confirmAnswer) });
});
const apiRequests = async (pred) => ((await control(svc, 'GET', 'requests')) ?? []).filter((r) => r.server === 'api' && pred(r));
const toast = (text) => page.locator('[data-sonner-toast]', { hasText: text }).first();
const NEEDED = [
  'get_token', 'store_token', 'init_user_database', 'ensure_target_exists', 'add_manual_upload_items_batch', 'get_queue_items',
  'cancel_uploads_batch', 'query_uploads_paginated', 'get_uploads_stats', 'get_targets_stats', 'clone_album', 'get_cli_args',
  'get_target_from_cache', 'get_cached_folders', 'list_files_in_folder',
];

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  if (!(await requireCommands(page, NEEDED))) throw Object.assign(new Error('skip'), { skip: true });
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  await page.getByText('Casamento Ana e Bruno').waitFor();

  await step('typing "abc" makes one request with search=abc and page 1', async () => {
    await control(svc, 'DELETE', 'requests');
    await page.getByTestId('target-search').pressSequentially('abc', { delay: 60 });
    const listRequests = () => apiRequests((r) => r.method === 'GET' && r.path === '/albuns');
    await waitFor(async () => (await listRequests()).length > 0, 'the album list request');
    // Twice the page's 500 ms debounce: a request per key would have come by then.
    await page.waitForTimeout(1000);
    const reqs = await listRequests();
    equal(reqs.length, 1, 'one album list request');
    const q = new URLSearchParams(reqs[0]?.query ?? '');
    check(q.get('search') === 'abc' && q.get('page') === '1', 'with search=abc&page=1', reqs[0]?.query);
    await page.getByTestId('target-search').fill('');
    await page.getByText('Casamento Ana e Bruno').waitFor();
  });

  await step('switching tab and back makes no second request', async () => {
    await page.getByTestId('tab-2').click();
    await page.getByText('Corrida da Cidade').waitFor();
    await control(svc, 'DELETE', 'requests');
    await page.getByTestId('tab-1').click();
    await page.getByText('Casamento Ana e Bruno').waitFor();
    await page.waitForTimeout(800);
    equal((await apiRequests((r) => r.path === '/albuns')).length, 0, 'the cached page shows without a request');
  });

  // The demo's only blocked target is an event whose subscription is still requested.
  await step('a blocked row toasts "Acesso bloqueado"', async () => {
    await page.getByRole('link', { name: 'Eventos', exact: true }).click();
    await page.getByTestId('tab-2').click();
    await page.getByText('Copa Regional').click();
    await toast('Acesso bloqueado').waitFor();
    check(new URL(page.url()).pathname === '/eventos', 'the row does not open');
    await page.getByRole('link', { name: 'Álbuns', exact: true }).click();
    await page.getByText('Casamento Ana e Bruno').waitFor();
  });

  await step('cloning refetches once and toasts', async () => {
    await control(svc, 'DELETE', 'requests');
    await page.getByTestId('row-more').first().click();
    await page.getByText('Clonar Álbum').click();
    await toast('Álbum clonado com sucesso').waitFor();
    const listRequests = () => apiRequests((r) => r.method === 'GET' && r.path === '/albuns');
    await waitFor(async () => (await listRequests()).length > 0, 'the list fetched again');
    // A second fetch would follow the first at once.
    await page.waitForTimeout(1000);
    equal((await apiRequests((r) => r.method === 'GET' && r.path === '/albuns')).length, 1, 'the list is fetched again once');
  });

  // Each step gets an album of its own, so no upload of an earlier step holds the drop zone back.
  const openAlbum = async (title) => {
    const before = sockets.length;
    await page.goto(new URL(app.address).origin + '/albums');
    await page.getByText(title, { exact: true }).first().click();
    await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the target page');
    await page.getByTestId('tab-upload').click();
    await dropZoneReady(page);
    // The loaded page's own event socket, which a window drop comes through.
    await waitFor(async () => sockets.length > before, "the page's event socket");
  };

  await step('picking a.png and b.jpg enqueues b.jpg only, after ensure_target_exists', async () => {
    calls.length = 0;
    await openAlbum('Ensaio de Família');
    const png = file('a.png');
    const jpg = file('b.jpg');
    dialogAnswer = [png, jpg];
    await page.getByTestId('drop-zone').click();
    await toast('1 arquivo(s) com formato não suportado: a.png').waitFor();
    await waitFor(async () => calls.some((c) => c.name === 'add_manual_upload_items_batch'), 'the enqueue call');
    const adds = calls.filter((c) => c.name === 'add_manual_upload_items_batch');
    equal(adds.length, 1, 'one enqueue');
    equal(adds[0].body.paths, [jpg], 'with b.jpg only');
    const ensure = calls.findIndex((c) => c.name === 'ensure_target_exists');
    const add = calls.findIndex((c) => c.name === 'add_manual_upload_items_batch');
    check(ensure >= 0 && ensure < add, 'ensure_target_exists comes before the enqueue');
  });

  await step('a window drop of two JPGs enqueues both', async () => {
    await openAlbum('Casamento Ana e Bruno');
    calls.length = 0;
    const c = file('c.jpg');
    const d = file('d.jpg');
    const drop = JSON.stringify({ event: 'shell:file-drop', payload: { paths: [c, d, path.join(media, 'notes.txt')] } });
    for (const ws of sockets) {
      try {
        ws.send(drop);
      } catch {
        // a socket of an earlier page load
      }
    }
    await waitFor(async () => calls.some((x) => x.name === 'add_manual_upload_items_batch'), 'the drop enqueue');
    equal(calls.find((x) => x.name === 'add_manual_upload_items_batch').body.paths, [c, d], 'both JPGs, nothing else');
  });

  await step('"Cancelar" leaves the uploads cancelled and never uploaded', async () => {
    await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', delay_ms: 25000, times: 0 });
    await openAlbum('Formatura 2025');
    const many = Array.from({ length: 24 }, (_, i) => file(`lote_${i}.jpg`, 4096));
    dialogAnswer = many;
    await page.getByTestId('drop-zone').click();
    await page.getByRole('button', { name: 'Cancelar', exact: true }).waitFor();
    calls.length = 0;
    await page.getByRole('button', { name: 'Cancelar', exact: true }).click();
    await toast('Upload cancelado').waitFor();
    // Whether an upload is still waiting or already reserved by the engine when the click lands
    // depends on timing; either way it must end cancelled, never failed.
    const cancelCalls = calls.filter((x) => x.name === 'cancel_uploads_batch' || (x.name === 'update_queue_item_status' && x.body.status === 'cancelled'));
    check(cancelCalls.length > 0, 'the open uploads are cancelled through the queue commands', JSON.stringify(calls.map((x) => x.name)));
    check(!calls.some((x) => x.name === 'update_queue_item_status' && x.body.status === 'failed'), 'none is set to "failed"');
    const cancelledNow = await pageInvoke(page, 'query_uploads_paginated', { params: { page: 1, per_page: 100, status: 'cancelled' } });
    const ids = (cancelledNow.ok?.items ?? []).map((r) => r.id).sort();
    check(ids.length > 0, 'uploads are cancelled', JSON.stringify(cancelledNow));
    await control(svc, 'DELETE', 'faults');
    await page.waitForTimeout(9000);
    const later = await pageInvoke(page, 'query_uploads_paginated', { params: { page: 1, per_page: 100, status: 'cancelled' } });
    equal((later.ok?.items ?? []).map((r) => r.id).sort(), ids, 'still cancelled after the re-queue ticks');
  });

  await step('"/queues?status=pending" asks for preparing and pending', async () => {
    calls.length = 0;
    await page.goto(new URL(app.address).origin + '/queues?status=pending');
    await page.getByTestId('queues-header').waitFor();
    await waitFor(async () => calls.some((x) => x.name === 'query_uploads_paginated'), 'the listing');
    equal(calls.find((x) => x.name === 'query_uploads_paginated').body.params.status, 'preparing,pending', 'status filter');
    equal(await page.getByTestId('card-pending').getAttribute('data-active'), 'true', '"Pendentes" is highlighted');
  });

  await step('"--upload x.jpg y.jpg" while signed in leads to /select-album; choosing an album enqueues both', async () => {
    const x = file('x.jpg');
    const y = file('y.jpg');
    await page.close();
    await app.stop();
    app = await startProgram(bins.uploader, env, svc.apiUrl, ['--upload', x, y]);
    page = await browser.newPage();
    watch(page);
    calls.length = 0;
    await page.goto(app.address);
    await waitFor(async () => new URL(page.url()).pathname === '/select-album', 'the hand-over page', 60_000);
    await page.getByText(x).waitFor();
    await page.getByText(y).waitFor();
    const option = await page.getByTestId('handover-target').locator('option', { hasText: 'Formatura 2025' }).first().getAttribute('value');
    await page.getByTestId('handover-target').selectOption(option);
    await page.getByTestId('handover-enqueue').click();
    await waitFor(async () => calls.some((c) => c.name === 'add_manual_upload_items_batch'), 'the hand-over enqueue');
    equal(calls.find((c) => c.name === 'add_manual_upload_items_batch').body.paths.sort(), [x, y].sort(), 'both files');
    await waitFor(async () => (await page.evaluate(() => localStorage.getItem('orvane_pending_cli_files'))) === null, 'pending key cleared');
    check(true, 'pending key cleared after the enqueue');
  });

});
