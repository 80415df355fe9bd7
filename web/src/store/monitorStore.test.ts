import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import * as shell from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import type { UserEntity } from '@/types/auth.types';
import { createTargetKey, createTargetKeyFromTarget, isValidTargetKey, parseTargetKey } from '@/types/monitor-key';
import {
  addEvent,
  addTarget,
  cleanupMonitorStore,
  clearEvents,
  getAllTargets,
  handleMonitoringProgress,
  removeTarget,
  setFolder,
  switchTarget,
  initializeMonitorStore,
  resetMonitorStoreInitialization,
  startMonitoring,
  stopMonitoring,
  pauseMonitoring,
  resumeMonitoring,
  checkWatched,
  NOT_WATCHED_TEXT,
  useMonitorStore,
} from './monitorStore';
import { businessLogFilters, systemLogFilters } from '@/pages/logFilters';
import { localDateToUtcEnd, localDateToUtcStart } from '@/utils/date.utils';

type Handler = (args: Record<string, unknown> | undefined) => unknown;

function backend(handlers: Record<string, Handler>) {
  return vi.spyOn(shell, 'invoke').mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
    const h = handlers[cmd];
    if (!h) throw new Error(`unexpected ${cmd}`);
    return h(args) as never;
  });
}

const row = (status: string, path: string | null = '/fotos') => ({
  target_id: 't1',
  target_type: 'album',
  target_name: 'Casamento',
  watch_path: path,
  watch_subdirs: true,
  status,
});

const stateOf = (key: string) => useMonitorStore.getState().activeTargets.get(key)!;
const calls = (spy: ReturnType<typeof backend>, cmd: string) => spy.mock.calls.filter((c) => c[0] === cmd);

async function until(check: () => boolean) {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(check()).toBe(true);
}

