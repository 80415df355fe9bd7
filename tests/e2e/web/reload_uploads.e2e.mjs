// A load of the page is no sign-in: F5 of the album page, a second tab and a bookmark opened
// while 200 photos and then a video in parts go up leave the uploads alone. Each photo is PUT
// once, the video is started once and each of its parts PUT once, every row ends "done" after one
// attempt, the program never says it ended the user's work, and the page never shows the sign-in
// form (a `get_token` racing each load is answered with the token).
import fs from 'node:fs';
import path from 'node:path';
import { HANG_MS, binaries, check, control, equal, launchBrowser, pageInvoke, playwright, runSuite, sandbox, signIn, startProgram, startService, step, waitFor } from './common.mjs';
import { linkFolder, programSql, storedOnce, writeMedia, writeSparseVideo } from '../program/common.mjs';
import { UPLOAD_CUT, WORK_ENDED, load, logLinesWith, readTokenWhile, tokenKept, watchSignInForm } from './loads.mjs';

const PHOTOS = 200;
// Just over the program's multipart threshold (100 MiB): 11 parts of 10 MiB.
const VIDEO_BYTES = 101 * 1024 * 1024;
const VIDEO_PARTS = 11;
const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('web-reload-uploads');
const watched = path.join(dir, 'Ensaio');
fs.mkdirSync(watched, { recursive: true });
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
const signInForm = await watchSignInForm(browser);
const origin = new URL(app.address).origin;

let dbFile = '';
let albumId = '';
let token = '';
const requests = async () => (await control(svc, 'GET', 'requests')) ?? [];
const rows = (where) => programSql(dbFile, `SELECT file_name, status, retries, error FROM uploads WHERE ${where} ORDER BY file_name`);
const doneCount = () => programSql(dbFile, "SELECT COUNT(*) AS n FROM uploads WHERE status = 'done'")[0].n;
const partNumber = (r) => Number(new URLSearchParams(r.query ?? '').get('partNumber') ?? 0);
const partPuts = async () => (await requests()).filter((r) => r.server === 'storage' && r.method === 'PUT' && partNumber(r) > 0);

// The loads of one phase: each waits until the uploads moved on since the one before, so the
// loads are spread over the upload; `moved()` answers a count that grows while it goes.
const LOADS = [
  { how: 'reload' },
  { how: 'reload' },
  { how: 'second tab', route: '/queues' },
  { how: 'reload' },
  { how: 'bookmark', route: '/monitorings' },
  { how: 'bookmark', route: null },
  { how: 'reload' },
];
async function loadsDuring(what, moved, finished) {
  const log = [];
  let other = null;
  let last = await moved();
  for (const l of LOADS) {
    await waitFor(async () => (await moved()) > last || (await finished()), `${what}: the upload moving on`, 120_000, 100);
    last = await moved();
    if (await finished()) break;
    const albumPage = `${origin}/upload/album/${albumId}`;
    // The tab that is not loaded reads the token meanwhile, as the page's own calls do.
    if (l.how === 'second tab') {
      other = await browser.newPage();
      const doing = load(other, 'goto', `${origin}${l.route}`);
      log.push({ how: l.how, at: last, tokenFailures: await readTokenWhile(page, token, doing) });
      continue;
    }
    const doing = load(page, l.how === 'reload' ? 'reload' : 'goto', l.route ? `${origin}${l.route}` : albumPage);
    const tokenFailures = other ? await readTokenWhile(other, token, doing) : (await doing, []);
    log.push({ how: l.how, at: last, tokenFailures });
  }
  await other?.close();
  return log;
}

