// The album page's "Logs" tab over a real business log, the sign-in form after a refused
// password, the gallery's photos after real uploads, the word mark and the developer-mode click
// pattern spread over pages, against the real program and reference service.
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
  requireCommands,
  runSuite, sandbox,
  signIn,
  startProgram,
  startService,
  step,
  waitFor,
} from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-album-logs');
const media = path.join(dir, 'media');
fs.mkdirSync(media, { recursive: true });
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
const shots = path.join(process.env.ORVANE_TEST_TMP ?? dir, 'album-logs-shots');
fs.mkdirSync(shots, { recursive: true });

let dialogAnswer = null;
await browser.route(/\/ipc\/plugin%3Adialog%7C(open|confirm|ask)$/, (route) => {
  const open = route.request().url().endsWith('open');
  route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(open ? dialogAnswer : true) });
});
const violations = [];
page.on('console', (m) => {
  if (m.type() === 'error' && /Content Security Policy/i.test(m.text())) violations.push(m.text());
});

const NEEDED = ['get_token', 'store_token', 'init_user_database', 'create_album', 'add_log', 'query_logs_paginated', 'get_event_types', 'add_manual_upload_items_batch', 'query_uploads_paginated'];
const origin = () => new URL(page.url()).origin;
const ok = async (name, args) => {
  const r = await pageInvoke(page, name, args);
  if ('err' in r) throw new Error(`${name}: ${JSON.stringify(r.err)}`);
  return r.ok;
};
const logTotal = async (params) => (await ok('query_logs_paginated', { params: { page: 1, per_page: 1, ...params } })).total;

// Real JPEG files, drawn and encoded by the browser itself.
async function jpegs(count) {
  const files = [];
  for (let i = 0; i < count; i++) {
    const base64 = await page.evaluate((n) => {
      const c = document.createElement('canvas');
      c.width = 64 + n;
      c.height = 48;
      const g = c.getContext('2d');
      g.fillStyle = `hsl(${n * 60}, 70%, 50%)`;
      g.fillRect(0, 0, c.width, c.height);
      g.fillStyle = '#fff';
      g.fillText(String(n), 20, 30);
      return c.toDataURL('image/jpeg', 0.9).split(',')[1];
    }, i);
    const p = path.join(media, `foto-${i + 1}.jpg`);
    fs.writeFileSync(p, Buffer.from(base64, 'base64'));
    files.push(p);
  }
  return files;
}

function logRecord(target, i, level, eventType, marker) {
  return {
    id: `${target}-${marker}-${i}`,
    // Recent: the maintenance run at each database opening removes rows older than 30 days.
    timestamp: new Date(Date.now() - (i + 1) * 1000).toISOString().slice(0, 19).replace('T', ' '),
    event_type: eventType,
    message: `${marker} evento ${i}`,
    file_name: `f${i}.jpg`,
    file_size: 1000 + i,
    media_type: 'photo',
    target_id: target,
    target_name: marker,
    target_type: 'album',
    status: level,
    retries: 0,
  };
}

