// orvane:// links opened by the system's opener with the program installed for the user in a
// throwaway HOME: `xdg-open` (no desktop environment) starts the program with the link, which
// reaches the page; after sign-in its two photos are on the hand-over page for the album it
// names, and once queued they upload. With the program running, a second link is handed to it:
// the later start ends at once and no second process stays.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {
  binaries,
  check,
  equal,
  launchBrowser,
  playwright,
  runSuite, sandbox,
  serviceMedia,
  serviceSql,
  startService,
  step,
  waitFor,
  writeMedia,
} from '../program/common.mjs';

const bins = binaries();
const source = process.env.ORVANE_SOURCE_DIR;
const build = process.env.ORVANE_BUILD_DIR;
if (!fs.existsSync('/usr/bin/xdg-open')) {
  console.log('skipped: xdg-open missing');
  process.exit(77);
}
const pw = playwright();
const { dir, env } = sandbox('desktop-deep-link');
env.ORVANE_BIN_DIR = path.join(dir, 'bin');
delete env.XDG_CURRENT_DESKTOP;
delete env.DESKTOP_SESSION;
// xdg-open without a desktop environment opens scheme links only when a display is named; no
// server answers on this one, so the program runs headless and prints its address.
let n = 90;
while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
env.DISPLAY = `:${n}`;
execFileSync(path.join(source, 'scripts/install'), [build], { cwd: source, env, stdio: 'ignore' });
const exe = path.join(env.ORVANE_BIN_DIR, 'orvane-uploader');

const svc = await startService(bins.service, dir);
env.API_URL = svc.apiUrl;
const album = serviceSql(dir, "SELECT id FROM targets WHERE type='album' AND title='Formatura 2025' AND deleted_at IS NULL")[0].id;
const photos = path.join(dir, 'fotos');
const link = (files) => `orvane://upload?files=${files.map((f) => encodeURIComponent(f.path)).join(',')}&album=${album}`;
const photo = (name, seed) => ({ ...writeMedia(photos, name, 40_000 + seed, `deep-link-${seed}`), path: path.join(photos, name) });

// The processes of the installed program, found by their executable.
function running() {
  return fs
    .readdirSync('/proc')
    .filter((p) => /^\d+$/.test(p))
    .filter((p) => {
      try {
        return fs.readlinkSync(`/proc/${p}/exe`) === exe;
      } catch {
        return false;
      }
    })
    .map(Number);
}

function xdgOpen(url) {
  const child = spawn('/usr/bin/xdg-open', [url], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.lines = [];
  child.exitedWith = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  readline.createInterface({ input: child.stdout }).on('line', (l) => child.lines.push(l));
  readline.createInterface({ input: child.stderr }).on('line', (l) => child.lines.push(l));
  return child;
}

const uploaded = async (files) => {
  const names = new Set(serviceMedia(dir, album).filter((m) => !m.deleted_at).map((m) => m.nome));
  return files.every((f) => names.has(f.name));
};

let browser;
let first;
await runSuite(() => ({ browser, svc }), async () => {
  const browserReady = launchBrowser(pw, dir);
  let page;
  const enqueued = [];

  await step('a link opened while the program is not running starts it and, after sign-in, its photos upload to the album', async () => {
    const files = [photo('a.jpg', 1), photo('b.jpg', 2)];
    first = xdgOpen(link(files));
    const address = await waitFor(
      async () => first.lines.find((l) => l.startsWith('start_address='))?.slice('start_address='.length),
      'the program started by xdg-open',
      60_000,
    );
    equal(running().length, 1, 'one program runs');
    browser = await browserReady;
    page = await browser.newPage();
    page.on('request', (r) => {
      if (r.url().endsWith('/ipc/add_manual_upload_items_batch')) enqueued.push(JSON.parse(r.postData() ?? '{}'));
    });
    await page.goto(address);
    await page.getByLabel('Email').waitFor();
    await page.getByText('Faça login para continuar o upload dos arquivos').first().waitFor();
    check(true, 'signed out, the page asks for the sign-in to go on with the files');
    await page.getByLabel('Email').fill(svc.email);
    await page.locator('#password').fill(svc.password);
    await page.getByRole('button', { name: 'Entrar' }).click();
    await waitFor(async () => new URL(page.url()).pathname === '/select-album', 'the hand-over page', 60_000);
    for (const f of files) await page.getByText(f.path).waitFor();
    await waitFor(async () => (await page.getByTestId('handover-target').inputValue()) === `album:${album}`, 'the album of the link');
    check(true, 'the hand-over page shows both photos with the link\'s album chosen');
    await page.getByTestId('handover-enqueue').click();
    await waitFor(async () => enqueued.length === 1, 'the enqueue');
    equal([enqueued[0].paths.sort(), enqueued[0].targetId], [files.map((f) => f.path).sort(), album], 'both photos queued to the album');
    await waitFor(() => uploaded(files), 'the uploads', 120_000, 500);
    check(true, 'both photos are on the service in that album');
  });

  await step('a link opened while the program runs is handed to it; the later start ends and no second process stays', async () => {
    const files = [photo('c.jpg', 3), photo('d.jpg', 4)];
    const before = running();
    const started = Date.now();
    const second = xdgOpen(link(files));
    equal(await second.exitedWith, 0, 'the later start (through xdg-open) ends with status 0');
    await waitFor(async () => new URL(page.url()).pathname === '/select-album', 'the hand-over page', 90_000, 50);
    for (const f of files) await page.getByText(f.path).waitFor();
    await waitFor(async () => (await page.getByTestId('handover-target').inputValue()) === `album:${album}`, 'the album of the link');
    await page.getByTestId('handover-enqueue').click();
    await waitFor(async () => enqueued.length === 2, 'the enqueue', 90_000, 50);
    console.log(`     link to queued: ${Date.now() - started} ms`);
    equal(enqueued[1].paths.sort(), files.map((f) => f.path).sort(), 'both photos of the second link queued');
    equal(running(), before, 'the running program is the only one');
    await waitFor(() => uploaded(files), 'the uploads', 120_000, 500);
    check(true, 'the second pair uploads too');
  });

  await step('a link to a missing file is refused with the command\'s own text', async () => {
    const second = xdgOpen(`orvane://upload?files=${encodeURIComponent(path.join(photos, 'nao-existe.jpg'))}`);
    equal(await second.exitedWith, 0, 'the later start ends with status 0');
    await page.getByText('Nenhum arquivo válido encontrado').first().waitFor();
    check(true, 'the page shows "Nenhum arquivo válido encontrado"');
  });
}, {
  stop: async () => {
    for (const pid of running()) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
    if (first) await Promise.race([first.exitedWith, new Promise((r) => setTimeout(r, 90_000))]);
  },
});