describe('monitoring store', () => {
  beforeEach(() => {
    resetMonitorStoreInitialization();
    useMonitorStore.setState({ activeTargets: new Map(), currentTargetKey: null, isStarting: {} });
  });
  afterEach(() => vi.restoreAllMocks());

  it('restores a monitoring that was active before the restart, silently and without a server check', async () => {
    const spy = backend({
      get_monitorings_states: () => [row('active'), { ...row('stopped'), target_id: 't2' }],
      start_monitor: () => 't1',
      update_monitor_status: () => null,
    });
    await initializeMonitorStore();
    await until(() => stateOf('album:t1')?.phase === 'complete');
    const starts = calls(spy, 'start_monitor');
    expect(starts).toHaveLength(1);
    expect(starts[0][1]).toMatchObject({ targetId: 't1', folderPath: '/fotos', includeSubdirs: true, verifyInServer: false });
    expect(stateOf('album:t1')).toMatchObject({ status: 'active', scanKey: 't1', phaseMessage: 'Monitoramento ativo' });
    expect(stateOf('album:t2').status).toBe('stopped');
    // A second initialisation in the same life loads nothing.
    await initializeMonitorStore();
    expect(calls(spy, 'get_monitorings_states')).toHaveLength(1);
  });

  it('sends one start for a double click and shows the starting phase at once', async () => {
    let answer: (v: string) => void = () => undefined;
    const spy = backend({
      get_monitorings_states: () => [row('stopped')],
      start_monitor: () => new Promise<string>((r) => (answer = r)),
      update_monitor_status: () => null,
    });
    await initializeMonitorStore();
    const first = startMonitoring('album:t1');
    expect(stateOf('album:t1').phase).toBe('starting');
    expect(await startMonitoring('album:t1')).toBe(false);
    await until(() => calls(spy, 'start_monitor').length === 1);
    answer('t1');
    expect(await first).toBe(true);
    expect(calls(spy, 'start_monitor')).toHaveLength(1);
    expect(useMonitorStore.getState().isStarting['album:t1']).toBeUndefined();
  });

  it('a failed start records the error and leaves the monitoring stopped', async () => {
    const spy = backend({
      get_monitorings_states: () => [row('stopped')],
      start_monitor: () => Promise.reject('Pasta não encontrada'),
      update_monitor_status: () => null,
    });
    await initializeMonitorStore();
    expect(await startMonitoring('album:t1', { silent: true })).toBe(false);
    expect(stateOf('album:t1')).toMatchObject({ status: 'stopped', phase: 'error', phaseMessage: 'Pasta não encontrada' });
    expect(calls(spy, 'update_monitor_status').at(-1)?.[1]).toEqual({ id: 'album:t1', status: 'stopped', lastError: 'Pasta não encontrada' });
  });

  it('counts every pending upload of the target when stopping, beyond any listing page', async () => {
    const warn = vi.spyOn(toast, 'warning');
    const spy = backend({
      get_monitorings_states: () => [row('active')],
      start_monitor: () => 't1',
      update_monitor_status: () => null,
      stop_monitor: () => null,
      get_monitor_stats: () => ({ files_enqueued: 150, files_preparing: 3, files_sending: 2, files_discovered: 400 }),
    });
    await initializeMonitorStore();
    await until(() => stateOf('album:t1')?.phase === 'complete');
    await stopMonitoring('album:t1');
    expect(calls(spy, 'get_queue_items')).toHaveLength(0);
    expect(calls(spy, 'get_monitor_stats')[0][1]).toEqual({ targetId: 't1' });
    expect(warn.mock.calls[0][0]).toContain('155');
    expect(calls(spy, 'stop_monitor')[0][1]).toEqual({ targetId: 't1' });
    const state = stateOf('album:t1');
    expect(state).toMatchObject({ status: 'stopped', scanKey: null, phase: 'idle' });
    await until(() => stateOf('album:t1').events[0]?.type === 'warning');
  });

  it('turns progress events into phases and keeps sync counters only while syncing', async () => {
    backend({ get_monitorings_states: () => [row('stopped')] });
    await initializeMonitorStore();
    const state = () => stateOf('album:t1');
    handleMonitoringProgress({ target_id: 't1', phase: 'syncing', message: 'Sincronizando', folders_total: 4, folders_synced: 1 });
    expect(state()).toMatchObject({ phase: 'syncing', syncProgress: { foldersTotal: 4, foldersSynced: 1, midiasSynced: 0 } });
    handleMonitoringProgress({ target_id: 't1', phase: 'syncing', message: '', midias_synced: 9 });
    expect(state()).toMatchObject({ phaseMessage: 'Sincronizando', syncProgress: { foldersTotal: 4, foldersSynced: 1, midiasSynced: 9 } });
    handleMonitoringProgress({ target_id: 't1', phase: 'scanning', message: 'Escaneando' });
    expect(state()).toMatchObject({ phase: 'scanning', syncProgress: null, status: 'stopped' });
    handleMonitoringProgress({ target_id: 't1', phase: 'something', message: '' });
    expect(state().phase).toBe('starting');
    handleMonitoringProgress({ target_id: 't1', phase: 'watching', message: 'Ativo' });
    expect(state()).toMatchObject({ phase: 'watching', status: 'active' });
    handleMonitoringProgress({ target_id: 'other', phase: 'error', message: 'x' });
    expect(state().phase).toBe('watching');
  });
});

