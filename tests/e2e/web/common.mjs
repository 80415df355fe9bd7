// Shared by the front end's browser tests: the reference service, the program in headless mode,
// Debian's Chromium through playwright-core, and the checks with their closing line.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const SKIP = 77;

// The users' zone, three hours behind UTC. CTest gives every test its TZ; a suite started by hand
// takes the same, so the program, the service and the browser (timezoneId) all run in it.
export const TIME_ZONE = validZone(process.env.TZ?.replace(/^:/, '')) ?? 'America/Sao_Paulo';
process.env.TZ = TIME_ZONE;

function validZone(zone) {
  if (!zone) return null;
  try {
    new Intl.DateTimeFormat('en', { timeZone: zone });
    return zone;
  } catch {
    return null;
  }
}

export function binaries() {
  const uploader = process.env.ORVANE_UPLOADER;
  const service = process.env.ORVANE_SERVICE;
  if (!uploader || !fs.existsSync(uploader) || !service || !fs.existsSync(service)) {
    console.log(`skipped: program or reference service not built (${uploader}, ${service})`);
    process.exit(SKIP);
  }
  return { uploader, service };
}

export function playwright() {
  // Absolute, or require() would take a relative folder for a package name.
  const dir = path.resolve(process.env.ORVANE_WEB_DIR ?? '', 'node_modules', 'playwright-core');
  if (!fs.existsSync(path.join(dir, 'package.json'))) {
    console.error(`playwright-core missing under ${dir} (scripts/setup installs it)`);
    process.exit(1);
  }
  return createRequire(import.meta.url)(dir);
}

export function sandbox(name) {
  // Absolute: the program ignores a relative XDG folder, as the XDG rules say.
  const base = path.resolve(process.env.ORVANE_TEST_TMP || os.tmpdir());
  fs.mkdirSync(base, { recursive: true });
  const dir = fs.mkdtempSync(path.join(base, `${name}-`));
  // A run that passed leaves nothing behind (a failed one keeps its files to look at).
  process.on('exit', (code) => {
    if (code === 0 && !process.env.ORVANE_KEEP_TEST_DIRS) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
  });
  const env = { ...process.env };
  for (const [key, sub] of [
    ['HOME', 'home'],
    ['XDG_DATA_HOME', 'xdg/data'],
    ['XDG_CONFIG_HOME', 'xdg/config'],
    ['XDG_CACHE_HOME', 'xdg/cache'],
    ['XDG_RUNTIME_DIR', 'xdg/runtime'],
  ]) {
    fs.mkdirSync(path.join(dir, sub), { recursive: true, mode: 0o700 });
    env[key] = path.join(dir, sub);
  }
  delete env.API_URL;
  env.LANG = 'pt_BR.UTF-8';
  delete env.LANGUAGE;
  delete env.LC_ALL;
  delete env.LC_MESSAGES;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return { dir, env };
}

// A child process whose "key=value" lines are awaited by key.
class Child {
  constructor(argv, env, label) {
    this.label = label;
    this.child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = new Set();
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve(code ?? signal)));
    const feed = (line) => {
      this.lines.push(line);
      for (const w of [...this.waiters]) w();
    };
    readline.createInterface({ input: this.child.stdout }).on('line', feed);
    readline.createInterface({ input: this.child.stderr }).on('line', (l) => {
      this.lines.push(l);
      if (process.env.ORVANE_E2E_VERBOSE) console.error(`[${label}] ${l}`);
    });
  }

  value(key, timeoutMs = 120_000) {
    return new Promise((resolve, reject) => {
      const look = () => {
        const line = this.lines.find((l) => l.startsWith(key + '=') || l === key);
        if (line === undefined) return false;
        this.waiters.delete(look);
        clearTimeout(timer);
        resolve(line === key ? '' : line.slice(key.length + 1));
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters.delete(look);
        reject(new Error(`${this.label}: no "${key}" line in ${JSON.stringify(this.lines.slice(-20))}`));
      }, timeoutMs);
      if (!look()) this.waiters.add(look);
    });
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10_000);
    await this.exited;
    clearTimeout(timer);
  }
}

export async function startService(bin, dir, extra = []) {
  const data = path.join(dir, 'service');
  fs.mkdirSync(data, { recursive: true });
  const svc = new Child([bin, '--port', '0', '--data', data, '--demo', '--test-control', ...extra], process.env, 'service');
  await svc.value('ready');
  svc.apiUrl = await svc.value('api_url');
  svc.email = await svc.value('demo_email');
  svc.password = await svc.value('demo_password');
  return svc;
}

export async function startProgram(bin, env, apiUrl, extra = []) {
  const app = new Child([bin, '--headless', ...extra], { ...env, API_URL: apiUrl }, 'uploader');
  app.address = await app.value('start_address');
  return app;
}

// How long a browser test waits for a state before it calls it a hang: several times what a busy
// 2-core machine takes, well under the tests' CTest limits.
export const HANG_MS = 90_000;

