// A sign-out while a video goes up in parts cuts the upload: that is what the user asked for, not
// a failure. The cut leaves no ERROR line in the program's log, and no error report reaches the
// report address (a loopback sink that records every envelope sent to it).
//
// When the same user signs in again while a part of the cut transfer is still on its way, that
// part's progress report comes after the new sign-in has put the video back in the queue. The
// report must leave it there: the queue starts the video again at once, under a reservation of
// its own, and it ends done with each of its parts stored once, with no help from the
// stalled-upload recovery (which frees such a row only after minutes, and logs what it frees).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  binaries, call, check, control, equal, linkFolderByCommands, programSql, runSuite, sandbox, serviceMedia, serviceSql,
  serviceTarget, signInByCommands, startProgram, startService, step, transport, waitFor, writeSparseVideo,
} from './common.mjs';

// Just over the multipart threshold (100 MiB): 11 parts of 10 MiB.
const VIDEO_BYTES = 101 * 1024 * 1024;
const VIDEO_PARTS = 11;
// What the upload's error says once its sign-in is gone.
const CUT = 'Sessão do usuário mudou';
const bins = binaries();
const { dir, env } = sandbox('program-signout-video');
const watched = path.join(dir, 'Videos');
fs.mkdirSync(watched, { recursive: true });

const envelopes = [];
const sink = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    envelopes.push({ path: req.url, body });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"id":"0"}');
  });
});
await new Promise((resolve) => sink.listen(0, '127.0.0.1', resolve));
const reportUrl = `http://127.0.0.1:${sink.address().port}/api/1/envelope/`;
env.SENTRY_DSN = `http://chave-de-teste@127.0.0.1:${sink.address().port}/1`;
// The client then says where it sends to, and any send that failed.
env.SENTRY_DEBUG = 'true';

const svc = await startService(bins.service, dir);
const app = await startProgram(bins.uploader, env, svc.apiUrl);
const t = transport(app.address);
const partNumber = (r) => Number(new URLSearchParams(r.query ?? '').get('partNumber') ?? 0);
const multipartOf = (r) => new URLSearchParams(r.query ?? '').get('uploadId');
const partPuts = async () => ((await control(svc, 'GET', 'requests')) ?? []).filter((r) => r.server === 'storage' && r.method === 'PUT' && partNumber(r) > 0);

// The event's message: an envelope is a header line, an item header, then the event.
function reportMessage(envelope) {
  try {
    const event = JSON.parse(envelope.body.split('\n')[2]);
    return event.message?.formatted ?? event.message ?? event.logentry?.message ?? '(no message)';
  } catch {
    return envelope.body.slice(0, 200);
  }
}