describe('monitoring store: one signed-in user at a time', () => {
  const user = (id: number, nome: string): UserEntity => ({ id, nome, email: '', moeda: 'BRL', is_pro: false, tipo: 'f', created_at: '', updated_at: '' });
  const A = user(1, 'Ana');
  const B = user(2, 'Bia');
  const signInAs = (u: UserEntity | null) => useAuthStore.setState({ user: u, isAuthenticated: !!u });
  // Each user's database; "s" is an album shared by both, each watching a folder of its own.
  const databases: Record<string, ReturnType<typeof row>[]> = {
    '1': [row('active', '/a'), { ...row('stopped', '/a2'), target_id: 'a2' }, { ...row('active', '/a-shared'), target_id: 's' }],
    '2': [{ ...row('active', '/b'), target_id: 'b1', target_name: 'Corrida' }, { ...row('active', '/b-shared'), target_id: 's' }],
  };
  const signedInRows = () => databases[String(useAuthStore.getState().user?.id)] ?? [];
  const keys = () => [...useMonitorStore.getState().activeTargets.keys()];
  const startsOf = (spy: ReturnType<typeof backend>) => calls(spy, 'start_monitor').map((c) => `${c[1]?.targetId} ${c[1]?.folderPath}`);
  const settled = () => [...useMonitorStore.getState().activeTargets.values()].every((t) => t.status !== 'active' || t.phase === 'complete');

  beforeEach(() => {
    signInAs(null);
    resetMonitorStoreInitialization();
    useMonitorStore.setState({ activeTargets: new Map(), currentTargetKey: null, isStarting: {} });
  });
  afterEach(() => {
    signInAs(null);
    vi.restoreAllMocks();
  });

  it("holds the signed-in user's monitorings only and starts that user's active ones once per sign-in", async () => {
    const spy = backend({ get_monitorings_states: signedInRows, start_monitor: (a) => a?.targetId, update_monitor_status: () => null });
    signInAs(A);
    await initializeMonitorStore();
    await until(settled);
    expect(keys()).toEqual(['album:t1', 'album:a2', 'album:s']);
    // Other pages of the same sign-in load nothing again.
    await initializeMonitorStore();
    expect(calls(spy, 'get_monitorings_states')).toHaveLength(1);
    // A refreshed record of the same user keeps the store.
    signInAs({ ...A, nome: 'Ana Maria' });
    expect(keys()).toHaveLength(3);

    signInAs(null);
    expect(useMonitorStore.getState()).toMatchObject({ currentTargetKey: null, status: 'stopped', config: null, target: null, isStarting: {} });
    expect(keys()).toEqual([]);

    signInAs(B);
    await initializeMonitorStore();
    await until(settled);
    expect(keys()).toEqual(['album:b1', 'album:s']);
    expect(stateOf('album:s')).toMatchObject({ status: 'active', config: { folder: '/b-shared' } });
    await initializeMonitorStore();

    signInAs(null);
    signInAs(A);
    await initializeMonitorStore();
    await until(settled);
    expect(keys()).toEqual(['album:t1', 'album:a2', 'album:s']);
    expect(stateOf('album:s').config?.folder).toBe('/a-shared');
    expect(calls(spy, 'get_monitorings_states')).toHaveLength(3);
    expect(startsOf(spy)).toEqual(['t1 /a', 's /a-shared', 'b1 /b', 's /b-shared', 't1 /a', 's /a-shared']);
  });

  // A's reading of the monitorings is answered only after A signed out and B signed in.
  it.each([
    ['initialising the store', () => initializeMonitorStore()],
    ['opening an album of its own', () => addTarget({ type: 'album', id: 't1', title: 'Casamento' })],
  ])("A's late answer while %s shows and starts nothing of A's", async (_what, act) => {
    let answerA: (rows: unknown) => void = () => undefined;
    const spy = backend({
      get_monitorings_states: () => (useAuthStore.getState().user?.id === 1 ? new Promise((r) => (answerA = r)) : signedInRows()),
      start_monitor: (a) => a?.targetId,
      update_monitor_status: () => null,
    });
    signInAs(A);
    const late = act();
    signInAs(null);
    signInAs(B);
    await initializeMonitorStore();
    await until(settled);
    answerA(databases['1']);
    await late;
    await new Promise((r) => setTimeout(r, 20));
    expect(keys()).toEqual(['album:b1', 'album:s']);
    expect(stateOf('album:s').config?.folder).toBe('/b-shared');
    expect(startsOf(spy)).toEqual(['b1 /b', 's /b-shared']);
    // B's sign-in stays initialised.
    await initializeMonitorStore();
    expect(calls(spy, 'get_monitorings_states')).toHaveLength(2);
  });

  it("A's start answered after B started the shared album records nothing and leaves B's watcher alone", async () => {
    const answers: Array<(id: string) => void> = [];
    const spy = backend({
      get_monitorings_states: () => signedInRows().filter((r) => r.target_id === 's'),
      start_monitor: (a) => (a?.folderPath === '/a-shared' ? new Promise<string>((r) => answers.push(r)) : a?.targetId),
      stop_monitor: () => null,
      update_monitor_status: () => null,
    });
    signInAs(A);
    await initializeMonitorStore();
    await until(() => answers.length === 1);
    signInAs(null);
    signInAs(B);
    await initializeMonitorStore();
    await until(settled);
    const recorded = calls(spy, 'update_monitor_status').length;
    answers[0]('s');
    await new Promise((r) => setTimeout(r, 20));
    expect(calls(spy, 'stop_monitor')).toHaveLength(0);
    expect(calls(spy, 'update_monitor_status')).toHaveLength(recorded);
    expect(stateOf('album:s')).toMatchObject({ status: 'active', scanKey: 's', phase: 'complete', config: { folder: '/b-shared' } });
    expect(useMonitorStore.getState().isStarting).toEqual({});
  });
});

