// `make run` and service managers stop the program with SIGTERM, a terminal with SIGINT: either ends
// it in order (status 0), whichever of its threads the kernel hands the signal to.
import { binaries, equal, runSuite, sandbox, startProgram, startService, step } from './common.mjs';

const bins = binaries();
const { dir, env } = sandbox('program-stop-signals');
const svc = await startService(bins.service, dir);
const apps = [];
await runSuite(() => ({ svc }), async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    await step(`${signal} ends the program with status 0`, async () => {
      const app = await startProgram(bins.uploader, env, svc.apiUrl);
      apps.push(app);
      app.child.kill(signal);
      let timer;
      const status = await Promise.race([app.exited, new Promise((r) => (timer = setTimeout(() => r('still running'), 90_000)))]);
      clearTimeout(timer);
      equal(status, 0, 'exit status');
    });
  }
}, {
  stop: async () => {
    for (const app of apps) await app.stop();
  },
});
