// Prints what the start-up page loads: the entry script with its preloads, and the styles.
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

// Where vite.config.ts put the build: the program's build folder, or dist/ by hand.
const dist = process.env.ORVANE_WEB_OUT || new URL('../dist/', import.meta.url).pathname;
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const refs = (re) => [...html.matchAll(re)].map((m) => m[1].replace(/^\//, ''));
const scripts = [...refs(/<script[^>]+src="([^"]+)"/g), ...refs(/<link[^>]+rel="modulepreload"[^>]+href="([^"]+)"/g)];
const styles = refs(/<link[^>]+rel="stylesheet"[^>]+href="([^"]+)"/g);
const size = (files) => files.reduce((n, f) => n + statSync(join(dist, f)).size, 0);
const kb = (n) => `${(n / 1024).toFixed(1)} kB`;
console.log(`bench: start-up scripts (entry + preloads) ${kb(size(scripts))} in ${scripts.length} file(s)`);
console.log(`bench: start-up styles ${kb(size(styles))}`);
