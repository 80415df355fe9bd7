// Every command of the table called with malformed arguments through the loopback transport:
// the shell's exact argument error (or the command's own refusal), never the placeholder, and
// the process stays alive; exit_app, called last, ends it cleanly.
import { binaries, call, check, commandNames, equal, finish, sandbox, startProgram, startService, step, transport } from './common.mjs';

const bins = binaries();
const { dir, env } = sandbox('program-commands');
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const t = transport(app.address);
let code = 1;

const alive = () => app.child.exitCode === null && app.child.signalCode === null;
const placeholder = (r) => typeof r.text === 'string' && r.text.includes('not implemented yet');
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

try {
  const names = commandNames();
  equal(names.length, 134, 'the table holds 134 commands');
  equal(new Set(names).size, 134, 'no name twice');

  const ordered = [...names.filter((n) => n !== 'exit_app'), 'exit_app'];
  const argError = new Map();
  for (const name of ordered.slice(0, -1)) {
    const started = Date.now();
    await step(`${name}: empty arguments, then a wrong type`, async () => {
      const first = await call(t, name, {});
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
        const second = await call(t, name, { [key]: [[[{ x: null }]]] });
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
      const third = await call(t, name, '{"unterminated');
      check(!placeholder(third), `${name} third call is real`, third.text);
      check(third.status === 400 || !argError.has(name), `${name}: a body that is not JSON is refused`, `${third.status} ${third.text}`);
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

  await step('the program still answers after all of them', async () => {
    const r = await call(t, 'get_system_locale', {});
    equal(r.status, 200, 'get_system_locale answers');
  });

  await step('exit_app ends the program with status 0', async () => {
    await call(t, 'exit_app', {}).catch(() => null);
    const status = await Promise.race([app.exited, new Promise((r) => setTimeout(() => r('still running'), 30_000))]);
    equal(status, 0, 'exit status');
  });
  code = finish();
} catch (err) {
  console.log(`FAIL ${err instanceof Error ? err.stack : err}`);
} finally {
  await app.stop();
  await svc.stop();
}
process.exit(code);