describe('monitoring store: what the page shows as watched is what the program watches', () => {
  const user = (id: number): UserEntity => ({ id, nome: `u${id}`, email: '', moeda: 'BRL', is_pro: false, tipo: 'f', created_at: '', updated_at: '' });
  let nextUser = 100;
  const album = { type: 'album' as const, id: 't1', title: 'Casamento' };

  // The program as the page reaches it: its monitorings table and its watchers, one per target.
  // Starts can be held to answer later, in an order the test chooses.
  function program(initial: ReturnType<typeof row>[], opts: { refuseWatch?: boolean } = {}) {
    const rows = new Map(initial.map((r) => [r.target_id, { ...r }]));
    const watching = new Map<string, string>();
    const held: Array<() => void> = [];
    const statesHeld: Array<() => void> = [];
    const state = { holdStarts: false, holdStates: false };
    const spy = backend({
      get_monitorings_states: () => {
        const answer = () => [...rows.values()].map((r) => ({ ...r }));
        if (!state.holdStates) return answer();
        return new Promise((resolve) => statesHeld.push(() => resolve(answer())));
      },
      start_monitor: (a) => {
        const run = () => {
          const id = String(a?.targetId);
          const r = rows.get(id);
          rows.set(id, { ...(r ?? row('active')), target_id: id, status: 'active', watch_path: String(a?.folderPath) });
          if (!opts.refuseWatch) watching.set(id, String(a?.folderPath));
          return id;
        };
        if (!state.holdStarts) return run();
        return new Promise<string>((resolve) => held.push(() => resolve(run())));
      },
      stop_monitor: (a) => {
        watching.delete(String(a?.targetId));
        return null;
      },
      update_monitor_status: (a) => {
        const id = String(a?.id).replace(/^(album|evento):/, '');
        const r = rows.get(id);
        if (r) rows.set(id, { ...r, status: String(a?.status) });
        return null;
      },
      get_active_monitors: () => [...watching.keys()],
      get_monitor_stats: () => ({}),
      update_monitoring_config: () => null,
      delete_monitoring_by_target: (a) => rows.delete(String(a?.targetId)) && null,
    });
    const release = (list: Array<() => void>, i = 0) => list.splice(i, 1)[0]();
    return { rows, watching, held, statesHeld, state, spy, release };
  }
  type Program = ReturnType<typeof program>;

  const settle = async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 10));
  };
  const count = (p: Program, cmd: string) => calls(p.spy, cmd).length;
  // The page loaded: the active monitoring restored and watched.
  const restored = async (p: Program) => {
    p.state.holdStarts = false;
    await initializeMonitorStore();
    await until(() => stateOf('album:t1')?.phase === 'complete');
  };
  // What the page says and what the program does, side by side.
  const seen = (p: Program) => ({
    status: stateOf('album:t1')?.status,
    watched: p.watching.has('t1'),
    recorded: p.rows.get('t1')?.status,
    starts: count(p, 'start_monitor'),
    stops: count(p, 'stop_monitor'),
  });

  beforeEach(() => {
    // A fresh sign-in per case: the store and its module state start empty.
    useAuthStore.setState({ user: user(nextUser++), isAuthenticated: true });
    resetMonitorStoreInitialization();
  });
  afterEach(() => {
    useAuthStore.setState({ user: null, isAuthenticated: false });
    vi.restoreAllMocks();
  });

  interface Case {
    what: string;
    rows: ReturnType<typeof row>[];
    run: (p: Program) => Promise<void>;
    expected: ReturnType<typeof seen>;
  }
  // `held` reads the monitorings first but is answered last, after `other` has read them and
  // sent its start; the start is answered once both have settled.
  const readingHeld = (held: () => Promise<unknown>, other: () => Promise<unknown>) => async (p: Program) => {
    p.state.holdStates = true;
    const first = held();
    p.state.holdStates = false;
    await other();
    await until(() => p.held.length === 1);
    p.release(p.statesHeld);
    await first;
    p.release(p.held);
  };
  const cases: Case[] = [
    {
      what: "the store's initialisation lands after the album page's start was sent",
      rows: [row('active')],
      run: readingHeld(() => initializeMonitorStore(), () => addTarget(album)),
      expected: { status: 'active', watched: true, recorded: 'active', starts: 1, stops: 0 },
    },
    {
      what: "the album page's reading lands after the initialisation's start was sent",
      rows: [row('active')],
      run: readingHeld(() => addTarget(album), () => initializeMonitorStore()),
      expected: { status: 'active', watched: true, recorded: 'active', starts: 1, stops: 0 },
    },
    {
      what: 'a start superseded by a stop stops the watcher it got, once',
      rows: [row('stopped')],
      run: async (p) => {
        await addTarget(album);
        const start = startMonitoring('album:t1');
        await until(() => p.held.length === 1);
        const stop = stopMonitoring('album:t1');
        p.release(p.held);
        expect(await start).toBe(false);
        await stop;
      },
      expected: { status: 'stopped', watched: false, recorded: 'stopped', starts: 1, stops: 1 },
    },
    {
      what: 'a start superseded by a pause after it recorded "active" records the pause again',
      rows: [row('stopped')],
      run: async (p) => {
        await addTarget(album);
        p.state.holdStarts = false;
        // The pause is recorded while the start's "active" is on its way, and lands first.
        const base = p.spy.getMockImplementation()!;
        p.spy.mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
          if (cmd === 'update_monitor_status' && args?.status === 'active') await pauseMonitoring('album:t1');
          return base(cmd, args);
        });
        expect(await startMonitoring('album:t1')).toBe(false);
      },
      expected: { status: 'paused', watched: false, recorded: 'paused', starts: 1, stops: 1 },
    },
    {
      what: 'a start whose target was read again meanwhile keeps the watcher the target relies on',
      rows: [row('stopped')],
      run: async (p) => {
        await addTarget(album);
        const start = startMonitoring('album:t1');
        await until(() => p.held.length === 1);
        // The state is replaced by a fresh copy of the program's (active) row.
        const fresh = { ...stateOf('album:t1'), status: 'active' as const, operationId: null, phase: 'watching' as const };
        useMonitorStore.setState({ activeTargets: new Map([['album:t1', fresh]]) });
        p.release(p.held);
        expect(await start).toBe(true);
      },
      expected: { status: 'active', watched: true, recorded: 'active', starts: 1, stops: 0 },
    },
    {
      what: 'a folder change restarts on the new folder with the one stop the change asked for',
      rows: [row('active')],
      run: async (p) => {
        await restored(p);
        await setFolder('/outra', true, 'album:t1');
        expect(p.watching.get('t1')).toBe('/outra');
      },
      expected: { status: 'active', watched: true, recorded: 'active', starts: 2, stops: 1 },
    },
    {
      what: 'a pause and a resume stop and start the watcher once each',
      rows: [row('active')],
      run: async (p) => {
        await restored(p);
        await pauseMonitoring('album:t1');
        expect(p.watching.has('t1')).toBe(false);
        await resumeMonitoring('album:t1');
      },
      expected: { status: 'active', watched: true, recorded: 'active', starts: 2, stops: 1 },
    },
    {
      what: 'the automatic folder applied to a target without one: add, set the folder, start',
      rows: [],
      run: async (p) => {
        p.state.holdStarts = false;
        await addTarget(album);
        await setFolder('/automatica', true, 'album:t1');
        expect(await startMonitoring('album:t1')).toBe(true);
        expect(p.watching.get('t1')).toBe('/automatica');
      },
      expected: { status: 'active', watched: true, recorded: 'active', starts: 1, stops: 0 },
    },
    {
      what: 'a sign-out and the next sign-in of the same user start the monitoring once again',
      rows: [row('active')],
      run: async (p) => {
        const me = useAuthStore.getState().user;
        await restored(p);
        // The program ends a signed-out user's watchers itself.
        useAuthStore.setState({ user: null, isAuthenticated: false });
        p.watching.clear();
        useAuthStore.setState({ user: me, isAuthenticated: true });
        await restored(p);
      },
      expected: { status: 'active', watched: true, recorded: 'active', starts: 2, stops: 0 },
    },
    {
      what: 'a watcher stopped behind the page is started again once, quietly',
      rows: [row('active')],
      run: async (p) => {
        await restored(p);
        p.watching.delete('t1');
        await checkWatched();
        await until(() => p.watching.has('t1') && !useMonitorStore.getState().isStarting['album:t1']);
      },
      expected: { status: 'active', watched: true, recorded: 'active', starts: 2, stops: 0 },
    },
    {
      what: 'a monitoring stopped elsewhere (the monitorings page) shows stopped and is not started',
      rows: [row('active')],
      run: async (p) => {
        await restored(p);
        p.watching.delete('t1');
        p.rows.get('t1')!.status = 'stopped';
        await checkWatched();
      },
      expected: { status: 'stopped', watched: false, recorded: 'stopped', starts: 1, stops: 0 },
    },
  ];

  it.each(cases)('$what', async (c) => {
    const p = program(c.rows);
    p.state.holdStarts = true;
    await c.run(p);
    await settle();
    await checkWatched();
    await settle();
    expect(seen(p)).toEqual(c.expected);
    // Never "active" in the page while the program does not watch it.
    expect(stateOf('album:t1').status === 'active').toBe(p.watching.has('t1'));
    expect(useMonitorStore.getState().isStarting).toEqual({});
  });

  it('a monitoring the program will not watch is shown stopped with the reason after one quiet try', async () => {
    const p = program([row('active')], { refuseWatch: true });
    const error = vi.spyOn(toast, 'error');
    await initializeMonitorStore();
    await until(() => stateOf('album:t1')?.phase === 'error');
    await settle();
    expect(stateOf('album:t1')).toMatchObject({ status: 'stopped', phase: 'error', phaseMessage: NOT_WATCHED_TEXT, scanKey: null });
    expect(count(p, 'start_monitor')).toBe(2);
    expect(calls(p.spy, 'update_monitor_status').at(-1)?.[1]).toEqual({ id: 'album:t1', status: 'stopped', lastError: NOT_WATCHED_TEXT });
    expect(error).not.toHaveBeenCalled();
  });

  it('a monitoring removed elsewhere loses its folder in the page', async () => {
    const p = program([row('active')]);
    await restored(p);
    p.watching.delete('t1');
    p.rows.delete('t1');
    await checkWatched();
    expect(stateOf('album:t1')).toMatchObject({ status: 'stopped', config: null, scanKey: null });
    expect(count(p, 'start_monitor')).toBe(1);
  });

  it("a start answered after the user changed calls nothing and checks nothing for the next user", async () => {
    const p = program([row('active')]);
    p.state.holdStarts = true;
    await initializeMonitorStore();
    await until(() => p.held.length === 1);
    useAuthStore.setState({ user: user(nextUser++), isAuthenticated: true });
    p.spy.mockClear();
    p.release(p.held);
    await settle();
    expect(p.spy.mock.calls.map((c) => c[0])).toEqual([]);
  });
});