await runSuite(
  () => ({ app, svc }),
  async () => {
    await waitFor(() => app.lines.some((l) => l.includes(`cliente iniciado: ${reportUrl}`)), 'the report client started on the sink', 90_000, 100);
    check(true, 'the program sends its reports to the loopback sink');
    const user = await signInByCommands(t, svc);
    const target = serviceTarget(dir, 'Casamento Ana e Bruno');
    await linkFolderByCommands(t, target, watched);

    let mark = 0;
    let sentBefore = 0;
    await step('a sign-out after the second part of a video went up', async () => {
      await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', delay_ms: 1500, times: 0 });
      writeSparseVideo(watched, 'Festa.mp4', VIDEO_BYTES, `signout-video-${Date.now()}`);
      await waitFor(async () => (await partPuts()).some((r) => partNumber(r) === 2), 'the second part PUT', 120_000, 100);
      mark = app.lines.length;
      sentBefore = envelopes.length;
      const out = await call(t, 'delete_token', {});
      equal(out.status, 200, 'delete_token answered');
      await waitFor(() => app.lines.slice(mark).some((l) => l.includes(CUT)), `a log line with "${CUT}"`, 90_000, 100);
      const parts = (await partPuts()).map(partNumber);
      check(Math.max(...parts) < VIDEO_PARTS, 'the video was cut before its last part', JSON.stringify(parts));
    });

    await step('the same user signs out and in again while a part goes up: the video starts again at once and ends done', async () => {
      const dbPath = (await call(t, 'get_database_path', { userId: user.id })).value.path;
      const video = () => programSql(dbPath, "SELECT status, upload_started_at FROM uploads WHERE file_name = 'Festa.mp4'")[0];
      const cut = new Set((await partPuts()).map(multipartOf));
      // The next part stored waits for its answer until the test lets it go.
      await control(svc, 'DELETE', 'faults');
      await control(svc, 'POST', 'faults', { server: 'storage', method: 'PUT', path: '/*', hold: 'late-part', times: 1 });
      await signInByCommands(t, svc);
      const held = await waitFor(async () => (await partPuts()).find((r) => !cut.has(multipartOf(r))), "the held part of the video's next transfer", 120_000, 100);
      const reserved = video();
      check(reserved?.status === 'uploading' && !!reserved.upload_started_at, 'the video is reserved again after the sign-in', JSON.stringify(reserved));
      // A reservation is told by the second it began: the next one must begin in a later second.
      await waitFor(() => programSql(dbPath, `SELECT datetime('now') > '${reserved.upload_started_at}' AS later`)[0].later === 1, 'a second past the reservation', 10_000, 100);
      const from = app.lines.length;
      const out = await call(t, 'delete_token', {});
      equal(out.status, 200, 'delete_token answered');
      await signInByCommands(t, svc);
      await control(svc, 'POST', 'release', { hold: 'late-part' });
      // Only stops a hang: the stalled-upload recovery would free the video after its 150 s pass.
      await waitFor(() => video()?.status === 'done', 'the video done', 240_000, 500);
      const lines = app.lines.slice(from);
      console.log(`     recovery lines:\n       ${lines.filter((l) => l.includes('[Recovery]')).map((l) => l.slice(0, 220)).join('\n       ')}`);
      check(lines.some((l) => l.includes("FORÇADO: 1 uploads em 'uploading' voltaram para 'pending'")), "the sign-in's recovery put the video back while its part was held");
      equal(lines.filter((l) => l.includes('uploads travados')).map((l) => l.slice(0, 220)), [], 'lines of the stalled-upload recovery freeing the video');
      const done = video();
      check(done.upload_started_at !== reserved.upload_started_at, 'the video was done under a reservation of its own', JSON.stringify({ reserved, done }));

      const puts = await partPuts();
      const last = multipartOf(puts[puts.length - 1]);
      check(last !== multipartOf(held) && !cut.has(last), 'the video went up in a multipart of its own');
      equal(puts.filter((r) => multipartOf(r) === last).map(partNumber).sort((a, b) => a - b),
        Array.from({ length: VIDEO_PARTS }, (_, i) => i + 1), 'each part of the last multipart stored once');
      const open = serviceSql(dir, 'SELECT upload_id FROM s3_uploads').map((u) => u.upload_id);
      console.log(`     multiparts left open: ${JSON.stringify(open)} (cut: ${JSON.stringify([...cut, multipartOf(held)])})`);
      check(!open.includes(last), 'the last multipart is completed, not left open', JSON.stringify(open));
      equal(open.filter((id) => !cut.has(id) && id !== multipartOf(held)), [], 'multiparts left open other than those of the cut transfers');
      const media = serviceMedia(dir, target.id).filter((m) => m.nome === 'Festa.mp4' && m.deleted_at === null);
      equal(media.length, 1, 'the service holds the video once');
    });

    // A stop waits for the report client to send what it holds.
    await app.stop();

    await step('the cut is no error: no ERROR line, no report', async () => {
      const cutLines = app.lines.slice(mark).filter((l) => l.includes(CUT) || l.includes('Falha definitiva na parte'));
      console.log(`     lines of the cut:\n       ${cutLines.map((l) => l.slice(0, 220)).join('\n       ')}`);
      equal(cutLines.filter((l) => /\sERROR\s/.test(l)).map((l) => l.slice(0, 220)), [], 'ERROR lines about the cut');
      const errorLines = app.lines.slice(mark).filter((l) => /\sERROR\s/.test(l));
      equal(errorLines.map((l) => l.slice(0, 220)), [], 'ERROR lines after the sign-out');
      const reports = envelopes.slice(sentBefore).filter((e) => e.body.includes(CUT) || e.body.includes('Falha definitiva'));
      equal(reports.map(reportMessage), [], 'reports sent for the cut');
      equal(envelopes.length - sentBefore, 0, 'reports sent after the sign-out');
      equal(app.lines.filter((l) => l.includes('[sentry] envio')), [], 'sends to the sink that failed');
    });
  },
  { stop: () => new Promise((resolve) => sink.close(resolve)) },
);
