// The program killed with SIGKILL at random moments while a folder of 1,000 photos uploads, and
// started again each time on the same profile, as a user whose machine keeps crashing would:
// afterwards the album holds every photo exactly once (one media per original name, one stored
// object per original content), no row is left "uploading" and the database is intact.
//
// The moments come from a seeded generator: ORVANE_E2E_SEED=<printed seed> replays a run's delays
// (the interleaving inside the program is its own). The photos are a few KiB each: what is under
// test is the bookkeeping around each upload, not the transfer.
import fs from 'node:fs';
import path from 'node:path';
import {
  binaries, call, check, equal, linkFolderByCommands, monitorCards, openUserDatabase, programSql, quitProgram, resumeMonitorings, runSuite, sandbox,
  seededRandom, serviceTarget, signInByCommands, startProgram, startService, step, storedOnce, transport, waitFor, writeMedia,
} from './common.mjs';

const PHOTOS = 1000;
const KILLS = 6;
const seed = Number(process.env.ORVANE_E2E_SEED ?? Math.floor(Math.random() * 2 ** 31));
console.log(`seed=${seed} (ORVANE_E2E_SEED=${seed} replays the kill delays)`);
const random = seededRandom(seed);

const bins = binaries();
const { dir, env } = sandbox('program-crash-restart');
const watched = path.join(dir, 'Fotos');
fs.mkdirSync(watched, { recursive: true });
const svc = await startService(bins.service, dir);
let app = await startProgram(bins.uploader, env, svc.apiUrl);
let t = transport(app.address);

