// A command fails with the back end's error value, a one-member object ({"Internal": "…"}): every
// place the page shows a failure shows its message, never the object's JSON.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, renderHook, screen, waitFor } from '@testing-library/react';
import { toast } from 'sonner';
import * as shell from '@/lib/shell';
import { DataTable, failureText } from '@/components/shared/DataTable';
import { failureDescription } from '@/components/albums/MediaTable';
import { usePolling } from '@/hooks/usePolling';
import { initializeMonitorStore, resetMonitorStoreInitialization, startMonitoring, useMonitorStore } from '@/store/monitorStore';
import { getErrorMessage, tError } from '@/utils/errorMessage';

const TEXT = 'Failed after 3 retries (get_photo_folders): Arquivo de token não encontrado';
const values = [{ Internal: TEXT }, { Database: TEXT }, { NotFound: TEXT }, { Network: TEXT }];

describe('the page shows a command failure by its message', () => {
  afterEach(() => vi.restoreAllMocks());

  const helpers: [string, (v: unknown) => string | null][] = [
    ['getErrorMessage', (v) => getErrorMessage(v)],
    ['tError', (v) => tError(v)],
    ['the data table', failureText],
    ['the media table', failureDescription],
  ];
  it.each(helpers.flatMap(([name, fn]) => values.map((v) => [name, Object.keys(v)[0], fn, v] as const)))('%s, for the %s kind', (_name, _kind, fn, value) => {
    expect(fn(value)).toBe(TEXT);
  });

  it('the data table panel "Erro ao carregar dados"', () => {
    render(<DataTable data={[]} columns={[]} keyExtractor={() => 1} error={{ Internal: TEXT }} />);
    const panel = screen.getByTestId('data-table-error');
    expect(panel.textContent).toContain(TEXT);
    expect(panel.textContent).not.toContain('{');
  });

  it('a polled read', async () => {
    const { result } = renderHook(() => usePolling({ initialState: null, fetchFn: () => Promise.reject({ Internal: TEXT }) }));
    await waitFor(() => expect(result.current.error).toBe(TEXT));
  });

  it('a monitoring that fails to start: its events, its status and its toast', async () => {
    resetMonitorStoreInitialization();
    useMonitorStore.setState({ activeTargets: new Map(), currentTargetKey: null, isStarting: {} });
    const calls: [string, unknown][] = [];
    vi.spyOn(shell, 'invoke').mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === 'get_monitorings_states') return [{ target_id: 't1', target_type: 'album', target_name: 'Casamento', watch_path: '/fotos', watch_subdirs: true, status: 'stopped' }] as never;
      if (cmd === 'start_monitor') throw { Internal: TEXT };
      return null as never;
    });
    const shown = vi.spyOn(toast, 'error');
    await initializeMonitorStore();
    expect(await startMonitoring('album:t1')).toBe(false);
    const state = useMonitorStore.getState().activeTargets.get('album:t1')!;
    expect(state.phaseMessage).toBe(TEXT);
    // Events reach the target in batches.
    await waitFor(() => expect(useMonitorStore.getState().activeTargets.get('album:t1')!.events.map((e) => [e.message, e.details])).toContainEqual(['Erro ao iniciar monitoramento', TEXT]));
    expect(shown).toHaveBeenCalledWith(`Erro ao iniciar monitoramento: ${TEXT}`);
    expect(calls.find(([c]) => c === 'update_monitor_status')?.[1]).toMatchObject({ lastError: TEXT });
  });
});
