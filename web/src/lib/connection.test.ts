import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ACCESS_REFUSED_TEXT, PROGRAM_GONE_TEXT, programState, resetProgramStateForTests, watchProgramState } from './connection';
import { invoke } from './shell';

// The loopback program as the page meets it: `program` says whether it answers at all, and
// `secret` whether this browser's calls carry its launch secret.
function fakeProgram() {
  const world = { program: true, secret: true, calls: [] as string[] };
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      const path = new URL(String(url)).pathname;
      world.calls.push(path);
      if (!world.program) throw new TypeError('Failed to fetch');
      if (path === '/config.json') return new Response('{"transport":"loopback"}', { status: 200 });
      if (!world.secret) return new Response('forbidden: missing or wrong launch secret\n', { status: 403 });
      return new Response('"2.6.2"', { status: 200 });
    }),
  );
  return world;
}

describe('the page and its program over loopback', () => {
  let reloads = 0;
  beforeEach(() => {
    reloads = 0;
    resetProgramStateForTests(() => reloads++);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    resetProgramStateForTests();
  });

  it('a call that reaches no program says the program is not running, and the page loads anew once it answers', async () => {
    vi.useFakeTimers();
    const world = fakeProgram();
    const seen: string[] = [];
    watchProgramState((s) => seen.push(s));
    await expect(invoke('get_queue_stats')).resolves.toBe('2.6.2');

    world.program = false;
    await expect(invoke('get_queue_stats')).rejects.toBe(PROGRAM_GONE_TEXT);
    expect(programState()).toBe('gone');
    // Asked again while it is gone, and nothing is loaded while it does not answer.
    await vi.advanceTimersByTimeAsync(5000);
    expect(reloads).toBe(0);
    expect(world.calls.filter((c) => c === '/config.json').length).toBeGreaterThan(2);

    world.program = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(reloads).toBe(1);
    expect(seen).toEqual(['gone']);
  });

  it('a refused connection while the program answers (a socket that dropped) changes nothing', async () => {
    const world = fakeProgram();
    let failOnce = true;
    const answering = globalThis.fetch;
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string, init?: RequestInit) => {
        if (failOnce && String(url).includes('/ipc/')) {
          failOnce = false;
          throw new TypeError('Failed to fetch');
        }
        return answering(url, init);
      }),
    );
    await expect(invoke('get_queue_stats')).rejects.toBe('Failed to fetch');
    expect(programState()).toBe('ok');
    expect(world.calls).toEqual(['/config.json']);
  });

  it('a call without the launch secret says this browser has no access, and stays refused', async () => {
    const world = fakeProgram();
    world.secret = false;
    await expect(invoke('store_token', { token: 'x' })).rejects.toBe(ACCESS_REFUSED_TEXT);
    expect(programState()).toBe('refused');
    // The program is gone later: the page still says what the browser needs, not that.
    world.program = false;
    await expect(invoke('get_token')).rejects.toBe('Failed to fetch');
    expect(programState()).toBe('refused');
    expect(reloads).toBe(0);
  });

  it("other refusals are the command's own answer", async () => {
    fakeProgram();
    vi.stubGlobal('fetch', vi.fn(async () => new Response('forbidden: foreign origin\n', { status: 403 })));
    await expect(invoke('get_token')).rejects.toBe('forbidden: foreign origin\n');
    expect(programState()).toBe('ok');
  });
});
