// `make run` and service managers stop the program with SIGTERM, a terminal with SIGINT: either ends
// it in order (status 0), whichever of its threads the kernel hands the signal to.
import { binaries, equal, finish, sandbox, startProgram, startService, step } from './common.mjs';

const bins = binaries();
const { dir, env } = sandbox('program-stop-signals');
const svc = await startService(bins.service, dir);
let code = 1;
const apps = [];
try {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    await step(`${signal} ends the program with status 0`, async () => {
      const app = await startProgram(bins.uploader, env, svc.apiUrl);
      apps.push(app);
      app.child.kill(signal);
      let timer;
      const status = await Promise.race([app.exited, new Promise((r) => (timer = setTimeout(() => r('still running'), 30_000)))]);
      clearTimeout(timer);
      equal(status, 0, 'exit status');
    });
  }
  code = finish();
} catch (err) {
  console.log(`FAIL ${err instanceof Error ? err.stack : err}`);
} finally {
  for (const app of apps) await app.stop();
  await svc.stop();
}
process.exit(code);
