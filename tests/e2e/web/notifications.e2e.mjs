// The notification center over rows the program itself stored: three JPGs copied into a
// monitored folder give upload batches, which the page lists, filters by kind, finds through the
// full-text search and opens in its details dialog.
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, equal, launchBrowser, pageInvoke, playwright, requireCommands, runSuite, sandbox, shortNoticeWindow, signIn, startProgram, startService, step, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-notifications');
const watched = path.join(dir, 'watched');
fs.mkdirSync(watched, { recursive: true });
const jpg = (name, fill) => fs.writeFileSync(path.join(watched, name), Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(4092, fill)]));
const ALBUM = 'Casamento Ana e Bruno';
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
await browser.route(/\/ipc\/plugin%3Adialog%7C(confirm|ask)$/, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'true' }));
await browser.route(/\/ipc\/select_monitoring_folder$/, (route) =>
  route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: watched, requires_reauthorization: false }) }),
);
const origin = new URL(app.address).origin;
const rows = () => page.getByTestId('notification-row');

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  const needed = ['init_user_database', 'start_monitor', 'get_notifications', 'search_notifications', 'set_notification_batch_window_secs'];
  if (!(await requireCommands(page, needed))) throw Object.assign(new Error('skip'), { skip: true });
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  await page.getByText(ALBUM).first().waitFor();

  await shortNoticeWindow(page);

  await step('three JPGs in a monitored folder are stored as completed batches', async () => {
    await page.getByText(ALBUM, { exact: true }).first().click();
    await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the target page');
    await page.getByRole('button', { name: 'Selecionar Pasta' }).click();
    await page.getByTestId('monitored-folder').getByText(watched).waitFor();
    await page.getByRole('button', { name: 'Iniciar Monitoramento' }).click();
    await page.getByText('Monitoramento ativo', { exact: true }).waitFor({ timeout: 60_000 });
    for (const [i, name] of ['praia-1.jpg', 'praia-2.jpg', 'praia-3.jpg'].entries()) jpg(name, i + 1);
    await waitFor(
      async () => {
        const r = await pageInvoke(page, 'get_notifications', { limit: 50, onlyUnread: false });
        const list = r.ok ?? [];
        const done = list.filter((n) => n.type === 'completed').reduce((sum, n) => sum + (JSON.parse(n.data).count ?? 0), 0);
        return done === 3;
      },
      'completed batches counting the three files',
      90_000,
      500,
    );
    check(true, 'completed batches stored for the three files');
  });

  await step('the center lists the rows with titles rebuilt from the batches', async () => {
    // The start of the page loads the unread history; a fresh start lands on the albums, so the
    // center is reached by the router.
    await page.goto(origin + '/albums');
    await page.getByTestId('app-header').waitFor();
    await page.evaluate(() => {
      history.pushState({}, '', '/notifications');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await rows().first().waitFor();
    await page.getByText(/arquivos? enviados? para Casamento Ana e Bruno/).first().waitFor();
    // Batches of starting uploads are a kind switched off by default.
    check((await page.getByText(/^Enviando \d+ arquivos?/).count()) === 0, 'uploading batches stay hidden');
    const summary = await page.getByTestId('notifications-summary').innerText();
    check(/não lida\(s\)/.test(summary), 'the unread count is shown', summary);
  });

  await step('the kind filter keeps the completed rows only, and its badge counts them', async () => {
    await page.getByTestId('kind-filter-error').click();
    await page.getByText('Nenhuma notificação encontrada').waitFor();
    await page.getByTestId('kind-filter-error').click();
    const total = await rows().count();
    await page.getByTestId('kind-filter-completed').click();
    const badge = await page.getByTestId('kind-filter-completed').innerText();
    const shown = await rows().count();
    equal(badge, `Concluídos (${shown})`, 'badge count equals the shown completed rows');
    const badges = await rows().evaluateAll((els) => els.map((e) => e.innerText.includes('Concluído')));
    check(shown > 0 && badges.every(Boolean), 'only completed rows are left', JSON.stringify({ shown, total }));
    await page.getByText(/^Limpar \(1\)$/).click();
    equal(await rows().count(), total, 'clearing the kind filter shows every row again');
  });

  await step('the full-text search finds the batches of the album', async () => {
    await page.getByTestId('notification-search').fill('Casamento');
    await page.getByText(/resultado\(s\) encontrado\(s\) \(busca FTS5\)/).waitFor();
    check((await rows().count()) > 0, 'search results are listed');
    await page.getByTitle('Limpar busca').click();
    await waitFor(async () => (await page.getByText(/busca FTS5\)/).count()) === 0, 'the search cleared');
  });

  await step('a completed row opens its details without marking it read', async () => {
    const before = await page.getByTestId('notifications-summary').innerText();
    await page.getByTestId('kind-filter-completed').click();
    await rows().first().click();
    const dialog = page.getByTestId('notification-details');
    await dialog.waitFor();
    await dialog.getByText('Upload Concluído').waitFor();
    await dialog.getByText(`Álbum/Evento: ${ALBUM}`).waitFor();
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.getByTestId('notification-details').count()) === 0, 'the dialog closed');
    equal(await page.getByTestId('notifications-summary').innerText().then((s) => s.split(' • ')[0]), before.split(' • ')[0], 'the unread count is unchanged');
  });

});
