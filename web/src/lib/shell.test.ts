import { afterEach, describe, expect, it, vi } from 'vitest';
import { emitLocal, invoke, listen, onFileDrop, open, resetEventsForTests } from './shell';

function respond(status: number, body: string) {
  return vi.fn(async () => new Response(body, { status }));
}

describe('invoke', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('posts the JSON arguments to the command address at the app root', async () => {
    const fetchMock = respond(200, '{"ok":1}');
    vi.stubGlobal('fetch', fetchMock);
    window.history.pushState(null, '', '/upload/album/12');
    await expect(invoke('get_queue_items', { targetId: 'a' })).resolves.toEqual({ ok: 1 });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(`${location.protocol}//${location.host}/ipc/get_queue_items`);
    expect(init.method).toBe('POST');
    expect(init.body).toBe('{"targetId":"a"}');
    window.history.pushState(null, '', '/');
  });

  it('sends an empty object without arguments and encodes plug-in names', async () => {
    const fetchMock = respond(200, 'true');
    vi.stubGlobal('fetch', fetchMock);
    await invoke('plugin:dialog|ask');
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url.endsWith('/ipc/plugin%3Adialog%7Cask')).toBe(true);
    expect(init.body).toBe('{}');
  });

  it.each([
    ['an AppError object', 500, '{"Database":"Erro ao preparar query: x"}', { Database: 'Erro ao preparar query: x' }],
    ['a plain text answered as JSON', 400, '"command x missing required key y"', 'command x missing required key y'],
    ['the refusal text of a 403', 403, 'forbidden', 'forbidden'],
  ])('rejects with exactly %s', async (_n, status, body, expected) => {
    vi.stubGlobal('fetch', respond(status, body));
    await expect(invoke('x')).rejects.toEqual(expected);
  });

  it('resolves null for an empty success body', async () => {
    vi.stubGlobal('fetch', respond(200, ''));
    await expect(invoke('delete_token')).resolves.toBeNull();
  });

  it('passes dialog options under "options"', async () => {
    const fetchMock = respond(200, '["/a.jpg"]');
    vi.stubGlobal('fetch', fetchMock);
    await expect(open({ multiple: true, filters: [{ name: 'Mídia', extensions: ['jpg'] }] })).resolves.toEqual(['/a.jpg']);
    const init = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect(JSON.parse(init.body as string)).toEqual({ options: { multiple: true, filters: [{ name: 'Mídia', extensions: ['jpg'] }] } });
  });
});

describe('listen', () => {
  afterEach(() => {
    resetEventsForTests();
    vi.unstubAllGlobals();
  });

  it('delivers events to every handler until unlistened, over one socket', async () => {
    const sockets: FakeSocket[] = [];
    class FakeSocket {
      onopen?: () => void;
      onmessage?: (e: { data: string }) => void;
      onclose?: () => void;
      constructor(public url: string) {
        sockets.push(this);
        setTimeout(() => this.onopen?.(), 0);
      }
      close() {
        this.onclose?.();
      }
    }
    vi.stubGlobal('WebSocket', FakeSocket);
    const a = vi.fn();
    const b = vi.fn();
    const unA = await listen('tray:stats-updated', a);
    await listen('tray:stats-updated', b);
    expect(sockets).toHaveLength(1);
    expect(sockets[0].url).toBe(`ws://${location.host}/events`);
    sockets[0].onmessage?.({ data: JSON.stringify({ event: 'tray:stats-updated', payload: { n: 1 } }) });
    sockets[0].onmessage?.({ data: 'not json' });
    unA();
    sockets[0].onmessage?.({ data: JSON.stringify({ event: 'tray:stats-updated', payload: { n: 2 } }) });
    expect(a.mock.calls.map((c) => c[0].payload)).toEqual([{ n: 1 }]);
    expect(b.mock.calls.map((c) => c[0].payload)).toEqual([{ n: 1 }, { n: 2 }]);
  });

  it('reads the native file drop paths', async () => {
    vi.stubGlobal('WebSocket', undefined);
    const got = vi.fn();
    await onFileDrop(got);
    emitLocal('shell:file-drop', { paths: ['/a.jpg', 3, '/b.mov'] });
    emitLocal('shell:file-drop', null);
    expect(got.mock.calls).toEqual([[['/a.jpg', '/b.mov']], [[]]]);
  });
});
