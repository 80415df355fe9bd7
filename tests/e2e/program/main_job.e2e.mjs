// The main job as a user does it through the page: sign in, link a folder to an album, copy
// photos and a video into it; every file ends "done" and the service holds each once, with its
// exact bytes, in the remote folder named after its local subfolder.
//
// 50 photos and one 6 MiB video rather than hundreds of photos and videos of hundreds of MiB:
// the engine's paths (folder creation, single and multi-worker uploads, the video's own
// registration) are the same at this size, and the suite stays within a few minutes on a busy
// two-core machine. Volume is the benchmarks' business.
//
// Headless mode has no native folder chooser, so the test answers the page's folder request with
// the temp folder; everything else is the program's own. With ORVANE_SCREENSHOT naming a file, the
// queue page is saved there at the end.
import fs from 'node:fs';
import path from 'node:path';
import {
  binaries, check, equal, launchBrowser, linkFolder, pageInvoke, playwright, runSuite, sandbox, serviceMedia, sha256, signIn,
  startProgram, startService, step, waitFor, writeMedia,
} from './common.mjs';

const bins = binaries();
const pw = playwright();
const { dir, env } = sandbox('program-main-job');
const watched = path.join(dir, 'Fotos do casamento');
fs.mkdirSync(watched, { recursive: true });
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const browser = await launchBrowser(pw, dir);
const page = browser.pages()[0] ?? (await browser.newPage());
const ALBUM = 'Casamento Ana e Bruno';

const doneUploads = async () => {
  const r = await pageInvoke(page, 'query_uploads_paginated', { params: { page: 1, per_page: 200, status: 'done' } });
  return r.ok?.items ?? [];
};

await runSuite(() => ({ browser, app, svc }), async () => {
  await page.goto(app.address);
  await page.getByTestId('login-form').waitFor();
  await signIn(page, svc);
  const albumId = await linkFolder(browser, page, ALBUM, watched);

  const files = [];
  await step('50 photos in two subfolders and a video are copied in', async () => {
    for (let i = 0; i < 50; i++) {
      const sub = i < 25 ? 'Cerimônia' : 'Festa';
      files.push(writeMedia(watched, `${sub}/IMG_${String(i).padStart(4, '0')}.jpg`, 150_000 + i * 997, `photo-${i}`));
    }
    files.push(writeMedia(watched, 'Festa/VID_0001.mp4', 6 << 20, 'video-1'));
    check(files.length === 51, 'the files are written');
  });

  await step('every file ends "done"', async () => {
    await waitFor(async () => (await doneUploads()).length === files.length, `${files.length} done uploads`, 150_000, 1000);
    const done = await doneUploads();
    equal(done.map((u) => u.file_name).sort(), files.map((f) => f.name).sort(), 'the done uploads are the copied files');
    const stats = (await pageInvoke(page, 'get_queue_stats', {})).ok;
    equal([stats?.total, stats?.done, stats?.pending, stats?.uploading, stats?.failed], [51, 51, 0, 0, 0], 'the queue holds only the done uploads');
  });

  await step('the service holds each file once, whole, in the folder of its subfolder', async () => {
    const rows = serviceMedia(dir, albumId);
    for (const f of files) {
      const mine = rows.filter((r) => r.nome === f.name);
      const live = mine.filter((r) => r.deleted_at === null);
      if (!(mine.length === 1 && live.length === 1)) {
        check(false, `${f.relative} is held once`, JSON.stringify(mine));
        continue;
      }
      const [r] = live;
      const video = f.name.endsWith('.mp4');
      const where = { kind: r.kind, folder: r.folder, media: r.folder_media, parent: r.parent_id };
      const expected = { kind: video ? 'video' : 'photo', folder: path.dirname(f.relative), media: video ? 'videos' : 'fotos', parent: null };
      if (JSON.stringify(where) !== JSON.stringify(expected)) check(false, `${f.relative} is in its folder`, JSON.stringify({ where, expected }));
      else if (!r.file || sha256(fs.readFileSync(r.file)) !== f.sha256) check(false, `${f.relative} is stored whole`);
    }
    equal(rows.length, files.length, 'no other media in the album');
    check(true, 'each copied file is on the service once, whole, in its folder');
  });

  await step('the queue page shows the uploads done', async () => {
    await page.evaluate(() => {
      window.history.pushState(null, '', '/queues');
      window.dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByTestId('queues-table').waitFor();
    await waitFor(async () => (await page.locator('[data-testid="queue-row"][data-status="done"]').count()) > 0, 'done rows on the queue page');
    check(true, 'done rows are listed');
    if (process.env.ORVANE_SCREENSHOT) await page.screenshot({ path: process.env.ORVANE_SCREENSHOT });
  });
});
