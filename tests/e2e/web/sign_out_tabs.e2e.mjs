// "Sair" in one tab reaches the others by themselves: tab B, left on the monitorings page with
// the folder "Ativo", shows the sign-in form at its next read of the program's state (the page's
// 15 s read-back) without an action of its own, after one load, and then stays quiet: no second
// load, no monitoring started or stopped, no token removed.
import fs from 'node:fs';
import path from 'node:path';
import { HANG_MS, binaries, check, equal, launchBrowser, playwright, recordCalls, runSuite, sandbox, signIn, startProgram, startService, step } from './common.mjs';
import { linkFolder } from '../program/common.mjs';
import { countLoads, signOut } from './sessions.mjs';

// The page reads the sign-in back every 15 s: a limit well past it only stops a hang.
const NOTICE_LIMIT_MS = 45_000;
const QUIET_MS = 20_000;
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

await runSuite(() => ({ browser, app, svc }), async () => {
  await a.goto(app.address);
  await a.getByTestId('login-form').waitFor({ timeout: HANG_MS });
  await signIn(a, svc);
  await linkFolder(browser, a, 'Ensaio de Família', watched);
  const b = await browser.newPage();
  await b.goto(`${origin}/monitorings`);
  await b.getByText('🟢 Ativo').first().waitFor();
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
});
