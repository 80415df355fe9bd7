// The loopback transport attacked from outside the page: no secret, a wrong secret, a foreign
// Origin, a foreign Host and a DNS-rebinding Host (a name that resolves to 127.0.0.1) all get
// 403 and run nothing; the events socket holds the same line.
import net from 'node:net';
import { binaries, call, check, equal, raw, runSuite, sandbox, startProgram, startService, step, transport } from './common.mjs';

const bins = binaries();
const { dir, env } = sandbox('program-transport');
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const t = transport(app.address);

// A raw WebSocket upgrade; resolves with the status line's code.
const upgrade = (headers) =>
  new Promise((resolve, reject) => {
    const s = net.connect(t.port, '127.0.0.1', () => {
      const lines = [
        'GET /events HTTP/1.1',
        'Upgrade: websocket',
        'Connection: Upgrade',
        'Sec-WebSocket-Version: 13',
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
        ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`),
      ];
      s.write(lines.join('\r\n') + '\r\n\r\n');
    });
    let text = '';
    s.on('data', (d) => {
      text += d;
      const m = text.match(/^HTTP\/1\.1 (\d+)/);
      if (m) {
        s.destroy();
        resolve(Number(m[1]));
      }
    });
    s.on('error', reject);
    s.on('close', () => resolve(text ? Number((text.match(/^HTTP\/1\.1 (\d+)/) ?? [])[1]) : 0));
  });

await runSuite(() => ({ app, svc }), async () => {
  // No token yet: whatever get_token answers now must still hold after every attack.
  const before = await call(t, 'get_token', {});
  check(before.status === 200 || before.status === 400, 'the own page reads the token state', before.text);

  // Each attack tries to store a token; nothing may be stored.
  const attacks = [
    ['no secret', { host: t.host, origin: t.origin }, 'forbidden: missing or wrong launch secret\n'],
    ['a wrong secret', { host: t.host, origin: t.origin, cookie: `orvane_k_${t.port}=${'0'.repeat(64)}` }, 'forbidden: missing or wrong launch secret\n'],
    ['the secret under another port\'s cookie', { host: t.host, origin: t.origin, cookie: t.cookie.replace(`_${t.port}=`, `_${t.port + 1}=`) }, 'forbidden: missing or wrong launch secret\n'],
    ['a foreign Origin', { host: t.host, origin: 'https://evil.example', cookie: t.cookie }, 'forbidden: foreign origin\n'],
    ['a null Origin', { host: t.host, origin: 'null', cookie: t.cookie }, 'forbidden: foreign origin\n'],
    ['a foreign Host', { host: `evil.example:${t.port}`, origin: t.origin, cookie: t.cookie }, 'forbidden: unknown host\n'],
    ['a DNS-rebinding Host', { host: `rebind.127.0.0.1.nip.io:${t.port}`, origin: `http://rebind.127.0.0.1.nip.io:${t.port}`, cookie: t.cookie }, 'forbidden: unknown host\n'],
    ['a Host on another port', { host: `127.0.0.1:${t.port + 1}`, origin: t.origin, cookie: t.cookie }, 'forbidden: unknown host\n'],
  ];
  for (const [what, headers, text] of attacks) {
    await step(what, async () => {
      const r = await raw(t.port, {
        target: '/ipc/store_token',
        headers: { 'content-type': 'text/plain', ...headers },
        body: JSON.stringify({ token: 'attacker-token' }),
      });
      equal([r.status, r.body], [403, text], `${what}: 403`);
      const after = await call(t, 'get_token', {});
      equal([after.status, after.value], [before.status, before.value], `${what}: nothing stored`);
    });
  }

  await step('an attacked exit_app leaves the program running', async () => {
    const r = await raw(t.port, { target: '/ipc/exit_app', headers: { host: `evil.example:${t.port}`, cookie: t.cookie } });
    equal(r.status, 403, 'refused');
    const alive = await call(t, 'get_cli_args', {});
    equal(alive.status, 200, 'still answering');
  });

  await step('the events socket', async () => {
    equal(await upgrade({ Host: t.host, Origin: 'https://evil.example', Cookie: t.cookie }), 403, 'foreign Origin');
    equal(await upgrade({ Host: t.host, Origin: t.origin }), 403, 'no secret');
    equal(await upgrade({ Host: `evil.example:${t.port}`, Origin: t.origin, Cookie: t.cookie }), 403, 'foreign Host');
    equal(await upgrade({ Host: t.host, Origin: t.origin, Cookie: t.cookie }), 101, 'the own page is admitted');
  });

  await step('the own page still stores and reads its token', async () => {
    const stored = await call(t, 'store_token', { token: 'own-page-token' });
    equal(stored.status, 200, 'store_token from the own page');
    const read = await call(t, 'get_token', {});
    equal(read.value, 'own-page-token', 'read back');
    await call(t, 'delete_token', {});
  });
});
