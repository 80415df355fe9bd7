// The native window under a virtual X display: one window titled "Orvane Uploader" at
// 1400x900 with an 800x600 minimum, the page served from orvane://app/ with its policy,
// command calls and events over the window transport, navigation to other origins refused,
// closing hides the window while the process lives, and local storage survives a restart.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, SKIP, check, equal, finish, sandbox } from './common.mjs';

const hasXvfb = ['/usr/bin/Xvfb', '/usr/bin/xwininfo', '/usr/bin/xprop'].every((p) => fs.existsSync(p));
if (!hasXvfb) {
  console.log('skipped: Xvfb, xwininfo or xprop missing');
  process.exit(SKIP);
}

// Xvfb picks a free display and writes its number on fd 3.
async function startDisplay() {
  const xvfb = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 20000);
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(':' + text.trim());
      }
    });
  });
  return { xvfb, display };
}

const { dir, env } = sandbox('shell-window');
const { xvfb, display } = await startDisplay();
env.DISPLAY = display;
delete env.WAYLAND_DISPLAY;
env.NO_AT_BRIDGE = '1';
const opened = path.join(dir, 'opened.txt');
const recorder = path.join(dir, 'opener.sh');
fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
env.ORVANE_TEST_OPENER = recorder;

const x = (tool, args) => execFileSync(tool, args, { env, encoding: 'utf8' });

// Runs a script in the page and gives its JSON result.
async function evaluate(h, script) {
  h.send('eval ' + script.replace(/\n/g, ' '));
  const line = await h.line('eval');
  if (line.startsWith('eval-error')) throw new Error(line);
  return JSON.parse(line.slice(5));
}

// Limits only stop a hang: several times what a busy 2-core machine takes.
const HANG_MS = 90_000;

