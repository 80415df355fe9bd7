import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import * as shell from '@/lib/shell';
import {
  handleMonitoringProgress,
  initializeMonitorStore,
  resetMonitorStoreInitialization,
  startMonitoring,
  stopMonitoring,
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

const calls = (spy: ReturnType<typeof backend>, cmd: string) => spy.mock.calls.filter((c) => c[0] === cmd);

async function until(check: () => boolean) {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(check()).toBe(true);
}

describe('monitoring store', () => {
  beforeEach(() => {
    resetMonitorStoreInitialization();
    useMonitorStore.setState({ targets: {}, isStarting: {} });
  });
  afterEach(() => vi.restoreAllMocks());

  it('restores a monitoring that was active before the restart, silently and without a server check', async () => {
    const spy = backend({
      get_monitorings_states: () => [row('active'), { ...row('stopped'), target_id: 't2' }],
      start_monitor: () => 't1',
      update_monitor_status: () => null,
    });
    await initializeMonitorStore();
    await until(() => useMonitorStore.getState().targets['album:t1']?.phase === 'complete');
    const starts = calls(spy, 'start_monitor');
    expect(starts).toHaveLength(1);
    expect(starts[0][1]).toMatchObject({ targetId: 't1', folderPath: '/fotos', includeSubdirs: true, verifyInServer: false });
    expect(useMonitorStore.getState().targets['album:t1']).toMatchObject({ status: 'active', scanKey: 't1', phaseMessage: 'Monitoramento ativo' });
    expect(useMonitorStore.getState().targets['album:t2'].status).toBe('stopped');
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
    expect(useMonitorStore.getState().targets['album:t1'].phase).toBe('starting');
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
    expect(useMonitorStore.getState().targets['album:t1']).toMatchObject({ status: 'stopped', phase: 'error', phaseMessage: 'Pasta não encontrada' });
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
    await until(() => useMonitorStore.getState().targets['album:t1']?.phase === 'complete');
    await stopMonitoring('album:t1');
    expect(calls(spy, 'get_queue_items')).toHaveLength(0);
    expect(calls(spy, 'get_monitor_stats')[0][1]).toEqual({ targetId: 't1' });
    expect(warn.mock.calls[0][0]).toContain('155');
    expect(calls(spy, 'stop_monitor')[0][1]).toEqual({ targetId: 't1' });
    const state = useMonitorStore.getState().targets['album:t1'];
    expect(state).toMatchObject({ status: 'stopped', scanKey: null, phase: 'idle' });
    expect(state.events[0]).toMatchObject({ type: 'warning' });
  });

  it('turns progress events into phases and keeps sync counters only while syncing', async () => {
    backend({ get_monitorings_states: () => [row('stopped')] });
    await initializeMonitorStore();
    const state = () => useMonitorStore.getState().targets['album:t1'];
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
