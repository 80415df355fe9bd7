// Headless, a restart is seamless for the open browser tab: the program keeps its launch secret
// beside its port, so the tab (or a bookmark) reloaded after a restart reaches it without a new
// address. With the program stopped the page says so in place of its data and comes back by
// itself. A browser without the secret gets one page, in its language, saying where the address
// is printed. The page's links to the web service open in a new tab of its own browser, and
// revealing a file is refused with a clear text.
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, chooseLanguage, equal, launchBrowser, pageInvoke, playwright, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-restart-tab');
// The dashboard's base; every address off this machine is answered by the browser's own routing
// below (none is reached).
const DASHBOARD = 'https://painel.exemplo.test/dashboard';
env.VITE_DASHBOARD_URL = DASHBOARD;
const svc = await startService(bins.service, dir);
let app = await startProgram(bins.uploader, env, svc.apiUrl);
let browser = await launchBrowser(pw, path.join(dir, 'a'));
let other = null;
let page = browser.pages()[0] ?? (await browser.newPage());
const shots = path.join(process.env.ORVANE_TEST_TMP ?? dir, 'restart-tab-shots');
fs.mkdirSync(shots, { recursive: true });
const shot = (name, p = page) => p.screenshot({ path: path.join(shots, name) });
const origin = () => new URL(app.address).origin;
const configDir = path.join(env.XDG_CONFIG_HOME, 'com.orvane.desktop-uploader');
const secretFile = path.join(configDir, 'loopback-secret');
const toasts = () => page.locator('[data-sonner-toast]').allInnerTexts();