const alive = () => app.child.exitCode === null && app.child.signalCode === null;
const stats = async () => {
  const r = await call(t, 'get_queue_stats', {});
  return r.status === 200 ? r.value : null;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function killHard() {
  app.child.kill('SIGKILL');
  await app.exited;
}

// The program started again on the same profile, and what its page does on start-up with a
// signed-in user: the stored token, the user's database, the monitorings that were running.
async function restart(user) {
  app = await startProgram(bins.uploader, env, svc.apiUrl);
  t = transport(app.address);
  const token = await call(t, 'get_token', {});
  if (token.status !== 200 || token.value !== user.token) throw new Error(`the stored token after a restart: ${token.text}`);
  await openUserDatabase(t, user);
  return resumeMonitorings(t);
}

await runSuite(() => ({ app, svc }), async () => {
  const user = await signInByCommands(t, svc);
  const album = serviceTarget(dir, 'Casamento Ana e Bruno');
  const dbPath = (await call(t, 'get_database_path', { userId: user.id })).value?.path;
  check(typeof dbPath === 'string' && fs.existsSync(dbPath), "the user's database is open", String(dbPath));
  await linkFolderByCommands(t, album, watched);

  const files = [];
  for (let i = 0; i < PHOTOS; i++) files.push(writeMedia(watched, `IMG_${String(i).padStart(4, '0')}.jpg`, 2048 + ((i * 37) % 2048), `crash-${i}`));

  const lives = [];
  await step(`killed ${KILLS} times while uploading, restarted each time`, async () => {
    for (let k = 0; k < KILLS; k++) {
      // Killed only once this run of the program has uploaded something of its own, then after
      // a random while: in a transfer, a registration or the bookkeeping after it.
      const before = (await waitFor(stats, 'the queue counters')).done;
      if (before >= PHOTOS) break;
      await waitFor(async () => ((await stats())?.done ?? 0) > before, `an upload done in run ${k + 1}`, 100_000, 50);
      // Short enough that all six kills land before a fast machine has sent the whole queue: a
      // run of the program sends about two small photos a millisecond here.
      const delay = Math.floor(random() * 120);
      await sleep(delay);
      check(alive(), `run ${k + 1} is alive until its kill`);
      await killHard();
      const caught = programSql(dbPath, "SELECT COUNT(*) AS n, SUM(registration_sent) AS sent FROM uploads WHERE status = 'uploading'")[0];
      const [{ n: doneAtKill }] = programSql(dbPath, "SELECT COUNT(*) AS n FROM uploads WHERE status = 'done'");
      lives.push({ delay, doneAtKill, uploading: caught.n, registrationSent: caught.sent ?? 0 });
      let resumed = await restart(user);
      if (resumed !== 1) throw new Error(`${resumed} monitorings resumed after restart ${k + 1}`);
      // Now and then killed again while starting up: in the recovery of the rows the last kill
      // left, or in the scan of the folder.
      if (random() < 0.3) {
        const early = Math.floor(random() * 400);
        await sleep(early);
        await killHard();
        lives.push({ early });
        resumed = await restart(user);
        if (resumed !== 1) throw new Error(`${resumed} monitorings resumed after an early kill`);
      }
    }
    console.log(`     runs: ${JSON.stringify(lives)}`);
    const uploading = lives.filter((l) => l.early === undefined).length;
    check(uploading >= 5, `at least 5 kills landed while uploading (${uploading})`);
  });

  await step('after the last restart every photo ends "done"', async () => {
    await waitFor(async () => {
      const s = await stats();
      return s && s.done + s.failed >= PHOTOS && s.pending === 0 && s.uploading === 0 ? s : null;
    }, `all ${PHOTOS} uploads finished`, 180_000, 500);
    const s = await stats();
    equal([s.total, s.done, s.failed], [PHOTOS, PHOTOS, 0], 'the queue holds every photo, done');
    if (s.failed) console.log(JSON.stringify(programSql(dbPath, "SELECT file_name, error FROM uploads WHERE status = 'failed' LIMIT 10")));
    equal(await monitorCards(t, album.id), { discovered: PHOTOS, queued: 0, uploaded: PHOTOS, failed: 0, ignored: 0 }, "the monitoring's cards count each photo once");
  });

  await step('the upload sessions the kills left open were closed at the next start and list', async () => {
    // The last busy period closes at the pool's next pass after the queue drained.
    const sessions = await waitFor(async () => {
      const r = await call(t, 'get_upload_sessions', { limit: 1000 });
      if (r.status !== 200) throw new Error(`get_upload_sessions: ${r.status} ${r.text}`);
      return r.value.length > 0 && r.value.every((s) => !s.is_active) ? r.value : null;
    }, 'every upload session closed', 90_000, 500);
    // Closed at start-up: only the end and the length written, no worker figures.
    const closedAtStart = sessions.filter((s) => s.avg_workers === null);
    check(closedAtStart.length >= 1, 'a session left open by a kill was closed when the program started again', JSON.stringify(sessions));
    equal(sessions.filter((s) => !Number.isInteger(s.duration_ms) || s.duration_ms < 0).length, 0, 'every session has its length in whole milliseconds');
    const active = await call(t, 'get_active_upload_session', {});
    equal([active.status, active.value], [200, null], 'no session is left open');
  });

  equal(await quitProgram(app, t), 0, 'the program quits on request with status 0');

  await step("the program's database after it stopped", async () => {
    equal(programSql(dbPath, 'PRAGMA integrity_check').map((r) => r.integrity_check), ['ok'], 'integrity_check is ok');
    equal(programSql(dbPath, "SELECT COUNT(*) AS n FROM uploads WHERE status = 'uploading'")[0].n, 0, 'no row is left "uploading"');
    equal(programSql(dbPath, 'SELECT status, COUNT(*) AS n FROM uploads GROUP BY status'), [{ status: 'done', n: PHOTOS }], 'every row is "done"');
  });

  await step('the service holds every photo exactly once', async () => {
    const { media, problems } = storedOnce(dir, album.id, files);
    equal(problems.slice(0, 20), [], 'each photo is one media holding its bytes, in one stored object');
    equal(media, PHOTOS, `${PHOTOS} media in the album`);
  });
}, { onFailure: () => console.log(`seed=${seed}`) });