describe('target keys', () => {
  it.each([
    ['album', 'abc', 'album:abc'],
    ['evento', 'x:y', 'evento:x:y'],
  ] as const)('%s + %s round-trips through %s', (type, id, key) => {
    expect(createTargetKey(type, id)).toBe(key);
    expect(createTargetKeyFromTarget({ type, id })).toBe(key);
    expect(parseTargetKey(key)).toEqual({ type, id });
    expect(isValidTargetKey(key)).toBe(true);
  });

  it.each([
    ['semdoispontos', 'Invalid target key format: semdoispontos'],
    ['pasta:1', 'Invalid target type in key: pasta'],
    [':1', 'Invalid target type in key: '],
  ])('parseTargetKey(%j) fails with %j', (key, message) => {
    expect(() => parseTargetKey(key)).toThrow(message);
    expect(isValidTargetKey(key)).toBe(false);
  });
});

describe('monitoring store: events, folders and targets', () => {
  beforeEach(() => {
    resetMonitorStoreInitialization();
    cleanupMonitorStore();
    useMonitorStore.setState({ activeTargets: new Map(), currentTargetKey: null, isStarting: {} });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('batches events over 500 ms into one update, newest first, at most 100, dropping a removed target', async () => {
    vi.useFakeTimers();
    backend({ get_monitorings_states: () => [row('stopped'), { ...row('stopped'), target_id: 't2' }] });
    await initializeMonitorStore();
    const updates = vi.fn();
    const unsubscribe = useMonitorStore.subscribe(updates);
    for (let i = 0; i < 150; i++) addEvent('info', `e${i}`, undefined, `/f/${i}`, 'album:t1');
    addEvent('warning', 'sem chave');
    addEvent('error', 'de t2', 'detalhe', undefined, 'album:t2');
    vi.advanceTimersByTime(499);
    expect(updates).not.toHaveBeenCalled();
    expect(stateOf('album:t1').events).toEqual([]);
    // A new addition restarts the one timer.
    addEvent('success', 'último', undefined, undefined, 'album:t1');
    vi.advanceTimersByTime(499);
    expect(updates).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(updates).toHaveBeenCalledTimes(1);
    const events = stateOf('album:t1').events;
    expect(events).toHaveLength(100);
    expect(events[0]).toMatchObject({ type: 'success', message: 'último' });
    expect(events[1]).toMatchObject({ message: 'sem chave' }); // the current target is album:t1
    expect(events[2]).toMatchObject({ message: 'e149', filePath: '/f/149' });
    expect(stateOf('album:t2').events).toHaveLength(1);
    // The mirror of the current target follows.
    expect(useMonitorStore.getState().events).toBe(events);
    unsubscribe();

    useMonitorStore.setState((s) => {
      const activeTargets = new Map(s.activeTargets);
      activeTargets.delete('album:t2');
      return { activeTargets };
    });
    addEvent('info', 'perdido', undefined, undefined, 'album:t2');
    vi.advanceTimersByTime(500);
    expect(useMonitorStore.getState().activeTargets.has('album:t2')).toBe(false);
    clearEvents();
    expect(stateOf('album:t1').events).toEqual([]);
    // After clean-up no pending flush runs.
    addEvent('info', 'tarde', undefined, undefined, 'album:t1');
    cleanupMonitorStore();
    vi.advanceTimersByTime(1000);
    expect(stateOf('album:t1').events).toEqual([]);
  });

  const activeBackend = () =>
    backend({
      get_monitorings_states: () => [row('active')],
      start_monitor: () => 't1',
      stop_monitor: () => null,
      update_monitor_status: () => null,
      update_monitoring_config: () => null,
      get_monitor_stats: () => ({}),
    });

  it('a burst of folder changes on an active target restarts it once, on the last folder', async () => {
    const spy = activeBackend();
    await initializeMonitorStore();
    await until(() => stateOf('album:t1')?.phase === 'complete');
    spy.mockClear();
    const info = vi.spyOn(toast, 'info');
    await Promise.all([setFolder('/b', true, 'album:t1'), setFolder('/c', true, 'album:t1'), setFolder('/d', true, 'album:t1')]);
    const starts = calls(spy, 'start_monitor');
    expect(starts).toHaveLength(1);
    expect(starts[0][1]).toMatchObject({ folderPath: '/d' });
    expect(stateOf('album:t1')).toMatchObject({ status: 'active', config: { folder: '/d', target_id: 't1', target_type: 'album', target_name: 'Casamento' } });
    expect(info.mock.calls.map((c) => c[0])).not.toContain('Aguarde o início do monitoramento terminar antes de alterar a pasta');
  });

  it('a folder change made while a restart is starting is applied after it, not dropped', async () => {
    let answer: (v: string) => void = () => undefined;
    const spy = activeBackend();
    await initializeMonitorStore();
    await until(() => stateOf('album:t1')?.phase === 'complete');
    spy.mockClear();
    const pending: string[] = [];
    spy.mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'start_monitor') {
        pending.push(String(args?.folderPath));
        if (pending.length === 1) return new Promise<string>((r) => (answer = r)) as never;
      }
      return (cmd === 'get_monitor_stats' ? {} : cmd === 'start_monitor' ? 't1' : null) as never;
    });
    const first = setFolder('/b', true, 'album:t1');
    await until(() => pending.length === 1);
    expect(useMonitorStore.getState().isStarting['album:t1']).toBe(true);
    const second = setFolder('/c', true, 'album:t1', { requiresReauthorization: true });
    answer('t1');
    await Promise.all([first, second]);
    expect(pending).toEqual(['/b', '/c']);
    expect(stateOf('album:t1')).toMatchObject({ status: 'active', config: { folder: '/c' }, requiresReauthorization: true, accessBookmarkStale: false });
  });

  it('a folder set on a stopped target records it without starting; a failed subfolder save changes nothing', async () => {
    const error = vi.spyOn(toast, 'error');
    const spy = backend({ get_monitorings_states: () => [], update_monitoring_config: () => Promise.reject('disco cheio') });
    await addTarget({ type: 'album', id: 'n1', title: 'Novo' });
    await setFolder('/x', false, 'album:n1');
    expect(stateOf('album:n1').config).toEqual({ folder: '/x', target_id: 'n1', target_type: 'album', target_name: 'Novo', folderId: undefined, includeSubdirs: false });
    await setFolder('/y', true, 'album:n1');
    expect(error).toHaveBeenCalledWith('Erro ao salvar configuração de subpastas');
    expect(stateOf('album:n1').config?.folder).toBe('/x');
    expect(calls(spy, 'start_monitor')).toHaveLength(0);
  });

  it('start without any key says to choose a target; keys switch and removal stops, clears and forgets', async () => {
    const error = vi.spyOn(toast, 'error');
    const success = vi.spyOn(toast, 'success');
    expect(await startMonitoring()).toBe(false);
    expect(error).toHaveBeenCalledWith('Selecione um álbum ou evento primeiro');
    const spy = backend({
      get_monitorings_states: () => [row('active'), { ...row('stopped'), target_id: 't2', target_name: 'Festa' }],
      start_monitor: () => 't1',
      stop_monitor: () => null,
      update_monitor_status: () => null,
      get_monitor_stats: () => ({}),
      clear_target_queue: () => 0,
      delete_monitoring_by_target: () => null,
    });
    await initializeMonitorStore();
    await until(() => stateOf('album:t1')?.phase === 'complete');
    expect(useMonitorStore.getState().currentTargetKey).toBe('album:t1');
    switchTarget('album:t2');
    expect(useMonitorStore.getState()).toMatchObject({ currentTargetKey: 'album:t2', status: 'stopped', target: { id: 't2' } });
    switchTarget('album:nada');
    expect(useMonitorStore.getState().currentTargetKey).toBe('album:t2');
    expect(getAllTargets().map((t) => t.id)).toEqual(['t1', 't2']);
    await removeTarget('album:t1');
    expect(calls(spy, 'stop_monitor')[0][1]).toEqual({ targetId: 't1' });
    expect(calls(spy, 'clear_target_queue')[0][1]).toEqual({ targetId: 't1' });
    expect(calls(spy, 'delete_monitoring_by_target')[0][1]).toEqual({ targetId: 't1', targetType: 'album' });
    expect(success).toHaveBeenCalledWith('Casamento removido');
    expect(getAllTargets().map((t) => t.id)).toEqual(['t2']);
    await removeTarget('album:t2');
    expect(useMonitorStore.getState()).toMatchObject({ currentTargetKey: null, status: 'stopped', target: null });
  });
});