// What the page's own browser was asked to open in new tabs.
const opened = [];
async function watchTabs(context) {
  await context.route(
    (url) => url.hostname !== '127.0.0.1',
    (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<title>fora</title>' }),
  );
  context.on('page', (p) => {
    p.on('framenavigated', (f) => {
      if (f === p.mainFrame() && f.url() !== 'about:blank') opened.push(f.url());
    });
  });
}
await watchTabs(browser);

async function restart() {
  await app.stop();
  app = await startProgram(bins.uploader, env, svc.apiUrl);
}

await runSuite(
  () => ({ browser, app, svc }),
  async () => {
    const first = app.address;
    await page.goto(first);
    await page.getByTestId('login-form').waitFor();
    await signIn(page, svc);

    await step('the launch secret is kept beside the port, private, and is the one of the address', async () => {
      equal(fs.readFileSync(secretFile, 'utf8'), `${new URL(first).searchParams.get('k')}\n`, 'the kept secret');
      equal((fs.statSync(secretFile).mode & 0o777).toString(8), '600', 'private');
    });

    await step('after a restart the old tab, reloaded, reaches the program: signed in, its calls answered', async () => {
      await restart();
      equal(app.address, first, 'the same address is printed again');
      await page.reload();
      await page.getByTestId('app-header').waitFor();
      check((await page.getByTestId('login-form').count()) === 0, 'no sign-in form');
      const stats = await pageInvoke(page, 'get_queue_stats', {});
      check('ok' in stats, 'a command call is answered', JSON.stringify(stats));
      await shot('old-tab-after-restart.png');
    });

    await step('a bookmark opened after the browser and the program restarted reaches the program, signed in', async () => {
      await browser.close();
      await restart();
      browser = await launchBrowser(pw, path.join(dir, 'a'));
      await watchTabs(browser);
      page = browser.pages()[0] ?? (await browser.newPage());
      await page.goto(`${origin()}/albums`);
      await page.getByTestId('app-header').waitFor();
      check((await page.getByTestId('access-refused').count()) === 0, 'no refusal');
      equal(new URL(page.url()).pathname, '/albums', 'the page bookmarked');
    });

    await step('with the program stopped the page says so in place of its data, then comes back by itself', async () => {
      await page.goto(`${origin()}/monitorings`);
      await page.getByTestId('app-header').waitFor();
      await app.stop();
      const gone = page.getByTestId('program-gone');
      await gone.waitFor();
      equal(await gone.getByRole('heading').innerText(), 'O programa não está em execução', 'it says the program is not running');
      check((await page.getByTestId('app-header').count()) === 0, "none of the page's data is left");
      check(!(await toasts()).some((t) => /Failed to fetch/.test(t)), 'no bare "Failed to fetch"', JSON.stringify(await toasts()));
      await shot('program-stopped.png');
      app = await startProgram(bins.uploader, env, svc.apiUrl);
      await page.getByTestId('app-header').waitFor();
      equal(new URL(page.url()).pathname, '/monitorings', 'the page it showed, back without a reload by hand');
    });

    await step('a browser that holds no secret gets one page, in its language, saying where the address is printed', async () => {
      other = await launchBrowser(pw, path.join(dir, 'b'));
      const p = other.pages()[0] ?? (await other.newPage());
      for (const target of [`${origin()}/`, `${origin()}/albums?k=${'0'.repeat(64)}`]) {
        await p.goto(target);
        const refused = p.getByTestId('access-refused');
        await refused.waitFor();
        equal(await refused.getByRole('heading').innerText(), 'Este navegador não tem acesso ao programa', `${target}: why`);
        const text = await refused.innerText();
        check(text.includes('Abra no navegador:') && text.includes('.run/program.log'), `${target}: the terminal line and .run/program.log`, text);
        check((await p.getByTestId('login-form').count()) === 0, `${target}: no sign-in form`);
      }
      await shot('no-secret.png', p);
      await p.evaluate(() => localStorage.setItem('orvane_locale', 'en'));
      await p.reload();
      await p.getByTestId('access-refused').waitFor();
      equal(await p.getByTestId('access-refused').getByRole('heading').innerText(), 'This browser has no access to the program', 'in English');
      equal(
        await p.evaluate(async () => {
          const r = await fetch('/ipc/get_token', { method: 'POST', body: '{}' });
          return [r.status, await r.text()];
        }),
        [403, 'forbidden: missing or wrong launch secret\n'],
        'a command call without the secret stays 403',
      );
      await other.close();
      other = null;
    });

    await step('links to the web service open in a new tab of this browser; a file is not revealed, and the page says why', async () => {
      await page.goto(`${origin()}/albums`);
      await page.getByRole('button', { name: 'Criar Álbum' }).click();
      await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the new album page');
      const album = decodeURIComponent(new URL(page.url()).pathname.split('/').pop());
      await page.getByRole('button', { name: 'Ver no Site' }).click();
      // The public site of a production build (the page's own rule for the site's address).
      await waitFor(() => opened.some((u) => /^https:\/\/orvane\.com\.br\/album\/./.test(u)), 'the site tab', 90_000);
      await page.getByRole('button', { name: 'Configurar Álbum' }).click();
      await waitFor(() => opened.some((u) => u.startsWith(`${DASHBOARD}/albums/`)), 'the album dashboard tab', 90_000);
      await page.getByRole('button', { name: 'Acessar Painel' }).click();
      await waitFor(() => opened.some((u) => u.startsWith(`${DASHBOARD}/checkin?token=`)), 'the check-in tab', 90_000);
      const dashboard = opened.find((u) => u.includes('/albums/'));
      equal(new URL(dashboard).pathname, `/dashboard/albums/${album}`, "the album's dashboard page");
      check(new URL(dashboard).searchParams.get('token')?.length > 0, 'signed in with the token');
      const said = await toasts();
      check(!said.some((t) => /Erro ao abrir/.test(t)), 'no failure toast', JSON.stringify(said));

      // A file of the queue, and its folder asked for.
      const photo = path.join(dir, 'foto.jpg');
      fs.writeFileSync(photo, Buffer.from('/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAP//////////////////////////////////////////////////////////////////////////////////////wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==', 'base64'));
      const refusal = await pageInvoke(page, 'open_file_location', { path: photo });
      const NO_FILE_MANAGER = 'O programa está rodando sem janela: a pasta do arquivo não pode ser aberta pelo navegador.';
      equal(refusal, { err: NO_FILE_MANAGER }, 'the answer');
      const queued = await pageInvoke(page, 'add_manual_upload_items_batch', { paths: [photo], targetId: album, folderId: null, folderName: null });
      equal(queued, { ok: 1 }, 'one file queued');
      await page.goto(`${origin()}/queues`);
      await page.getByTitle('Abrir no Finder').first().click();
      const told = page.locator('[data-sonner-toast]', { hasText: 'O programa está rodando sem janela' });
      await told.waitFor();
      equal(await told.innerText(), NO_FILE_MANAGER, 'the page says why, as the text it is');
      await page.waitForTimeout(600);
      await shot('reveal-refused.png');
      await chooseLanguage(page, 'en', 'Global Upload Queue');
      await page.getByTitle('Show in file manager').first().click();
      const inEnglish = page.locator('[data-sonner-toast]', { hasText: 'The program is running without its window' });
      await inEnglish.waitFor();
      equal(await inEnglish.innerText(), "The program is running without its window: the file's folder cannot be opened from the browser.", 'in English');
      await chooseLanguage(page, 'pt', 'Fila Global de Uploads');
    });
  },
  { stop: () => other?.close().catch(() => undefined) },
);
