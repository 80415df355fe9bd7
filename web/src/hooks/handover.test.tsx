import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter, useLocation } from 'react-router-dom';
import * as shell from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { useCliArgs } from './useCliArgs';
import { useDeepLink } from './useDeepLink';
import { PENDING_CLI_FILES_KEY, PENDING_FILES_KEY, resetStartupListClaim } from './handover';

const flush = () =>
  act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });

function wrapperAt(path: string) {
  return ({ children }: { children: ReactNode }) => <MemoryRouter initialEntries={[path]}>{children}</MemoryRouter>;
}

function useBoth(isDbReady: boolean) {
  useCliArgs({ isDbReady });
  useDeepLink({ isDbReady });
  return useLocation();
}

describe('hand-over of the start-up file list', () => {
  let listeners: Array<(e: { event: string; payload: unknown }) => void>;

  beforeEach(() => {
    resetStartupListClaim();
    localStorage.clear();
    listeners = [];
    vi.spyOn(shell, 'invoke').mockImplementation(async (cmd: string) => (cmd === 'get_cli_args' ? ['/p/x.jpg', '/p/y.jpg'] : null));
    vi.spyOn(shell, 'listen').mockImplementation(async (_name: string, fn: (e: { event: string; payload: unknown }) => void) => {
      listeners.push(fn);
      return () => undefined;
    });
    useAuthStore.setState({ isAuthenticated: true });
  });
  afterEach(() => vi.restoreAllMocks());

  it('is stored once on a hand-over route and never written back after the page clears it', async () => {
    const { rerender } = renderHook(({ ready }) => useBoth(ready), { initialProps: { ready: true }, wrapper: wrapperAt('/albums') });
    await flush();
    const stored = [localStorage.getItem(PENDING_CLI_FILES_KEY), localStorage.getItem(PENDING_FILES_KEY)].filter(Boolean);
    expect(stored).toHaveLength(1);
    expect(stored[0]).toContain('/p/x.jpg');

    // the selection page enqueued the files and cleared the keys
    localStorage.clear();
    rerender({ ready: false });
    await flush();
    rerender({ ready: true });
    await flush();
    act(() => useAuthStore.setState({ isAuthenticated: false }));
    await flush();
    act(() => useAuthStore.setState({ isAuthenticated: true }));
    await flush();
    expect(localStorage.getItem(PENDING_CLI_FILES_KEY)).toBeNull();
    expect(localStorage.getItem(PENDING_FILES_KEY)).toBeNull();
  });

  it('waits for the database, then opens the selection page once', async () => {
    const { result, rerender } = renderHook(({ ready }) => useBoth(ready), { initialProps: { ready: false }, wrapper: wrapperAt('/targets/a1') });
    await flush();
    expect(result.current.pathname).toBe('/targets/a1');
    rerender({ ready: true });
    await flush();
    expect(result.current.pathname).toBe('/select-album');
    expect((result.current.state as { files: string[] }).files).toEqual(['/p/x.jpg', '/p/y.jpg']);
  });

  it('still takes every later hand-over from a second start', async () => {
    renderHook(() => useBoth(true), { wrapper: wrapperAt('/albums') });
    await flush();
    localStorage.clear();
    act(() => listeners.forEach((fn) => fn({ event: 'cli-args-received', payload: ['/q/z.jpg'] })));
    expect(JSON.parse(localStorage.getItem(PENDING_CLI_FILES_KEY) ?? '[]')).toEqual(['/q/z.jpg']);
  });
});
