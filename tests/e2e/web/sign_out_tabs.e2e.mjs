// A sign-in change in one tab reaches the others by themselves, at their next read of the
// program's state (the page's 15 s read-back), without an action of their own:
// - "Sair" in A: tab B, left on the monitorings page with the folder "Ativo", shows the sign-in
//   form after one load, and then stays quiet: no second load, no monitoring started or stopped,
//   no token removed;
// - both tabs on the sign-in form, A signs in: B shows the signed-in page after one load, then
//   stays quiet;
// - A signs out and in again, and B, before its read-back, chooses "Sair": the sign-in the
//   program holds (A's second) is the one revoked at the service, and no token stays stored.
import fs from 'node:fs';
import path from 'node:path';
import { HANG_MS, binaries, check, equal, launchBrowser, playwright, recordCalls, runSuite, sandbox, signIn, startProgram, startService, step } from './common.mjs';
import { linkFolder } from '../program/common.mjs';
import { carriedToken, countLoads, monitoringRestarted, signOut, storedToken, userShown, userStatusWith } from './sessions.mjs';

// The page reads the sign-in back every 15 s: a limit well past it only stops a hang.
const NOTICE_LIMIT_MS = 45_000;
const QUIET_MS = 20_000;
// B's "Sair" must come before B's next read-back; a round that missed it is run again.
const ROUNDS = 3;
const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-sign-out-tabs');
const watched = path.join(dir, 'Ensaio');
fs.mkdirSync(watched, { recursive: true });
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const a = browser.pages()[0] ?? (await browser.newPage());
const origin = new URL(app.address).origin;
const shots = path.join(process.env.ORVANE_TEST_TMP ?? dir, 'sign-out-tabs-shots');
fs.mkdirSync(shots, { recursive: true });
const isGetToken = (r) => new URL(r.url()).pathname === '/ipc/get_token';

await runSuite(() => ({ browser, app, svc }), async () => {
  await a.goto(app.address);
  await a.getByTestId('login-form').waitFor({ timeout: HANG_MS });
  await signIn(a, svc);
  const name = await userShown(a);
  await linkFolder(browser, a, 'Ensaio de Família', watched);
  const b = await browser.newPage();
  // B's own load starts its monitoring again; only what B does once that has settled counts.
  const restarted = monitoringRestarted(b);
  await b.goto(`${origin}/monitorings`);
  await b.getByText('🟢 Ativo').first().waitFor();
  await restarted;
  const calls = [];
  recordCalls(calls, b);
  const loads = countLoads(b);

  await step('"Sair" in A: B shows the sign-in form by itself, after one load', async () => {
    await signOut(a);
    const from = Date.now();
    await b.getByTestId('login-form').waitFor({ timeout: NOTICE_LIMIT_MS });
    console.log(`     B showed the sign-in form ${((Date.now() - from) / 1000).toFixed(1)} s after "Sair"`);
    equal(loads.n, 1, "B's loads");
    await b.screenshot({ path: path.join(shots, 'b-signed-out.png') });
  });

  await step('then B stays quiet: no other load, nothing started, stopped or removed', async () => {
    await b.waitForTimeout(QUIET_MS);
    equal(loads.n, 1, "B's loads after a further read-back");
    check((await b.getByTestId('login-form').count()) === 1, 'the sign-in form still shown');
    check((await b.getByText('🟢 Ativo').count()) === 0, 'no folder shown "Ativo"');
    const touched = calls.filter((c) => ['start_monitor', 'stop_monitor', 'update_monitor_status', 'delete_token'].includes(c.name)).map((c) => c.name);
    equal(touched, [], "B's calls that start, stop or remove anything");
  });

  await step('both on the sign-in form, A signs in: B shows the signed-in page by itself, after one load, then stays quiet', async () => {
    const signedIn = countLoads(b);
    await signIn(a, svc);
    const from = Date.now();
    await b.getByTestId('app-header').waitFor({ timeout: NOTICE_LIMIT_MS });
    console.log(`     B showed the signed-in page ${((Date.now() - from) / 1000).toFixed(1)} s after A's sign-in`);
    equal(signedIn.n, 1, "B's loads");
    equal(await userShown(b), name, 'the user B shows');
    equal(await storedToken(b), await storedToken(a), 'the token B reads is the one of A\'s sign-in');
    await b.screenshot({ path: path.join(shots, 'b-signed-in.png') });
    await b.waitForTimeout(QUIET_MS);
    equal(signedIn.n, 1, "B's loads after a further read-back");
    check((await b.getByTestId('app-header').count()) === 1, 'the signed-in page still shown');
    check((await b.getByTestId('login-form').count()) === 0, 'no sign-in form');
  });

  await step('A signs out and in again; B, before its read-back, chooses "Sair": the sign-in the program holds is revoked, no token stays', async () => {
    // Signed in from the step before; loaded by hand when that step failed, so this one still runs.
    if ((await b.getByTestId('app-header').count()) === 0) await b.reload();
    await b.getByTestId('app-header').waitFor();
    let second = null;
    let moved = null;
    for (let round = 1; round <= ROUNDS && second === null; round++) {
      // Just after one of B's read-backs: the next one is 15 s away.
      await b.waitForRequest(isGetToken, { timeout: NOTICE_LIMIT_MS });
      const first = await storedToken(a);
      moved = countLoads(b);
      await signOut(a);
      await signIn(a, svc);
      const now = await storedToken(a);
      check(typeof now === 'string' && now !== '' && now !== first, `round ${round}: A's second sign-in stored a token of its own`);
      if (moved.n === 0) second = now;
      else {
        console.log(`     round ${round}: B read the sign-in back meanwhile (${moved.n} loads); again`);
        await b.getByTestId('app-header').waitFor();
      }
    }
    check(second !== null, `B still held the token of A's first sign-in in one of ${ROUNDS} rounds`);
    const sent = carriedToken(b, (r) => r.method() === 'POST' && r.url().startsWith(svc.apiUrl) && new URL(r.url()).pathname.endsWith('/logout'));
    await signOut(b);
    equal(moved.n, 0, "B's loads from A's sign-out to B's own");
    equal(await sent, second, "the token B's POST /logout carried");
    equal(await userStatusWith(svc, second), 401, "GET /user with A's second token");
    equal(await storedToken(a), null, 'the token the program holds');
    await b.screenshot({ path: path.join(shots, 'b-sair.png') });
  });
});
