// Shared by the shell's browser and window tests: the harness process, line protocol, checks.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const SKIP = 77;

export function sandbox(name) {
  const base = process.env.ORVANE_TEST_TMP || os.tmpdir();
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
  return { dir, env };
}

// playwright-core from the front end's packages; nothing is downloaded.
export function playwright() {
  const candidates = [
    process.env.ORVANE_PLAYWRIGHT,
    process.env.ORVANE_WEB_DIR && path.join(process.env.ORVANE_WEB_DIR, 'node_modules', 'playwright-core'),
  ].filter(Boolean);
  for (const dir of candidates) {
    if (fs.existsSync(path.join(dir, 'package.json'))) return createRequire(import.meta.url)(dir);
  }
  return null;
}

// One harness process; lines it prints are awaited by prefix.
export class Harness {
  constructor(args, env, wrapper = []) {
    const exe = process.env.ORVANE_HARNESS;
    const argv = [...wrapper, exe, ...args];
    this.child = spawn(argv[0], argv.slice(1), { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const w of [...this.waiters]) w();
    });
  }

  send(line) {
    this.child.stdin.write(line + '\n');
  }

  // The next line (after `from`) that starts with `prefix`.
  async line(prefix, timeoutMs = 60000) {
    const start = this.cursor ?? 0;
    const found = () => {
      for (let i = start; i < this.lines.length; i++) {
        if (this.lines[i].startsWith(prefix)) {
          this.cursor = i + 1;
          return this.lines[i];
        }
      }
      return null;
    };
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no "${prefix}" line; got ${JSON.stringify(this.lines)}`)), timeoutMs);
      const check = () => {
        const l = found();
        if (l !== null) {
          clearTimeout(timer);
          this.waiters = this.waiters.filter((w) => w !== check);
          resolve(l);
        }
      };
      this.waiters.push(check);
      check();
    });
  }

  async stop() {
    if (this.child.exitCode !== null) return this.child.exitCode;
    this.send('quit');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 15000);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}

let failures = 0;
let passes = 0;
export function check(ok, what, detail = '') {
  if (ok) {
    passes++;
    console.log(`ok   ${what}`);
  } else {
    failures++;
    console.log(`FAIL ${what} ${detail}`);
  }
}
// Member order does not count (the web view's JSON keeps its own).
const canonical = (v) =>
  Array.isArray(v)
    ? v.map(canonical)
    : v && typeof v === 'object'
      ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, canonical(v[k])]))
      : v;
export function equal(actual, expected, what) {
  const a = JSON.stringify(canonical(actual));
  const e = JSON.stringify(canonical(expected));
  check(a === e, what, `\n     got      ${a}\n     expected ${e}`);
}
export function finish() {
  console.log(`${passes} passed, ${failures} failed`);
  process.exit(failures ? 1 : 0);
}
