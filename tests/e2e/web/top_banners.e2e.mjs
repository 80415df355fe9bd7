// The banners fixed at the top of the page (a new version, a full disk) and the page under them:
// while one shows, the header and the content sit below it and every control of the header can be
// seen and clicked; when it goes, the page takes its place again. The disk fills for real: the
// program's data folder is a small tmpfs, filled to its last byte and then freed.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { binaries, check, equal, launchBrowser, pageInvoke, playwright, requireCommands, runSuite, sandbox, signIn, SKIP, startProgram, startService, step, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-top-banners');

// The data folder on a volume of its own, small enough to fill in a moment (mounting needs root,
// as CI has).
const dataDir = env.XDG_DATA_HOME;
try {
  execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=48m,mode=0700', 'tmpfs', dataDir], { stdio: 'pipe' });
} catch (err) {
  console.log(`skipped: a small tmpfs for the data folder is needed (${String(err.stderr ?? err.message).trim()})`);
  process.exit(SKIP);
}
// Detached at once even while the program still holds files there; the sandbox goes afterwards.
const unmount = () => {
  try {
    execFileSync('umount', ['-l', dataDir], { stdio: 'pipe' });
  } catch {
    // already gone
  }
};
process.on('exit', unmount);

const filler = path.join(dataDir, 'filler.bin');
// Writes until the volume has no byte left.
const fillDisk = () => {
  const fd = fs.openSync(filler, 'w');
  for (const chunk of [Buffer.alloc(1 << 16), Buffer.alloc(1)]) {
    try {
      for (;;) fs.writeSync(fd, chunk);
    } catch (err) {
      if (err.code !== 'ENOSPC') throw err;
    }
  }
  fs.closeSync(fd);
};
const freeDisk = () => fs.rmSync(filler, { force: true });

