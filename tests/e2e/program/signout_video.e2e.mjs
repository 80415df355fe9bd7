// A sign-out while a video goes up in parts cuts the upload: that is what the user asked for, not
// a failure. The cut leaves no ERROR line in the program's log, and no error report reaches the
// report address (a loopback sink that records every envelope sent to it).
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  binaries, call, check, control, equal, linkFolderByCommands, runSuite, sandbox, serviceTarget, signInByCommands,
  startProgram, startService, step, transport, waitFor, writeSparseVideo,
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
    await signInByCommands(t, svc);
    await linkFolderByCommands(t, serviceTarget(dir, 'Casamento Ana e Bruno'), watched);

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