describe('log filters', () => {
  it('leave out empty inputs and turn days into the UTC bounds of the local day', () => {
    expect(businessLogFilters({ search: '', level: '', eventType: '', dateFrom: '', dateTo: '' })).toEqual({
      search: undefined,
      level: undefined,
      event_type: undefined,
      date_from: undefined,
      date_to: undefined,
    });
    const f = businessLogFilters({ search: 'x', level: 'error', eventType: 'upload.done', dateFrom: '2026-03-01', dateTo: '2026-03-02' });
    expect(f).toMatchObject({ search: 'x', level: 'error', event_type: 'upload.done' });
    expect(f.date_from).toBe(localDateToUtcStart('2026-03-01'));
    expect(f.date_to).toBe(localDateToUtcEnd('2026-03-02'));
    const start = new Date(`${String(f.date_from).replace(' ', 'T')}Z`);
    expect([start.getFullYear(), start.getMonth(), start.getDate(), start.getHours()]).toEqual([2026, 2, 1, 0]);
  });

  it('read the system level as a number, level 0 included', () => {
    const base = { search: '', level: '', service: '', correlationId: '', dateFrom: '', dateTo: '' };
    expect(systemLogFilters(base).level).toBeUndefined();
    expect(systemLogFilters({ ...base, level: '0' }).level).toBe(0);
    expect(systemLogFilters({ ...base, level: '3', service: 'upload-service' })).toMatchObject({ level: 3, context_service: 'upload-service' });
  });
});
