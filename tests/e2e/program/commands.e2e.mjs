// Every command of the table called with malformed arguments through the loopback transport:
// the shell's exact argument error (or the command's own refusal), never the placeholder, and
// the process stays alive; exit_app, called last, ends it cleanly.
import { binaries, call, check, commandNames, equal, quitProgram, runSuite, sandbox, startProgram, startService, step, transport } from './common.mjs';

// Commands that ask an actor which only starts serving once the user's database is open: before
// sign-in their answer waits in the actor's mailbox, so they are awaited after signing in.
const WAITS_FOR_DATABASE = new Set(['get_active_monitors']);
// Any other call must answer; one that does not is reported by name instead of running into the
// suite's time-out.
const ANSWER_BOUND_MS = 60_000;

const bins = binaries();
const { dir, env } = sandbox('program-commands');
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const t = transport(app.address);

const alive = () => app.child.exitCode === null && app.child.signalCode === null;
const placeholder = (r) => typeof r.text === 'string' && r.text.includes('not implemented yet');
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

async function answered(name, args) {
  let timer;
  const bound = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${name} did not answer within ${ANSWER_BOUND_MS} ms`)), ANSWER_BOUND_MS);
  });
  try {
    return await Promise.race([call(t, name, args), bound]);
  } finally {
    clearTimeout(timer);
  }
}

// Signs the demo account in the way the page does: the service's sign-in, then the token and the
// user's database through the transport.
async function signIn() {
  const r = await fetch(new URL('login', svc.apiUrl.endsWith('/') ? svc.apiUrl : svc.apiUrl + '/'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: svc.email, password: svc.password }),
  });
  const { data } = await r.json();
  equal((await answered('store_token', { token: data.token })).status, 200, 'store_token');
  const init = await answered('init_user_database', { userId: String(data.user.id), userName: data.user.nome, userEmail: data.user.email });
  equal(init.status, 200, 'init_user_database');
}

await runSuite(() => ({ app, svc }), async () => {
  const names = commandNames();
  equal(names.length, 134, 'the table holds 134 commands');
  equal(new Set(names).size, 134, 'no name twice');

  const ordered = [...names.filter((n) => n !== 'exit_app'), 'exit_app'];
  const argError = new Map();
  const waiting = [];
  for (const name of ordered.slice(0, -1)) {
    if (WAITS_FOR_DATABASE.has(name)) {
      // Taking no arguments, an empty object is answered once the database is open; a body
      // that is not JSON is refused at once.
      const refused = await answered(name, '{"unterminated');
      check(refused.status === 400, `${name}: a body that is not JSON is refused`, `${refused.status} ${refused.text}`);
      waiting.push([name, call(t, name, {})]);
      continue;
    }
    const started = Date.now();
    await step(`${name}: empty arguments, then a wrong type`, async () => {
      const first = await answered(name, {});
      check(!placeholder(first), `${name} has a real handler`, first.text);
      check(first.status === 200 || first.status === 400, `${name} answers a value or an error`, `${first.status} ${first.text}`);
      const m =
        first.status === 400 && typeof first.value === 'string'
          ? first.value.match(new RegExp(`^invalid args \`([^\`]+)\` for command \`${escape(name)}\`: (.*)$`))
          : null;
      if (m) {
        const key = m[1];
        argError.set(name, key);
        equal(m[2], `command ${name} missing required key ${key}`, `${name}: exact missing-key error`);
        // The same key with a value of no type a command takes.
        const second = await answered(name, { [key]: [[[{ x: null }]]] });
        check(!placeholder(second), `${name} second call is real`, second.text);
        check(second.status === 400, `${name}: a wrong-typed ${key} is refused`, `${second.status} ${second.text}`);
        if (typeof second.value === 'string' && second.value.startsWith('invalid args')) {
          check(
            new RegExp(`^invalid args \`[^\`]+\` for command \`${escape(name)}\`: .+`).test(second.value),
            `${name}: the wrong type names key and command`,
            second.value,
          );
        }
      }
      // Not JSON at all.
      const third = await answered(name, '{"unterminated');
      check(!placeholder(third), `${name} third call is real`, third.text);
      check(third.status === 400, `${name}: a body that is not JSON is refused`, `${third.status} ${third.text}`);
      check(alive(), `${name}: the program is alive`);
    });
    const took = Date.now() - started;
    if (took > 3000) console.log(`note: ${name} took ${took} ms for its three calls`);
  }
  console.log(`${argError.size} commands refused empty arguments with the missing-key error`);
  check(argError.size > 60, 'most commands take arguments and say which one is missing', String(argError.size));

  await step('an unknown name and a name differing only in case', async () => {
    const unknown = await call(t, 'no_such_command', {});
    equal([unknown.status, unknown.value], [400, 'Command no_such_command not found'], 'unknown name');
    const upper = await call(t, 'GET_TOKEN', {});
    equal([upper.status, upper.value], [400, 'Command GET_TOKEN not found'], 'names match exactly');
    check(alive(), 'still alive');
  });

  await step('after sign-in the calls that waited for the database answer', async () => {
    await signIn();
    for (const [name, ...pending] of waiting) {
      for (const r of await Promise.all(pending)) equal([r.status, r.value], [200, []], `${name} answers once the database is open`);
    }
    check(alive(), 'still alive');
  });

  await step('the program still answers after all of them', async () => {
    const r = await call(t, 'get_system_locale', {});
    equal(r.status, 200, 'get_system_locale answers');
  });

  await step('exit_app ends the program with status 0', async () => {
    equal(await quitProgram(app, t), 0, 'exit status');
  });
});
