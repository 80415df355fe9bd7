// Headless, the page keeps one origin from one start to the next: the program takes the loopback
// port of its last start again, so what the page keeps in the browser's local storage (developer
// mode, the notification choices) is there after a restart. When another listener holds that port
// the program takes another one and keeps that instead. A port asked for (--port, ORVANE_PORT)
// comes first, is not kept, and when taken stays an error.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { binaries, check, equal, launchBrowser, playwright, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-headless-origin');
const svc = await startService(bins.service, dir);
let app = await startProgram(bins.uploader, env, svc.apiUrl);
let browser = await launchBrowser(pw, dir);
let page = browser.pages()[0] ?? (await browser.newPage());

const configDir = path.join(env.XDG_CONFIG_HOME, 'com.orvane.desktop-uploader');
const keptFile = path.join(configDir, 'loopback-port');
const portOf = (address) => Number(new URL(address).port);
const ADDRESS = /^http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]{64}$/;
const TURNED_OFF = 'Erros ✗';
const toast = (text) => page.locator('[data-sonner-toast]', { hasText: text }).first();

async function restart(extraEnv = {}, extra = []) {
  await app.stop();
  app = await startProgram(bins.uploader, { ...env, ...extraEnv }, svc.apiUrl, extra);
  return portOf(app.address);
}

// A listener of another program on `port` (0: any free one), until closed.
async function holdPort(port = 0) {
  const server = net.createServer((socket) => socket.destroy());
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return { port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

async function freePort() {
  const held = await holdPort();
  await held.close();
  return held.port;
}

// The program run to its end (it ends at once when it cannot start).
function runToEnd(extraEnv, extra) {
  const r = spawnSync(bins.uploader, ['--headless', ...extra], { env: { ...env, API_URL: svc.apiUrl, ...extraEnv }, encoding: 'utf8', timeout: 120_000 });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

// Signed in again by the kept token, or through the sign-in form.
async function openSignedIn(address) {
  await page.goto(address);
  await waitFor(async () => (await page.getByTestId('login-form').count()) > 0 || (await page.getByTestId('app-header').count()) > 0, 'sign-in or the header', 90_000);
  if ((await page.getByTestId('login-form').count()) > 0) await signIn(page, svc);
}

async function openNotificationChoices() {
  await page.goto(new URL(app.address).origin + '/settings');
  await page.getByRole('button', { name: 'Configurar' }).click();
  await page.getByTestId('notification-choices').waitFor();
}

const keptInFile = () => fs.readFileSync(keptFile, 'utf8');

await runSuite(() => ({ browser, app, svc }), async () => {
  const first = portOf(app.address);

  await step('developer mode turned on and one notification kind turned off', async () => {
    await openSignedIn(app.address);
    await page.getByTestId('app-header').waitFor();
    for (let k = 0; k < 8; k++) await page.getByTestId('wordmark').click();
    await page.getByTestId('notifications-button').waitFor();
    await openNotificationChoices();
    await page.getByLabel(TURNED_OFF).uncheck();
    await page.getByRole('button', { name: 'Salvar Configurações' }).click();
    await toast('Configurações salvas com sucesso!').waitFor();
    equal(JSON.parse(await page.evaluate(() => localStorage.getItem('orvane_notification_preferences'))).error, false, 'the choice is stored');
  });

  await step('the port is kept in the config folder, private', async () => {
    equal(keptInFile(), `${first}\n`, 'the kept port');
    equal((fs.statSync(keptFile).mode & 0o777).toString(8), '600', 'the file is private');
    equal(fs.readdirSync(configDir).filter((n) => n.startsWith('loopback-port')), ['loopback-port'], 'no temporary file left');
  });

  await step('after a restart the same origin keeps developer mode and the notification choice', async () => {
    // The same browser profile, closed and opened again as a person does.
    await browser.close();
    const again = await restart();
    equal(again, first, 'the same port');
    browser = await launchBrowser(pw, dir);
    page = browser.pages()[0] ?? (await browser.newPage());
    await openSignedIn(app.address);
    await page.getByTestId('app-header').waitFor();
    check((await page.getByTestId('notifications-button').count()) === 1, 'developer mode is still on');
    await openNotificationChoices();
    check(!(await page.getByLabel(TURNED_OFF).isChecked()), `"${TURNED_OFF}" is still off`);
    check(await page.getByLabel('Arquivos Descobertos').isChecked(), 'the others are as they were');
  });

  await step('with its port held by another listener the program takes another one and keeps it', async () => {
    await app.stop();
    const held = await holdPort(first);
    let other;
    try {
      app = await startProgram(bins.uploader, env, svc.apiUrl);
      other = portOf(app.address);
      check(ADDRESS.test(app.address), 'the address is printed as always', app.address);
      check(other !== first, 'another port', `${other}`);
      await openSignedIn(app.address);
      await page.getByTestId('app-header').waitFor();
      check(true, 'the page is served there');
      equal(keptInFile(), `${other}\n`, 'the new port is kept');
    } finally {
      await held.close();
    }
    // The first port is free again; the kept one is the new one.
    equal(await restart(), other, 'the next start takes the new port');
  });

  await step('a port asked for comes first and is not kept', async () => {
    const kept = keptInFile();
    const asked = await freePort();
    equal(await restart({}, [`--port=${asked}`]), asked, '--port');
    const fromEnv = await freePort();
    equal(await restart({ ORVANE_PORT: String(fromEnv) }), fromEnv, 'ORVANE_PORT');
    equal(await restart({ ORVANE_PORT: String(fromEnv) }, [`--port=${asked}`]), asked, '--port before ORVANE_PORT');
    equal(keptInFile(), kept, 'the kept port is unchanged');
    equal(await restart(), Number(kept), 'without one, the kept port again');
  });

  await step('a port asked for that is taken, or that is no port, is an error', async () => {
    await app.stop();
    const held = await holdPort();
    try {
      const taken = runToEnd({}, [`--port=${held.port}`]);
      equal(taken.status, 101, 'a taken port ends the start');
      check(taken.err.includes(`erro ao executar a aplicação: cannot listen on 127.0.0.1:${held.port}: Address already in use`), 'it names the port', taken.err);
      check(!taken.out.includes('start_address='), 'no address is printed');
    } finally {
      await held.close();
    }
    const cases = [
      [{}, ['--port=abc'], 'porta inválida em --port: "abc" (esperado um número de 0 a 65535)'],
      [{}, ['--port='], 'porta inválida em --port: "" (esperado um número de 0 a 65535)'],
      [{ ORVANE_PORT: '70000' }, [], 'porta inválida em ORVANE_PORT: "70000" (esperado um número de 0 a 65535)'],
      [{ ORVANE_PORT: '-1' }, [], 'porta inválida em ORVANE_PORT: "-1" (esperado um número de 0 a 65535)'],
    ];
    for (const [extraEnv, extra, message] of cases) {
      const r = runToEnd(extraEnv, extra);
      equal([r.status, r.err.trim()], [2, message], `${JSON.stringify(extraEnv)} ${extra.join(' ')}`);
    }
  });

  await step('a kept file that holds no port gives a new port, kept in its place', async () => {
    fs.writeFileSync(keptFile, 'porta\n');
    app = await startProgram(bins.uploader, env, svc.apiUrl);
    const port = portOf(app.address);
    equal(keptInFile(), `${port}\n`, 'the file holds the new port');
    check(app.lines.some((l) => l.includes('[Shell] - porta guardada ilegível; usando outra')), 'the log says so');
  });
});