function checkLoads(what, log, total) {
  console.log(`     ${what}: ${log.map((l) => `${l.how}@${l.at}`).join(', ')}`);
  check(log.length >= 5 && log.filter((l) => l.at < total).length >= 5, `${what}: at least five loads while it went up`, JSON.stringify(log.map((l) => l.at)));
  const failed = log.flatMap((l) => l.tokenFailures.map((f) => `${l.how}: ${f}`));
  equal(failed, [], `${what}: every get_token racing a load is answered with the token`);
}

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  await page.getByTestId('login-form').waitFor({ timeout: HANG_MS });
  await signIn(page, svc);
  token = (await pageInvoke(page, 'get_token', {})).ok;
  check(typeof token === 'string' && token.length > 0, 'signed in, with a token');
  const user = JSON.parse(await page.evaluate(() => localStorage.getItem('orvane_user')));
  dbFile = (await pageInvoke(page, 'get_database_path', { userId: String(user.id) })).ok?.path ?? '';
  albumId = await linkFolder(browser, page, 'Ensaio de Família', watched);
  signInForm.on = true;
  const logMark = app.lines.length;

  const photos = [];
  await step(`${PHOTOS} photos going up with slow PUTs, loads meanwhile`, async () => {
    await control(svc, 'DELETE', 'requests');
    await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', delay_ms: 700, times: 0 });
    for (let i = 0; i < PHOTOS; i++) photos.push(writeMedia(watched, `IMG_${String(i).padStart(4, '0')}.jpg`, 3000 + i, `reload-uploads-${i}`));
    const log = await loadsDuring('photos', doneCount, async () => doneCount() >= PHOTOS);
    checkLoads('photos', log, PHOTOS);
    await waitFor(() => doneCount() >= PHOTOS, `${PHOTOS} photos done`, 600_000, 500);
  });

  // A claim of a row counts its attempt (`retries` 1 after one); a cut upload's return to the
  // queue and its claim again add two.
  await step('each photo was PUT once and ended done after one attempt', async () => {
    const puts = (await requests()).filter((r) => r.server === 'storage' && r.method === 'PUT');
    const byPath = new Map();
    for (const r of puts) byPath.set(r.path, (byPath.get(r.path) ?? 0) + 1);
    equal([puts.length, byPath.size], [PHOTOS, PHOTOS], 'PUTs to the object store, and objects they wrote');
    const stored = storedOnce(dir, albumId, photos);
    equal(stored.problems, [], 'each photo stored once, with its bytes');
    const off = rows("media_type = 'photo' AND (status <> 'done' OR retries <> 1)");
    equal(off.slice(0, 10), [], 'rows not done, or claimed more than once');
    equal(rows("media_type = 'photo'").length, PHOTOS, 'one row per photo');
  });

  const video = 'Cerimonia.mp4';
  await step('a video in parts going up with slow part PUTs, loads meanwhile', async () => {
    await control(svc, 'DELETE', 'faults');
    await control(svc, 'DELETE', 'requests');
    await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', delay_ms: 1500, times: 0 });
    writeSparseVideo(watched, video, VIDEO_BYTES, `reload-uploads-video-${Date.now()}`);
    const videoDone = async () => rows(`file_name = '${video}' AND status = 'done'`).length === 1;
    await waitFor(async () => (await partPuts()).length > 0, 'the first part PUT', 120_000, 100);
    const log = await loadsDuring('video', async () => (await partPuts()).length, videoDone);
    checkLoads('video', log, VIDEO_PARTS);
    await waitFor(videoDone, 'the video done', 600_000, 500);
  });

  await step('the video was started once and each part PUT once; its row done after one attempt', async () => {
    const all = await requests();
    const creates = all.filter((r) => r.server === 'api' && r.method === 'POST' && r.path.endsWith('/uploads/create-multipart'));
    equal(creates.length, 1, 'multipart starts');
    const parts = (await partPuts()).map(partNumber).sort((a, b) => a - b);
    equal(parts, Array.from({ length: VIDEO_PARTS }, (_, i) => i + 1), 'part numbers PUT');
    const ids = new Set((await partPuts()).map((r) => new URLSearchParams(r.query).get('uploadId')));
    equal(ids.size, 1, 'one multipart upload for all the parts');
    equal(rows(`file_name = '${video}'`).map((r) => [r.status, r.retries]), [['done', 1]], "the video's row");
  });

  await step("the user's work was never ended, and the page stayed signed in", async () => {
    equal(logLinesWith(app, logMark, WORK_ENDED).length, 0, `"${WORK_ENDED}" lines in the program's log`);
    equal(logLinesWith(app, logMark, UPLOAD_CUT).map((l) => l.slice(0, 200)).slice(0, 5), [], `"${UPLOAD_CUT}" lines`);
    equal(signInForm.seen, [], 'loads that showed the sign-in form');
    check(tokenKept(env), 'the token file is kept');
    equal((await pageInvoke(page, 'get_token', {})).ok, token, 'the token the program answers');
  });
});
