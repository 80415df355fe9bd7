// Shared by the whole-program tests: raw requests to the loopback transport with every header
// chosen by the test, and the table of command names read from the dispatcher's source.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export * from '../web/common.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// The 134 names, in the table's order.
export function commandNames() {
  const text = fs.readFileSync(path.join(root, 'src/interface/dispatcher.cpp'), 'utf8');
  const table = text.slice(text.indexOf('kTable{{'), text.indexOf('}};', text.indexOf('kTable{{')));
  return [...table.matchAll(/\{"([^"]+)",\s*(?:S|A|Mode::\w+)\}/g)].map((m) => m[1]);
}

// Where and how the program's own page speaks to it.
export function transport(address) {
  const url = new URL(address);
  const port = Number(url.port);
  return {
    port,
    host: `127.0.0.1:${port}`,
    origin: url.origin,
    cookie: `orvane_k_${port}=${url.searchParams.get('k')}`,
  };
}

export function raw(port, { method = 'POST', target, headers = {}, body = '' }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, setHost: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A command call exactly as the own page makes it.
export async function call(t, name, args, extraHeaders = {}) {
  const body = typeof args === 'string' ? args : JSON.stringify(args ?? {});
  const r = await raw(t.port, {
    target: '/ipc/' + encodeURIComponent(name),
    headers: { host: t.host, origin: t.origin, cookie: t.cookie, 'content-type': 'text/plain', ...extraHeaders },
    body,
  });
  let value = null;
  try {
    value = r.body ? JSON.parse(r.body) : null;
  } catch {
    value = r.body;
  }
  return { status: r.status, value, text: r.body };
}