// A failing step leaves a picture of the page behind.
const shotStep = (what, fn) =>
  step(what, async () => {
    try {
      await fn();
    } catch (err) {
      await page.screenshot({ path: path.join(shots, `failed-${what.slice(0, 24).replace(/\W+/g, '-')}.png`) }).catch(() => undefined);
      throw err;
    }
  });

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  if (!(await requireCommands(page, NEEDED))) throw Object.assign(new Error('skip'), { skip: true });
  await page.getByTestId('login-form').waitFor();

  await shotStep('start-up: the sign-in form and its scripts', async () => {
    const times = [];
    for (let i = 0; i < 5; i++) {
      await page.goto(`${origin()}/login?n=${i}`, { waitUntil: 'commit' });
      await page.getByTestId('login-form').waitFor();
      times.push(await page.evaluate(() => performance.getEntriesByName('login-form-visible')[0]?.startTime ?? -1));
    }
    times.sort((a, b) => a - b);
    const scripts = await page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .filter((e) => e.name.endsWith('.js'))
        .reduce((n, e) => n + (e.decodedBodySize || 0), 0),
    );
    console.log(`bench: navigation to the sign-in form ${times[2].toFixed(0)} ms (median of 5), scripts ${(scripts / 1024).toFixed(1)} kB`);
    check(times[2] > 0, 'the sign-in form marks its first drawing');
  });

  await shotStep('a wrong password leaves the e-mail and a disabled-then-enabled form', async () => {
    await page.goto(`${origin()}/`);
    await page.getByLabel('Email').fill(svc.email);
    await page.locator('#password').fill('not-the-password');
    await page.getByRole('button', { name: 'Entrar' }).click();
    await page.getByText('Credenciais inválidas. Verifique seu email e senha.').waitFor();
    equal(await page.getByLabel('Email').inputValue(), svc.email, 'the e-mail stays in its field');
    check(await page.getByLabel('Email').isEnabled(), 'the field can be edited again');
    await page.screenshot({ path: path.join(shots, 'sign-in-refused.png') });
  });

  await signIn(page, svc);

  await shotStep('the word mark draws its letters apart', async () => {
    const gaps = await page.evaluate(() => {
      const svg = document.querySelector('[data-testid="wordmark"] svg');
      const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
      const shapes = [...svg.querySelectorAll('circle, path')];
      const boxes = shapes.map((el) => {
        const r = el.getBoundingClientRect();
        const stroke = el.getAttribute('stroke') ? Number(el.getAttribute('stroke-width') || 1) * scale : 0;
        return { left: r.left - stroke / 2, right: r.right + stroke / 2 };
      });
      return boxes.slice(1).map((b, i) => b.left - boxes[i].right);
    });
    equal(gaps.length, 5, 'six letters');
    check(
      gaps.every((g) => g > 0),
      'no letter reaches into the next',
      JSON.stringify(gaps),
    );
  });

  await shotStep('eight word-mark clicks over two pages within 10 s turn developer mode on', async () => {
    const devMode = () => page.evaluate(() => JSON.parse(localStorage.getItem('orvane-dev-mode') || '{}').isActive === true);
    check(!(await devMode()), 'developer mode starts off');
    const clickOn = async (pathname) => {
      if (new URL(page.url()).pathname !== pathname) {
        await page.getByRole('link', { name: pathname === '/eventos' ? 'Eventos' : 'Álbuns', exact: true }).click();
        await waitFor(async () => new URL(page.url()).pathname === pathname, pathname);
      }
      await page.getByTestId('wordmark').click();
      await waitFor(async () => new URL(page.url()).pathname === '/albums', 'the album list');
    };
    // The page's clock stands still over the clicks: they fall within the 10 s window however long
    // a busy machine takes to draw the pages. The window itself is the hook's unit test's.
    await page.clock.setFixedTime(new Date());
    try {
      for (let i = 0; i < 7; i++) await clickOn(i % 2 === 0 ? '/eventos' : '/albums');
      check(!(await devMode()), 'seven clicks do nothing');
      await clickOn('/eventos');
      await waitFor(devMode, 'developer mode on');
    } finally {
      await page.clock.setSystemTime(new Date());
    }
    check(await page.getByTitle('Métricas de Performance').isVisible(), "the header shows developer mode's metrics button");
  });

  // Two albums of our own: A gets real uploads and 300-odd rows, B rows that must never show in A.
  await page.getByRole('button', { name: 'Criar Álbum' }).click();
  await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the new album page');
  const albumA = decodeURIComponent(new URL(page.url()).pathname.split('/').pop());
  const albumB = (await ok('create_album', { tipo: 0 })).id;
  check(!!albumA && !!albumB && albumA !== albumB, 'two albums of our own', `${albumA} ${albumB}`);

  await shotStep('the gallery shows the 5 uploaded JPEGs, decoded', async () => {
    const files = await jpegs(5);
    await page.getByTestId('tab-upload').click();
    await dropZoneReady(page);
    dialogAnswer = files;
    await page.getByTestId('drop-zone').click();
    await waitFor(
      async () => (await ok('query_uploads_paginated', { params: { page: 1, per_page: 50, target_id: albumA, status: 'done' } })).total === 5,
      'five uploads done',
      90_000,
      500,
    );
    await page.getByRole('button', { name: 'Atualizar', exact: true }).first().click();
    const decoded = () =>
      page.evaluate(() => [...document.querySelectorAll('[data-testid="media-item"] img')].filter((i) => i.complete && i.naturalWidth > 0).length);
    await waitFor(async () => (await decoded()) === 5, 'five decoded images', 90_000);
    equal(await decoded(), 5, 'five images with naturalWidth > 0');
    equal(
      violations.filter((v) => v.includes('img-src')),
      [],
      'no image refused by the policy',
    );
    await page.screenshot({ path: path.join(shots, 'gallery.png'), fullPage: true });
  });

  await shotStep("the Logs tab lists A's rows only, with filters and paging over 300 rows", async () => {
    const adds = [];
    for (let i = 0; i < 295; i++) {
      const level = i % 25 === 0 ? 'error' : i % 10 === 0 ? 'warning' : 'success';
      const type = i % 3 === 0 ? 'monitoring.started' : 'upload.completed';
      adds.push(logRecord(albumA, i, level, type, i % 50 === 7 ? 'lote-sete' : 'lote-a'));
    }
    for (let i = 0; i < 30; i++) adds.push(logRecord(albumB, i, i % 2 ? 'error' : 'success', 'monitoring.started', 'so-do-b'));
    for (const log of adds) await ok('add_log', { log });
    const totalA = await logTotal({ target_id: albumA });
    const errorsA = await logTotal({ target_id: albumA, level: 'error' });
    check(totalA >= 300, 'album A holds at least 300 rows', String(totalA));
    check((await logTotal({ target_id: albumB })) === 30, 'album B holds its own 30');

    await page.goto(`${origin()}/upload/album/${encodeURIComponent(albumA)}?tab=logs`);
    const heading = page.getByTestId('album-logs-heading');
    await waitFor(async () => (await heading.textContent())?.includes(`(${totalA})`), 'the heading with the total');
    const pages = Math.ceil(totalA / 50);
    await page.getByText(`Página 1 de ${pages}`).waitFor();
    check(await page.getByRole('button', { name: 'Anterior' }).isDisabled(), '"Anterior" is disabled on page 1');
    await page.screenshot({ path: path.join(shots, 'logs-tab.png'), fullPage: true });

    const seen = [];
    for (let p = 1; p <= pages; p++) {
      if (p > 1) {
        await page.getByRole('button', { name: 'Próxima' }).click();
        await page.getByText(`Página ${p} de ${pages}`).waitFor();
      }
      await page.getByTestId('album-log-row').first().waitFor();
      seen.push(...(await page.getByTestId('album-log-row').allInnerTexts()));
    }
    check(await page.getByRole('button', { name: 'Próxima' }).isDisabled(), '"Próxima" is disabled on the last page');
    equal(seen.length, totalA, 'every row of A, page by page');
    equal(seen.filter((t) => t.includes('so-do-b')).length, 0, "none of B's rows");
    check(seen.some((t) => t.includes('upload.completed')), 'upload rows are listed');
    check(seen.some((t) => t.includes('monitoring.started')), 'monitoring rows are listed');

    await page.getByRole('button', { name: 'Filtros' }).click();
    await page.getByLabel('Nível').selectOption('error');
    await page.getByRole('button', { name: 'Aplicar Filtros' }).click();
    await waitFor(async () => (await heading.textContent())?.includes(`(${errorsA})`), 'the error rows of A');
    const errorRows = await page.getByTestId('album-log-row').allInnerTexts();
    check(errorRows.length === errorsA && errorRows.every((t) => t.includes('ERROR')), 'only error badges', JSON.stringify(errorRows.slice(0, 3)));

    await page.getByRole('button', { name: 'Filtros' }).click();
    await page.getByLabel('Nível').selectOption('');
    await page.getByPlaceholder('Buscar em mensagem...').fill('lote-sete');
    await page.getByRole('button', { name: 'Aplicar Filtros' }).click();
    await waitFor(async () => (await heading.textContent())?.includes('(6)'), 'the six marked rows');
    check(!(await page.getByTestId('album-logs-paging').isVisible()), 'one page: no paging controls');

    await page.getByRole('button', { name: 'Filtros' }).click();
    await page.getByRole('button', { name: 'Limpar', exact: true }).click();
    await waitFor(async () => (await heading.textContent())?.includes(`(${totalA})`), 'back to every row of A after clearing');

    // The same page, switched to B by its address: B's own rows, from page 1.
    await page.goto(`${origin()}/upload/album/${encodeURIComponent(albumB)}?tab=logs`);
    await waitFor(async () => (await heading.textContent())?.includes('(30)'), "B's heading");
    const bRows = await page.getByTestId('album-log-row').allInnerTexts();
    check(bRows.length === 30 && bRows.every((t) => t.includes('so-do-b')), "B's tab lists B's rows only");
  });

  await shotStep('the Logs tab: no column cut or overlapping at 1366×768 and 1920×1080, in every language', async () => {
    // Each row's boxes: the date's text inside its cell, the level badge after it, both whole.
    const faults = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="album-log-row"]')].flatMap((row, i) => {
          // The date's text as drawn, measured over the first cell's contents.
          const cell = row.querySelector('td');
          const text = document.createRange();
          text.selectNodeContents(cell);
          const badge = row.querySelector('[data-level]');
          const t = text.getBoundingClientRect();
          const c = cell.getBoundingClientRect();
          const b = badge.getBoundingClientRect();
          const out = [];
          if (t.right > c.right + 0.5 || t.left < c.left - 0.5) out.push(`row ${i}: the date leaves its cell (${t.left}-${t.right} in ${c.left}-${c.right})`);
          if (cell.scrollWidth > cell.clientWidth) out.push(`row ${i}: the date cell is cut (${cell.scrollWidth} > ${cell.clientWidth})`);
          if (b.left < t.right) out.push(`row ${i}: the badge (from ${b.left}) overlaps the date (to ${t.right})`);
          const bc = badge.closest('td');
          if (bc.scrollWidth > bc.clientWidth) out.push(`row ${i}: the badge's cell is cut`);
          return out;
        }),
      );
    const languages = [
      ['en', 'Date/Time'],
      ['es', 'Fecha/Hora'],
      ['fr', 'Date/Heure'],
      ['it', 'Data/Ora'],
      ['pt', 'Data/Hora'],
    ];
    for (const [width, height] of [
      [1366, 768],
      [1920, 1080],
    ]) {
      await page.setViewportSize({ width, height });
      for (const [code, header] of languages) {
        await chooseLanguage(page, code, header);
        await page.getByTestId('album-log-row').first().waitFor();
        const found = await faults();
        check(found.length === 0, `${width}×${height}, ${code}: every date whole, apart from its badge`, `${found.length} faults: ${found.slice(0, 3).join('; ')}`);
        if (code === 'en' || code === 'pt') await page.screenshot({ path: path.join(shots, `logs-tab-${width}-${code}.png`) });
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });
}, { onFailure: () => page.screenshot({ path: path.join(shots, 'failure.png') }).catch(() => undefined) });
