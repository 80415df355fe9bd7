// The loopback transport in headless Chromium: the policy holds in a real browser, command calls
// resolve and reject with their values, back-end events reach the page, refused requests run
// nothing, and local storage lasts across starts on the same port.
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { Harness, SKIP, check, equal, finish, playwright, sandbox } from './common.mjs';
import { TIME_ZONE } from '../web/common.mjs';

const pw = playwright();
if (!pw) {
  console.log('skipped: playwright-core is not installed (run scripts/setup)');
  process.exit(SKIP);
}

const freePort = () =>
  new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

// A raw request from outside the browser, every header chosen by the test.
const raw = (port, { method = 'POST', target, headers = {}, body = '' }) =>
  new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, setHost: false }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });

// The page-side protocol, as the front end's shell module speaks it.
const pageInvoke = (page, name, args) =>
  page.evaluate(
    async ([name, args]) => {
      const r = await fetch('/ipc/' + encodeURIComponent(name), { method: 'POST', body: JSON.stringify(args ?? {}) });
      const value = JSON.parse((await r.text()) || 'null');
      return r.ok ? { resolved: value } : { rejected: value };
    },
    [name, args],
  );

const { dir, env } = sandbox('shell-loopback');
const port = await freePort();
const profile = path.join(dir, 'chromium');
const launch = async () => {
  const context = await pw.chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timezoneId: TIME_ZONE,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-dev-shm-usage', '--no-first-run'],
  });
  // Playwright's own 30 s for every wait is a bet on the machine's speed.
  context.setDefaultTimeout(90_000);
  return context;
};

let harness = new Harness(['--port', String(port)], env);
const address = (await harness.line('ready ')).slice(6);
check(new RegExp(`^http://127\\.0\\.0\\.1:${port}/\\?k=[0-9a-f]{64}$`).test(address), 'start address on the chosen port');

let browser = await launch();
try {
  let page = browser.pages()[0] ?? (await browser.newPage());
  const violations = [];
  await page.exposeFunction('__violation', (v) => violations.push(v));
  await page.addInitScript(() =>
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violation({ directive: e.effectiveDirective, blocked: e.blockedURI }),
    ),
  );
  const response = await page.goto(address);
  equal(page.url(), `http://127.0.0.1:${port}/`, 'the secret leaves the address after the first load');
  check(response.ok(), 'index.html loads');
  const cookies = await browser.cookies(`http://127.0.0.1:${port}/`);
  const secret = cookies.find((c) => c.name === `orvane_k_${port}`);
  check(secret && secret.httpOnly && secret.sameSite === 'Strict', 'the secret is a strict, http-only cookie');
  equal(await page.evaluate(() => document.cookie), '', 'page scripts cannot read the secret');

  // An inline script added to the page does not run.
  const injected = await page.evaluate(async () => {
    const s = document.createElement('script');
    s.textContent = 'window.__injected = 1';
    document.head.appendChild(s);
    await new Promise((r) => setTimeout(r, 100));
    return window.__injected ?? null;
  });
  equal(injected, null, 'an injected inline script does not run');

  // A connection outside connect-src is refused by the browser.
  const outside = await page.evaluate(async () => {
    try {
      await fetch('https://example.com/steal');
      return 'fetched';
    } catch {
      return 'blocked';
    }
  });
  equal(outside, 'blocked', 'a fetch outside connect-src fails');
  await page.waitForFunction(() => true);
  // The reports come when the browser sends them; the limit only stops a hang.
  const reported = () => violations.some((v) => v.directive === 'connect-src') && violations.some((v) => v.directive.startsWith('script-src'));
  for (const end = Date.now() + 90_000; Date.now() < end && !reported(); ) await page.waitForTimeout(100);
  check(
    violations.some((v) => v.directive === 'script-src-elem' || v.directive === 'script-src'),
    'the inline script was refused by script-src',
    JSON.stringify(violations),
  );
  check(
    violations.some((v) => v.directive === 'connect-src' && v.blocked.startsWith('https://example.com')),
    'the fetch was refused by connect-src',
    JSON.stringify(violations),
  );

  equal(await pageInvoke(page, 'get_cli_args', {}), { resolved: [] }, 'invoke resolves with the value');
  equal(
    await pageInvoke(page, 'plugin:window|set_title', { title: 'x' }),
    { rejected: 'Command plugin:window|set_title not allowed by ACL' },
    'invoke rejects with the failure value',
  );
  equal(await pageInvoke(page, 'no_such_command', {}), { rejected: 'Command no_such_command not found' }, 'unknown command');
  equal(await pageInvoke(page, 'plugin:dialog|ask', { message: 'Apagar?' }), { resolved: true }, 'scripted dialog answer');

  // Events from the back end reach the page's socket.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.__events = [];
        const ws = new WebSocket(`ws://${location.host}/events`);
        ws.onmessage = (e) => window.__events.push(JSON.parse(e.data));
        ws.onopen = resolve;
      }),
  );

  // Refused requests run nothing: an emit without the secret, or from a foreign Origin or Host.
  const cookie = `orvane_k_${port}=${secret.value}`;
  const host = `127.0.0.1:${port}`;
  const evil = JSON.stringify({ event: 'evil', payload: 1 });
  const refused = [
    { headers: { host }, what: 'without the secret' },
    { headers: { host, cookie, origin: 'http://evil.example' }, what: 'with a foreign Origin' },
    { headers: { host: `evil.example:${port}`, cookie }, what: 'with a foreign Host' },
  ];
  for (const r of refused) {
    const answer = await raw(port, { target: '/ipc/plugin%3Aevent%7Cemit', headers: r.headers, body: evil });
    equal(answer.status, 403, `403 ${r.what}`);
  }
  const staticForeign = await raw(port, { method: 'GET', target: '/', headers: { host: `evil.example:${port}` } });
  equal(staticForeign.status, 403, '403 for a page asked under a foreign Host');

  harness.send('emit tray:stats-updated {"pending":2}');
  await page.waitForFunction(() => window.__events.length > 0);
  equal(
    await page.evaluate(() => window.__events),
    [{ event: 'tray:stats-updated', payload: { pending: 2 } }],
    'the back-end event reached the page, and nothing of the refused requests did',
  );

  // Through the page-side module's listen path too: the page's own emit comes back as an event.
  equal(await pageInvoke(page, 'plugin:event|emit', { event: 'page:ping', payload: 'x' }), { resolved: null }, 'page emit');
  await page.waitForFunction(() => window.__events.length > 1);
  equal(await page.evaluate(() => window.__events[1]), { event: 'page:ping', payload: 'x' }, 'page emit reaches listeners');

  await page.evaluate(() => localStorage.setItem('orvane_test', 'guardado'));
  await browser.close();
  await harness.stop();

  // A new start on the same port: the page's local storage is still there.
  harness = new Harness(['--port', String(port)], env);
  const second = (await harness.line('ready ')).slice(6);
  browser = await launch();
  page = browser.pages()[0] ?? (await browser.newPage());
  await page.goto(second);
  equal(await page.evaluate(() => localStorage.getItem('orvane_test')), 'guardado', 'local storage survives a restart');
  equal(await pageInvoke(page, 'get_cli_args', {}), { resolved: [] }, 'the new secret admits the page');
} finally {
  await browser.close().catch(() => {});
  await harness.stop();
}
finish();