// A newer version at the service, so the update banner shows too.
const svc = await startService(bins.service, dir, ['--latest-version', '9.9.9']);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
await page.setViewportSize({ width: 1366, height: 800 });
// Screenshots to look at, only when asked for.
const shots = process.env.ORVANE_SHOTS_DIR;
const shot = async (name) => {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`) });
};

const BANNERS = '[data-testid="update-available"], [data-testid="disk-full"]';

// What lies under the banners or does not take its own clicks, measured by the browser: the
// lowest banner's bottom against the top of the header (or of `contentSelector` where there is
// no header), then the element at the centre of each control. Empty when all is clear.
const covered = (controls, contentSelector = '[data-testid="app-header"]') =>
  page.evaluate(
    ([wanted, content, banners]) => {
      const out = [];
      const describe = (el) => (el ? `${el.tagName}${el.getAttribute('data-testid') ? `[${el.getAttribute('data-testid')}]` : ''} "${(el.textContent ?? '').trim().slice(0, 30)}"` : 'nothing');
      const bottom = Math.max(0, ...[...document.querySelectorAll(banners)].map((b) => b.getBoundingClientRect().bottom));
      const top = document.querySelector(content);
      if (!top) return [`no ${content}`];
      const box = top.getBoundingClientRect();
      if (box.top < bottom - 0.5) out.push(`${content} starts at ${box.top}, the banners end at ${bottom}`);
      for (const [name, selector, text] of wanted) {
        const el = [...document.querySelectorAll(selector)].find((e) => text === undefined || e.textContent.trim() === text);
        if (!el) {
          out.push(`${name}: not found`);
          continue;
        }
        const r = el.getBoundingClientRect();
        if (r.top < bottom - 0.5) out.push(`${name}: its top ${r.top} under the banners (to ${bottom})`);
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!hit || !el.contains(hit)) out.push(`${name}: ${describe(hit)} at its centre`);
      }
      return out;
    },
    [controls, contentSelector, BANNERS],
  );

const HEADER_CONTROLS = [
  ['the word mark', '[data-testid="wordmark"]'],
  ['"Álbuns"', 'header a', 'Álbuns'],
  ['"Eventos"', 'header a', 'Eventos'],
  ['"Acessar Painel"', 'header button', 'Acessar Painel'],
  ['the language menu', '[data-testid="language-switcher"]'],
  ['the user menu', 'header [aria-label="Menu do usuário"]'],
];

const clear = async (what, controls = HEADER_CONTROLS, content) => {
  const found = await covered(controls, content);
  check(found.length === 0, what, JSON.stringify(found));
  return found.length === 0;
};

const headerTop = () => page.getByTestId('app-header').evaluate((h) => h.getBoundingClientRect().top);

// Writes go on until one meets the full disk; a write held for the disk is not awaited.
const raiseDiskFull = async () => {
  fillDisk();
  await waitFor(
    async () => {
      await page.evaluate(() => {
        void fetch('/ipc/set_preference', { method: 'POST', body: JSON.stringify({ key: 'layout_probe', value: 'x'.repeat(256 * 1024) }) }).catch(() => undefined);
      });
      return (await pageInvoke(page, 'get_disk_full_state', {})).ok === true;
    },
    'the disk-full flag',
    undefined,
    500,
  );
  await page.getByTestId('disk-full').waitFor();
};

const lowerDiskFull = async () => {
  freeDisk();
  await waitFor(async () => (await pageInvoke(page, 'get_disk_full_state', {})).ok === false, 'the disk-full flag down');
  await page.getByTestId('disk-full').waitFor({ state: 'detached' });
};

await runSuite(
  () => ({ browser, app, svc }),
  async () => {
    await page.goto(app.address);
    if (!(await requireCommands(page, ['get_disk_full_state', 'report_info_to_api']))) throw Object.assign(new Error('skip'), { skip: true });
    await page.getByTestId('login-form').waitFor();
    await signIn(page, svc);
    await page.getByTestId('page-title').waitFor();

    await step('the update banner: the header and the page sit below it', async () => {
      await page.getByTestId('update-available').waitFor();
      await clear('nothing of the header under the update banner, each control takes its clicks');
      const [banner, title] = await Promise.all([
        page.getByTestId('update-available').boundingBox(),
        page.getByTestId('page-title').boundingBox(),
      ]);
      check(title.y >= banner.y + banner.height, 'the page title below the banner', JSON.stringify({ banner, title }));
    });

    await step('a full disk: its banner below the update banner, the header below both', async () => {
      await raiseDiskFull();
      const banner = page.getByTestId('disk-full');
      equal([await banner.getAttribute('role'), await banner.getAttribute('aria-live')], ['alert', 'assertive'], 'announced at once');
      check((await banner.innerText()).includes('Disco cheio'), 'the banner says "Disco cheio"');
      const [update, full] = await Promise.all([page.getByTestId('update-available').boundingBox(), banner.boundingBox()]);
      check(full.y >= update.y + update.height - 0.5 && full.x === 0 && update.x === 0, 'the two banners one below the other, from the left edge', JSON.stringify({ update, full }));
      check(Math.abs(full.width - 1366) <= 16 && Math.abs(update.width - full.width) < 0.5, 'both full width', JSON.stringify({ update, full }));
      await clear('nothing of the header under the two banners');
      await shot('banners');
    });

    await step('the update banner dismissed: the header right below the disk-full banner', async () => {
      await page.getByRole('button', { name: 'Dispensar' }).click();
      await page.getByTestId('update-available').waitFor({ state: 'detached' });
      const full = await page.getByTestId('disk-full').boundingBox();
      equal(full.y, 0, 'the disk-full banner at the top');
      await waitFor(async () => Math.abs((await headerTop()) - (full.y + full.height)) < 1.5, 'the header just below the banner');
      await clear('nothing of the header under the disk-full banner');
    });

    await step('"Eventos" takes its click and opens the events, under the banner', async () => {
      if (!(await clear('"Eventos" takes its own click', [['"Eventos"', 'header a', 'Eventos']]))) throw new Error('covered');
      await page.getByTestId('app-header').getByRole('link', { name: 'Eventos' }).click();
      await waitFor(async () => new URL(page.url()).pathname === '/eventos', 'the events page');
      await page.getByText('Maratona de Inverno').first().waitFor();
      await clear('on the events page, nothing of the header under the banner');
      // The page scrolled to its end: the header stays in view below the banner.
      await page.mouse.wheel(0, 2000);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await clear('scrolled down, the sticky header still below the banner');
      await page.evaluate(() => window.scrollTo(0, 0));
      await shot('disk-full');
    });

    await step('space returns: the banner goes and the header is back at the top', async () => {
      await lowerDiskFull();
      await waitFor(async () => (await headerTop()) === 0, 'the header at the top');
      equal(await page.evaluate(() => getComputedStyle(document.body).paddingTop), '0px', 'nothing kept for the banner');
    });

    await step('the disk full again: the user menu and its "Sair" take their clicks and sign out', async () => {
      await raiseDiskFull();
      await waitFor(async () => (await headerTop()) > 0, 'the header moved below the banner');
      if (!(await clear('the user menu takes its own click', [['the user menu', 'header [aria-label="Menu do usuário"]']]))) throw new Error('covered');
      await page.getByTestId('app-header').getByRole('button', { name: 'Menu do usuário' }).click();
      const sair = page.getByRole('menuitem', { name: 'Sair' });
      await sair.waitFor();
      if (!(await clear('"Sair" takes its own click', [['"Sair"', '[role="menuitem"]', 'Sair']]))) throw new Error('covered');
      await sair.click();
      await page.getByTestId('login-form').waitFor();
      check(true, '"Sair" signed out');
    });

    await step('the sign-in page, which has no header, sits below the banner too', async () => {
      await page.getByTestId('disk-full').waitFor();
      await clear(
        'the sign-in page and its language menu below the banner',
        [
          ['the language menu', '[data-testid="language-switcher"]'],
          ['"Entrar"', 'button[type="submit"]'],
        ],
        '[data-testid="language-switcher"]',
      );
      await shot('sign-in-disk-full');
      await lowerDiskFull();
      await waitFor(async () => (await page.evaluate(() => getComputedStyle(document.body).paddingTop)) === '0px', 'the page back at the top');
      await signIn(page, svc);
      await waitFor(async () => (await headerTop()) === 0, 'the header at the top after a new sign-in');
      equal(await page.locator(BANNERS).count(), 0, 'no banner left');
    });
  },
  { stop: async () => unmount() },
);
