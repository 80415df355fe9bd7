// A folder of 500 photos uploaded while the service misbehaves on about one request in ten: 5xx
// answers, reset connections and expired addresses, on the api and on the object store, among
// them registrations the service stored whose answer never arrived. Every photo ends "done", and
// the album holds each exactly once (one media per original name, one stored object per content).
import fs from 'node:fs';
import path from 'node:path';
import {
  binaries, call, check, control, equal, linkFolderByCommands, monitorCards, programSql, quitProgram, runSuite, sandbox, seededRandom, serviceTarget,
  signInByCommands, startProgram, startService, step, storedOnce, transport, waitFor, writeMedia,
} from './common.mjs';

const PHOTOS = 500;
const seed = Number(process.env.ORVANE_E2E_SEED ?? Math.floor(Math.random() * 2 ** 31));
console.log(`seed=${seed} (ORVANE_E2E_SEED=${seed} replays the choice of faults)`);
const random = seededRandom(seed);

const bins = binaries();
const { dir, env } = sandbox('program-faults');
const watched = path.join(dir, 'Fotos');
fs.mkdirSync(watched, { recursive: true });
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const t = transport(app.address);

const api = new URL(svc.apiUrl).pathname.replace(/\/$/, '');
const EXPIRED =
  '<?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>';
// Each fault meets the next request it matches. Without a status the service does the work and
// only then drops or cuts the answer.
const LOST_REGISTRATION = { server: 'api', method: 'POST', path: `${api}/up/salvar-foto`, times: 1, close: true };
const OTHERS = [
  { server: 'api', method: 'POST', path: `${api}/up/salvar-foto`, times: 1, status: 503 },
  { server: 'api', method: 'POST', path: `${api}/up/salvar-foto`, times: 1, status: 502, close: true },
  { server: 'api', path: `${api}/uploads/url-pre-assinada`, times: 1, status: 500 },
  { server: 'api', path: `${api}/uploads/url-pre-assinada`, times: 1, close: true },
  { server: 'api', path: `${api}/uploads/url-pre-assinada`, times: 1, cut_body: 10 },
  { server: 'storage', method: 'PUT', path: '/*', times: 1, close: true },
  { server: 'storage', method: 'PUT', path: '/*', times: 1, status: 500 },
  { server: 'storage', method: 'PUT', path: '/*', times: 1, status: 503, close: true },
  { server: 'storage', method: 'PUT', path: '/*', times: 1, status: 403, body: EXPIRED },
];

const stats = async () => {
  const r = await call(t, 'get_queue_stats', {});
  return r.status === 200 ? r.value : null;
};

// About three requests go to the service per photo: three faults for every ten photos finished,
// one of them always a lost registration answer, the other two of different kinds.
let injected = 0;
let seen = -10;
let injecting = true;
async function inject() {
  while (injecting) {
    const s = await stats().catch(() => null);
    const finished = s ? s.done + s.failed : 0;
    while (finished >= seen + 10 && injected < PHOTOS) {
      seen += 10;
      const a = Math.floor(random() * OTHERS.length);
      const b = (a + 1 + Math.floor(random() * (OTHERS.length - 1))) % OTHERS.length;
      await control(svc, 'POST', 'faults', [LOST_REGISTRATION, OTHERS[a], OTHERS[b]]);
      injected += 3;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

await runSuite(() => ({ app, svc }), async () => {
  const user = await signInByCommands(t, svc);
  const album = serviceTarget(dir, 'Casamento Ana e Bruno');
  const dbPath = (await call(t, 'get_database_path', { userId: user.id })).value?.path;
  check(typeof dbPath === 'string' && fs.existsSync(dbPath), "the user's database is open", String(dbPath));
  await linkFolderByCommands(t, album, watched);
  const injector = inject();

  const files = [];
  for (let i = 0; i < PHOTOS; i++) files.push(writeMedia(watched, `IMG_${String(i).padStart(4, '0')}.jpg`, 4096 + ((i * 53) % 4096), `faults-${i}`));

  let retries = 0;
  await step('every photo ends "done" through the faults', async () => {
    // A photo whose every attempt met a fault ends "failed" for now; once nothing else is left
    // the test asks for the retry the queue page offers, as a user would.
    await waitFor(async () => {
      const s = await stats();
      if (!s) return null;
      if (s.done === PHOTOS) return s;
      if (s.done + s.failed === PHOTOS && s.failed > 0) {
        const r = await call(t, 'retry_failed_uploads', { params: {} });
        if (r.status !== 200) throw new Error(`retry_failed_uploads: ${r.status} ${r.text}`);
        retries++;
      }
      return null;
    }, `all ${PHOTOS} uploads done`, 220_000, 500);
    injecting = false;
    await injector;
    console.log(`     faults injected: ${injected}, retries asked for: ${retries}`);
    const s = await stats();
    equal([s.total, s.done, s.failed, s.pending, s.uploading], [PHOTOS, PHOTOS, 0, 0, 0], 'the queue holds every photo, done');
    equal(await monitorCards(t, album.id), { discovered: PHOTOS, queued: 0, uploaded: PHOTOS, failed: 0, ignored: 0 }, "the monitoring's cards count each photo once");
    const requests = ((await control(svc, 'GET', 'requests')) ?? []).filter((r) => r.server === 'api' || r.server === 'storage').length;
    console.log(`     requests to the service: ${requests}`);
    check(injected >= PHOTOS / 4 && injected * 20 >= requests, `about one request in ten met a fault (${injected} of ${requests})`);
  });
  injecting = false;
  await injector;

  await step('registrations whose answer was lost were sent again, and made no second media', async () => {
    const requests = (await control(svc, 'GET', 'requests')) ?? [];
    const sent = requests.filter((r) => r.server === 'api' && r.path?.endsWith('/up/salvar-foto')).length;
    check(sent > PHOTOS + PHOTOS / 20, `registrations were sent again (${sent} for ${PHOTOS} photos)`);
    const { media, problems } = storedOnce(dir, album.id, files);
    equal(problems.slice(0, 20), [], 'each photo is one media holding its bytes, in one stored object');
    equal(media, PHOTOS, `${PHOTOS} media in the album`);
  });

  equal(await quitProgram(app, t), 0, 'the program quits on request with status 0');
  await step("the program's database after it stopped", async () => {
    equal(programSql(dbPath, 'PRAGMA integrity_check').map((r) => r.integrity_check), ['ok'], 'integrity_check is ok');
    equal(programSql(dbPath, 'SELECT status, COUNT(*) AS n FROM uploads GROUP BY status'), [{ status: 'done', n: PHOTOS }], 'every row is "done"');
  });
}, {
  onFailure: () => console.log(`seed=${seed}`),
  stop: () => {
    injecting = false;
  },
});
