import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { MemoryRouter } from 'react-router-dom';
import { toast } from 'sonner';
import * as shell from '@/lib/shell';
import { clearAutoFolderCache } from '@/hooks/useAutoFolder';
import { useAuthStore } from '@/store/authStore';
import { cleanupMonitorStore, resetMonitorStoreInitialization, useMonitorStore } from '@/store/monitorStore';
import MonitoringTab from './MonitoringTab';

type Handler = (args: Record<string, unknown>) => unknown;

function backEnd(overrides: Record<string, Handler> = {}) {
  const handlers: Record<string, Handler> = {
    get_preference: (a) => ({ auto_folder_enabled: 'true', auto_folder_path: '/auto' })[a.key as string] ?? null,
    validate_auto_folder: () => ({ valid: true, flags: { exists: true, is_directory: true, readable: true, writable: true } }),
    get_monitorings_states: () => [],
    get_monitor_stats: () => ({ files_discovered: 3, files_failed: 2, files_uploaded: 1 }),
    get_other_active_uploads_stats: () => ({ pending: 0, uploading: 0 }),
    query_monitoring_files_paginated: (a) => ({ items: [], total: 0, page: (a.params as { page: number }).page, per_page: 50, total_pages: 0 }),
    update_monitoring_config: () => null,
    retry_failed_uploads: () => 0,
    ...overrides,
  };
  const spy = vi.spyOn(shell, 'invoke').mockImplementation(async (name: string, args?: Record<string, unknown>) => {
    const h = handlers[name];
    if (!h) throw new Error(`unexpected ${name}`);
    return h(args ?? {}) as never;
  });
  return (cmd: string) => spy.mock.calls.filter((c) => c[0] === cmd).map((c) => c[1]);
}

function mount() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter>
        <MonitoringTab target={{ id: 'a1', title: 'Festa' }} targetType="album" activeTab="monitoring" />
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

describe('monitoring tab', () => {
  beforeEach(() => {
    resetMonitorStoreInitialization();
    cleanupMonitorStore();
    clearAutoFolderCache();
    useMonitorStore.setState({ activeTargets: new Map(), currentTargetKey: null, isStarting: {} });
    useAuthStore.setState({
      isAuthenticated: true,
      user: { id: 1, nome: 'Ana', email: 'a@b.c', moeda: 'BRL', is_pro: false, tipo: 'f', created_at: '', updated_at: '' },
    } as never);
  });
  afterEach(() => vi.restoreAllMocks());

  it('takes the automatic folder as the folder of a target without one, once, leaving it stopped', async () => {
    const calls = backEnd();
    const first = mount();
    await screen.findByTestId('monitored-folder', {}, { timeout: 20_000 });
    expect(screen.getByTestId('monitored-folder').textContent).toBe('/auto');
    expect(useMonitorStore.getState().activeTargets.get('album:a1')).toMatchObject({ status: 'stopped', config: { folder: '/auto', includeSubdirs: true } });
    expect(calls('start_monitor')).toEqual([]);
    // Changed by hand, then the tab shown again: the automatic folder is not applied again.
    useMonitorStore.setState((s) => {
      const activeTargets = new Map(s.activeTargets);
      const st = activeTargets.get('album:a1')!;
      activeTargets.set('album:a1', { ...st, config: { ...st.config!, folder: '/outra' } });
      return { activeTargets };
    });
    first.unmount();
    mount();
    await screen.findByText('/outra');
    await new Promise((r) => setTimeout(r, 50));
    expect(useMonitorStore.getState().activeTargets.get('album:a1')?.config?.folder).toBe('/outra');
  });

  it('retrying when nothing is re-queued says so and keeps the table; a card with 0 does not react', async () => {
    const info = vi.spyOn(toast, 'info');
    const calls = backEnd();
    mount();
    const retry = await screen.findByRole('button', { name: 'Retentar todas' }, { timeout: 20_000 });
    await waitFor(() => expect(screen.getByTestId('monitoring-files').getAttribute('data-mode')).toBe('discovered'));
    fireEvent.click(screen.getByTestId('monitor-card-Falhados'));
    await waitFor(() => expect(screen.getByTestId('monitoring-files').getAttribute('data-mode')).toBe('failed'));
    await screen.findByText('Nenhum arquivo com falha');
    fireEvent.click(screen.getByTestId('monitor-card-Fila / Enviando'));
    expect(screen.getByTestId('monitoring-files').getAttribute('data-mode')).toBe('failed');
    fireEvent.click(retry);
    await waitFor(() => expect(info).toHaveBeenCalledWith('Nenhuma falha para retentar'));
    expect(calls('retry_failed_uploads')).toEqual([{ params: { target_id: 'a1', monitoring_only: true } }]);
    expect(screen.getByTestId('monitoring-files').getAttribute('data-mode')).toBe('failed');
  });
  // The folder appears while the tab is open: the first counters are held back by the back end.
  it.each([
    ['the automatic folder is applied', 'true'],
    ['a folder is picked', 'false'],
  ])('shows "Carregando monitoramento..." until the first counters arrive when %s', async (_what, autoEnabled) => {
    let answer: (v: unknown) => void = () => undefined;
    const held = new Promise((r) => (answer = r));
    const calls = backEnd({
      get_preference: (a) => ({ auto_folder_enabled: autoEnabled, auto_folder_path: '/auto' })[a.key as string] ?? null,
      select_monitoring_folder: () => ({ path: '/escolhida', requires_reauthorization: false }),
      get_monitor_stats: () => held.then(() => ({ files_discovered: 3, files_failed: 2, files_uploaded: 1 })),
    });
    const flashed: string[] = [];
    const watch = new MutationObserver(() => {
      if (document.querySelector('[data-testid^="monitor-card-"]')) flashed.push('counters');
      if (document.querySelector('[data-testid="monitoring-files"]')) flashed.push('file table');
    });
    watch.observe(document.body, { childList: true, subtree: true });
    mount();
    if (autoEnabled === 'false') fireEvent.click(await screen.findByRole('button', { name: 'Selecionar Pasta' }, { timeout: 20_000 }));
    await waitFor(() => expect(calls('get_monitor_stats').length).toBeGreaterThan(0), { timeout: 20_000 });
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.getByText('Carregando monitoramento...')).toBeTruthy();
    watch.disconnect();
    expect(flashed).toEqual([]);

    answer(null);
    await screen.findByTestId('monitor-card-Descobertos');
    expect(screen.getByTestId('monitor-card-Descobertos').textContent).toContain('3');
    expect(screen.queryByText('Carregando monitoramento...')).toBeNull();
  });
  it('leaves the loading state when the first counters fail, showing the folder', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    backEnd({ get_monitor_stats: () => Promise.reject('falhou') });
    mount();
    await screen.findByTestId('monitored-folder', {}, { timeout: 20_000 });
    expect(screen.queryByText('Carregando monitoramento...')).toBeNull();
  });
});