// `options` adds to the context's settings, or replaces them.
export async function launchBrowser(pw, dir, options = {}) {
  const context = await pw.chromium.launchPersistentContext(path.join(dir, 'chromium'), {
    timezoneId: TIME_ZONE,
    ...options,
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: 'pt-BR',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
  // Playwright's own 30 s for every wait and click is a bet on the machine's speed.
  context.setDefaultTimeout(HANG_MS);
  return context;
}

// Control channel of the reference service (faults, recorded requests).
export async function control(svc, method, what, body) {
  const origin = new URL(svc.apiUrl).origin;
  const r = await fetch(`${origin}/__control/${what}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return text ? JSON.parse(text) : null;
}

// Every command call a page makes, as {name, body} with the JSON body read, appended to `calls`;
// returns `watch`, which records another page (one opened later) into the same list.
export function recordCalls(calls, page) {
  const watch = (p) =>
    p.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/ipc/')) calls.push({ name: decodeURIComponent(u.pathname.slice(5)), body: JSON.parse(r.postData() || '{}') });
    });
  watch(page);
  return watch;
}

// A command call from inside the page, as the front end's shell module makes it.
// A 5 s notice batch window, taken at the next start of the page, so batches land within seconds.
export async function shortNoticeWindow(page) {
  await pageInvoke(page, 'set_preference', { key: 'notification_batch_window_secs', value: '5' });
  await page.reload();
  await page.getByTestId('app-header').waitFor();
  await waitFor(async () => (await pageInvoke(page, 'get_notification_batch_window_secs', {})).ok === 5, 'the 5 s window in the back end');
}

export function pageInvoke(page, name, args) {
  return page.evaluate(
    async ([n, a]) => {
      const r = await fetch('/ipc/' + encodeURIComponent(n), { method: 'POST', body: JSON.stringify(a ?? {}) });
      const t = await r.text();
      const v = t ? JSON.parse(t) : null;
      return r.ok ? { ok: v } : { err: v };
    },
    [name, args],
  );
}

// Back-end commands a test relies on; while one still answers the dispatcher's placeholder the
// test is skipped, since what it checks cannot happen yet.
export async function requireCommands(page, names) {
  const missing = [];
  for (const name of names) {
    const r = await pageInvoke(page, name, {});
    const text = JSON.stringify(r.err ?? '');
    if (text.includes('not implemented yet')) missing.push(name);
  }
  if (missing.length > 0) {
    console.log(`skipped: back-end commands not built yet: ${missing.join(', ')}`);
    return false;
  }
  return true;
}

export async function waitFor(fn, what, timeoutMs = HANG_MS, stepMs = 200) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, stepMs));
  }
  throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
}

let passes = 0;
let failures = 0;
export function check(ok, what, detail = '') {
  if (ok) {
    passes++;
    console.log(`ok   ${what}`);
  } else {
    failures++;
    console.log(`FAIL ${what} ${detail}`);
  }
}
export function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  check(a === e, what, `\n     got      ${a}\n     expected ${e}`);
}

// Runs one named step; a thrown failure counts as one failed check and the run goes on.
export async function step(what, fn) {
  try {
    await fn();
  } catch (err) {
    check(false, what, err instanceof Error ? err.stack : String(err));
  }
}

export function finish() {
  console.log(`${passes} passed, ${failures} failed`);
  return failures ? 1 : 0;
}

// Runs a suite's steps and ends the process: SKIP when the suite skips (an error marked `skip`),
// else what its checks gave; an error thrown out of the steps fails the run, after `onFailure`.
// Whatever happens, `stop` runs, then the browser, the program and the service that `handles`
// gives at the end are stopped (read then: a suite may restart its program or open its browser late).
export async function runSuite(handles, steps, { onFailure, stop } = {}) {
  let code = 1;
  try {
    await steps();
    code = finish();
  } catch (err) {
    if (err?.skip) code = SKIP;
    else {
      console.log(`FAIL ${err instanceof Error ? err.stack : err}`);
      await onFailure?.(err);
    }
  } finally {
    await stop?.();
    const { browser, app, svc } = handles();
    await browser?.close().catch(() => undefined);
    await app?.stop();
    await svc?.stop();
  }
  process.exit(code);
}

// Switches the page's language through the header's switcher; `shown` is a text that then appears.
export async function chooseLanguage(page, code, shown) {
  await page.getByTestId('language-switcher').click();
  await page.getByTestId(`language-option-${code}`).click();
  await page.getByText(shown, { exact: true }).first().waitFor();
}

export async function signIn(page, svc) {
  await page.getByLabel('Email').fill(svc.email);
  await page.locator('#password').fill(svc.password);
  await page.getByRole('button', { name: 'Entrar' }).click();
  await waitFor(async () => new URL(page.url()).pathname === '/albums', 'the albums page');
  try {
    await page.getByTestId('app-header').waitFor();
  } catch (err) {
    await page.screenshot({ path: path.join(process.env.ORVANE_TEST_TMP ?? os.tmpdir(), 'sign-in-failure.png') });
    throw new Error(`no header after sign-in: ${(await page.locator('body').innerText()).slice(0, 500)}`);
  }
}

// The upload drop zone once it takes clicks: a click before that opens no dialog.
export async function dropZoneReady(page) {
  await page.locator('[data-testid="drop-zone"][aria-disabled="false"]').waitFor();
}
