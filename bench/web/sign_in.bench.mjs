// Time from navigation to the visible sign-in form (the page's own mark when the form mounts),
// signed out, over repeated loads of the page from the program in headless mode. Asserts nothing.
import { report, runProgram } from './common.mjs';

const RUNS = Number(process.env.SIGN_IN_RUNS ?? 15);

await runProgram(
  'bench-sign-in',
  async ({ page, app }) => {
    // The first load (before this body) filled the browser's cache; the program's files carry no
    // cache lifetime, so every load asks for them again either way.
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      await page.goto(app.address);
      await page.getByTestId('login-form').waitFor({ timeout: 60_000 });
      times.push(await page.evaluate(() => performance.getEntriesByName('login-form-visible')[0]?.startTime ?? NaN));
    }
    report('navigation to the visible sign-in form', times, 1000);
  },
  { signIn: false },
);
