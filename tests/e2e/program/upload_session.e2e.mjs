// A newcomer's first upload: 52 photos copied at once into a linked folder. Once they are sent,
// the metrics commands list the busy period as one upload session, closed, with the album's
// per-target row.
import fs from 'node:fs';
import path from 'node:path';
import {
  binaries, call, check, equal, linkFolderByCommands, quitProgram, runSuite, sandbox, serviceTarget, signInByCommands,
  startProgram, startService, step, transport, waitFor, writeMedia,
} from './common.mjs';

const PHOTOS = 52;
const bins = binaries();
const { dir, env } = sandbox('program-upload-session');
const watched = path.join(dir, 'Primeiras fotos');
fs.mkdirSync(watched, { recursive: true });
const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const t = transport(app.address);

const value = async (name, args) => {
  const r = await call(t, name, args);
  if (r.status !== 200) throw new Error(`${name}: ${r.status} ${r.text}`);
  return r.value;
};

await runSuite(() => ({ app, svc }), async () => {
  await signInByCommands(t, svc);
  const album = serviceTarget(dir, 'Casamento Ana e Bruno');
  await linkFolderByCommands(t, album, watched);

  await step(`${PHOTOS} photos copied at once are all sent`, async () => {
    for (let i = 0; i < PHOTOS; i++) writeMedia(watched, `IMG_${String(i).padStart(4, '0')}.jpg`, 40_000 + i * 101, `first-${i}`);
    await waitFor(async () => (await value('get_queue_stats', {}))?.done === PHOTOS, `${PHOTOS} done uploads`, 150_000, 500);
  });

  await step('the metrics commands list the busy period as one closed session', async () => {
    const sessions = await waitFor(async () => {
      const list = await value('get_upload_sessions', {});
      return list.length > 0 && list.every((s) => !s.is_active) ? list : null;
    }, 'a closed upload session', 90_000, 500);
    equal(sessions.length, 1, 'one session for the one busy period');
    const [s] = sessions;
    check(s.total_files_uploaded > 0 && s.total_files_uploaded <= PHOTOS, 'the session counts the photos it saw sent', String(s.total_files_uploaded));
    equal([s.total_files_failed, s.target_count], [0, 1], 'no failure, one target');
    check(s.duration_ms > 0 && s.avg_workers !== null, 'the session was closed with its figures', JSON.stringify(s));
    equal(await value('get_active_upload_session', {}), null, 'no session is left open');
    const details = await value('get_upload_session_details', { sessionId: s.id });
    equal(details?.[1]?.map((row) => [row.target_id, row.files_uploaded]), [[String(album.id), s.total_files_uploaded]], "the album's per-target row");
  });

  equal(await quitProgram(app, t), 0, 'the program quits on request with status 0');
});
