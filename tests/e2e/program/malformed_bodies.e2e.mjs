// Every command of the table called with a body that carries no arguments (not JSON, JSON that
// is no object, invalid UTF-8): each answers an argument error, and neither the user's database
// nor the reference service changes. exit_app too refuses such a body and the program lives on.
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { binaries, check, commandNames, equal, quitProgram, raw, runSuite, sandbox, serviceSql, signInByCommands, startProgram, startService, step, transport } from './common.mjs';

const BODIES = [
  ['not JSON', Buffer.from('garbage{')],
  ['an array', Buffer.from('[1,"a",{"targetId":"x"}]')],
  ['a bare string', Buffer.from('"texto"')],
  ['a number', Buffer.from('7')],
  ['invalid UTF-8', Buffer.from([0x7b, 0x22, 0x74, 0x22, 0x3a, 0x22, 0xff, 0xfe, 0x22, 0x7d])],
];
const ANSWER_BOUND_MS = 60_000;

const bins = binaries();
const { dir, env } = sandbox('program-malformed');
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const t = transport(app.address);

const alive = () => app.child.exitCode === null && app.child.signalCode === null;

async function send(name, body) {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${name} did not answer within ${ANSWER_BOUND_MS} ms`)), ANSWER_BOUND_MS);
  });
  try {
    const r = await Promise.race([
      raw(t.port, {
        target: '/ipc/' + encodeURIComponent(name),
        headers: { host: t.host, origin: t.origin, cookie: t.cookie, 'content-type': 'text/plain' },
        body,
      }),
      bound,
    ]);
    let value = r.body;
    try {
      value = JSON.parse(r.body);
    } catch {}
    return { status: r.status, value, text: r.body };
  } finally {
    clearTimeout(timer);
  }
}

const jsonCall = (name, args) => send(name, Buffer.from(JSON.stringify(args)));

// Every table of a SQLite file as text, row by row; `skip` names tables only background work
// writes to (the program's own warnings).
function snapshot(file, skip = () => false) {
  const sqlite = process.env.ORVANE_SQLITE3 || 'sqlite3';
  const run = (sql) => execFileSync(sqlite, ['-cmd', '.timeout 10000', '-json', file, sql], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const tables = JSON.parse(run("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name") || '[]')
    .map((r) => r.name)
    .filter((n) => !skip(n));
  const out = {};
  for (const name of tables) out[name] = run(`SELECT * FROM "${name.replace(/"/g, '""')}" ORDER BY 1`);
  return out;
}

function userDatabase() {
  const found = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name === 'orvane.db') found.push(p);
    }
  };
  walk(env.XDG_DATA_HOME);
  return found[0];
}

const backgroundOnly = (name) => name.startsWith('system_logs');
const serviceFile = path.join(dir, 'service', 'service.db');

await runSuite(() => ({ app, svc }), async () => {
  const names = commandNames();
  equal(names.length, 134, 'the table holds 134 commands');
  await signInByCommands(t, svc);
  const albums = serviceSql(dir, "SELECT id FROM targets WHERE type = 'album' ORDER BY id LIMIT 1");
  check(albums.length === 1, 'the demo account has an album');
  // Some state a command could wrongly clear or change.
  equal((await jsonCall('ensure_target_exists', { targetId: String(albums[0].id), targetType: 'album', targetName: 'Férias', slug: null })).status, 200, 'a target');
  equal((await jsonCall('set_preference', { key: 'tema', value: 'escuro' })).status, 200, 'a preference');

  const db = userDatabase();
  check(!!db, "the user's database exists", env.XDG_DATA_HOME);
  const userBefore = snapshot(db, backgroundOnly);
  const serviceBefore = snapshot(serviceFile);

  const ordered = [...names.filter((n) => n !== 'exit_app'), 'exit_app'];
  const accepted = [];
  for (const name of ordered) {
    await step(`${name}: bodies that carry no arguments are refused`, async () => {
      for (const [what, body] of BODIES) {
        const r = await send(name, body);
        const clear = r.status === 400 && typeof r.value === 'string' && r.value.startsWith('invalid args') && r.value.includes(name);
        if (!clear) accepted.push(`${name} (${what}): ${r.status} ${r.text.slice(0, 200)}`);
        check(clear, `${name} refuses ${what} with an argument error`, `${r.status} ${r.text.slice(0, 200)}`);
      }
      check(alive(), `${name}: the program is alive`);
    });
  }
  if (accepted.length) console.log(`accepted:\n  ${accepted.join('\n  ')}`);

  await step('the argument errors name what is wrong', async () => {
    const cases = [
      ['clear_folder_cache', Buffer.from('[1]'), 'invalid args `targetId` for command `clear_folder_cache`: command clear_folder_cache missing required key targetId'],
      ['get_unread_count', Buffer.from('[1]'), 'invalid args for command `get_unread_count`: invalid type: sequence, expected a map'],
      ['get_queue_stats', Buffer.from('[1]'), 'invalid args `targetId` for command `get_queue_stats`: invalid type: sequence, expected a map'],
      ['create_album', Buffer.from('"x"'), 'invalid args `tipo` for command `create_album`: invalid type: string "x", expected a map'],
      ['get_unread_count', Buffer.from('{"a":'), 'invalid args for command `get_unread_count`: EOF while parsing a value at line 1 column 5'],
    ];
    for (const [name, body, text] of cases) {
      const r = await send(name, body);
      equal([r.status, r.value], [400, text], `${name} ${body.toString()}`);
    }
  });

  await step('nothing changed in the database or on the service', async () => {
    const userAfter = snapshot(db, backgroundOnly);
    for (const table of Object.keys(userBefore)) equal(userAfter[table], userBefore[table], `user table ${table}`);
    const serviceAfter = snapshot(serviceFile);
    for (const table of Object.keys(serviceBefore)) equal(serviceAfter[table], serviceBefore[table], `service table ${table}`);
  });

  await step('well-formed calls still work, and exit_app ends the program with 0', async () => {
    equal((await jsonCall('get_preference', { key: 'tema' })).value, 'escuro', 'the preference is still there');
    equal((await send('get_queue_stats', Buffer.from(''))).status, 200, 'an empty body is no payload');
    equal((await send('get_queue_stats', Buffer.from('null'))).status, 200, 'null is no payload');
    check(alive(), 'alive after the refused exit_app calls');
    equal(await quitProgram(app, t), 0, 'exit status');
  });
});