async function waitFor(h, script, what) {
  for (const end = Date.now() + HANG_MS; Date.now() < end; ) {
    const v = await evaluate(h, script);
    if (v !== null && v !== false) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('timed out waiting for ' + what);
}

async function state(h) {
  h.send('state');
  return JSON.parse((await h.line('state ')).slice(6));
}

let h = new Harness(['--window'], env);
try {
  equal(await h.line('ready '), 'ready window', 'the shell runs with its window');
  await waitFor(h, 'document.readyState === "complete" && !!document.getElementById("root")', 'the page');

  const tree = x('/usr/bin/xwininfo', ['-root', '-tree']);
  const ours = tree.split('\n').filter((l) => l.includes('"Orvane Uploader"'));
  equal(ours.length, 1, 'one window titled "Orvane Uploader"');
  const size = /(\d+)x(\d+)\+/.exec(ours[0] ?? '');
  equal(size ? [Number(size[1]), Number(size[2])] : null, [1400, 900], 'the window is 1400x900');
  const id = /^\s*(0x[0-9a-f]+)/.exec(ours[0] ?? '')?.[1];
  const hints = id ? x('/usr/bin/xprop', ['-id', id, 'WM_NORMAL_HINTS']) : '';
  check(/minimum size: 800 by 600/.test(hints), 'it cannot be made smaller than 800x600', hints);

  let s = await state(h);
  equal([s.title, s.width, s.height, s.visible], ['Orvane Uploader', 1400, 900, true], 'window state');
  check(s.uri.startsWith('orvane://app/'), 'the page comes from the app origin', s.uri);

  // The policy holds in the web view as well.
  await evaluate(h, `(() => { const e = document.createElement('script'); e.textContent = 'window.__injected = 1';
    document.head.appendChild(e); return true; })()`);
  await new Promise((r) => setTimeout(r, 200));
  equal(await evaluate(h, 'window.__injected ?? null'), null, 'an injected inline script does not run');

  // Command calls over POST orvane://app/ipc/<name>.
  await evaluate(h, `(() => { window.__calls = {};
    for (const name of ['get_cli_args', 'plugin:window|set_title', 'plugin:window|title', 'nope']) {
      fetch('/ipc/' + encodeURIComponent(name), { method: 'POST', body: '{}' })
        .then(async (r) => { window.__calls[name] = [r.status, JSON.parse(await r.text())]; })
        .catch((e) => { window.__calls[name] = ['error', String(e)]; });
    } return true; })()`);
  const calls = await waitFor(h, 'Object.keys(window.__calls).length === 4 ? window.__calls : null', 'the calls');
  equal(calls['get_cli_args'], [200, []], 'a command resolves with its value');
  equal(calls['plugin:window|set_title'], [400, 'Command plugin:window|set_title not allowed by ACL'], 'ACL refusal');
  equal(calls['plugin:window|title'], [200, 'Orvane Uploader'], 'the window plug-in answers its read-only query');
  equal(calls['nope'], [400, 'Command nope not found'], 'unknown command');

  // Events reach the page through its handler.
  // The app sets its handler again whenever it subscribes, which on a slow machine can be after
  // this point: record in front of whatever handler it sets.
  await evaluate(h, `(() => { window.__got = []; let inner = window.__ORVANE_EVENT__;
    Object.defineProperty(window, '__ORVANE_EVENT__', { configurable: true,
      get: () => (m) => { window.__got.push(m); if (inner) inner(m); }, set: (f) => { inner = f; } });
    return true; })()`);
  h.send('emit navigate-to-queue {"from":"tray"}');
  equal(
    await waitFor(h, 'window.__got.length ? window.__got : null', 'the event'),
    [{ event: 'navigate-to-queue', payload: { from: 'tray' } }],
    'a back-end event reaches the page',
  );

  // Another origin never loads in the view.
  await evaluate(h, 'location.href = "https://example.com/"; true');
  await new Promise((r) => setTimeout(r, 500));
  // The page's own routes may change its path; the origin stays the app's.
  const onApp = async () => (await state(h)).uri.startsWith('orvane://app/');
  check(await onApp(), 'navigation to another origin is refused');
  // A link the user follows opens outside, through the opener.
  await evaluate(h, `(() => { const a = document.createElement('a'); a.href = 'https://orvane.com/ajuda';
    a.textContent = 'ajuda'; document.body.appendChild(a); a.click(); return true; })()`);
  for (const end = Date.now() + HANG_MS; Date.now() < end && !(fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').includes('ajuda')); )
    await new Promise((r) => setTimeout(r, 100));
  const handed = fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '';
  check(handed.includes('https://orvane.com/ajuda\n'), 'an outside link is handed to the opener', handed);
  check(await onApp(), 'the page stays after an outside link');

  // On a busy machine the view may not have painted its last change yet: the page must show in a
  // snapshot soon, not in the first one.
  const showsPage = (m) => m && Number(m[1]) === 1400 && Number(m[2]) === 900 && Number(m[3]) > 500;
  let shot = '';
  let m = null;
  for (let i = 0, end = Date.now() + HANG_MS; Date.now() < end && !showsPage(m); i++) {
    if (i) await new Promise((r) => setTimeout(r, 250));
    h.send('snapshot ' + path.join(dir, 'window.png'));
    shot = await h.line('snapshot');
    m = /^snapshot (\d+)x(\d+) drawn (\d+)$/.exec(shot);
  }
  check(showsPage(m), 'the screenshot shows the page', shot);

  await evaluate(h, 'localStorage.setItem("orvane_test", "guardado"); true');

  h.send('close');
  await h.line('close-hidden');
  s = await state(h);
  equal([s.visible, s.mapped_windows], [false, 0], 'closing hides the window');
  check(h.child.exitCode === null, 'the process lives on after the close');
  equal(await evaluate(h, 'localStorage.getItem("orvane_test")'), 'guardado', 'the hidden window keeps its page');

  equal(await h.stop(), 0, 'the shell quits when asked');

  // A new start: the page's local storage is still there.
  h = new Harness(['--window'], env);
  await h.line('ready ');
  await waitFor(h, 'location.protocol === "orvane:" && document.readyState === "complete"', 'the page');
  equal(await evaluate(h, 'localStorage.getItem("orvane_test")'), 'guardado', 'local storage survives a restart');
} finally {
  await h.stop();
  xvfb.kill();
}
finish();
