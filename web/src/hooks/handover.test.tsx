import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter, useLocation } from 'react-router-dom';
import * as shell from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { useCliArgs } from './useCliArgs';
import { useDeepLink } from './useDeepLink';
import { toast } from 'sonner';
import { linkFiles, PENDING_CLI_FILES_KEY, PENDING_FILES_KEY, resetStartupListClaim } from './handover';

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
    vi.spyOn(shell, 'listenHeld').mockImplementation(async () => () => undefined);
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

describe('links opened by the system', () => {
  let held: Map<string, (e: { event: string; payload: unknown }) => void>;
  let answer: (url: string) => Promise<unknown>;

  beforeEach(() => {
    resetStartupListClaim();
    localStorage.clear();
    held = new Map();
    vi.spyOn(shell, 'invoke').mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'get_cli_args') return [];
      if (cmd === 'handle_deep_link') return answer(String(args?.url));
      return null;
    });
    vi.spyOn(shell, 'listen').mockImplementation(async () => () => undefined);
    vi.spyOn(shell, 'listenHeld').mockImplementation(async (name: string, fn: (e: { event: string; payload: unknown }) => void) => {
      held.set(name, fn);
      return () => undefined;
    });
    useAuthStore.setState({ isAuthenticated: true });
  });
  afterEach(() => vi.restoreAllMocks());

  const open = async (url: string) => {
    await act(async () => held.get('deep-link-received')?.({ event: 'deep-link-received', payload: url }));
    await flush();
  };

  it('takes the user from any page to the hand-over page with the files and album, naming the missing ones', async () => {
    const warning = vi.spyOn(toast, 'warning');
    answer = async () => ({ files: ['/p/a.jpg', '/p/c d.jpg'], target_id: 'al1', folder_id: null, recursive: false });
    const { result } = renderHook(() => useBoth(true), { wrapper: wrapperAt('/albums') });
    await flush();
    await open('orvane://upload?files=/p/a.jpg,%20/p/gone.jpg,,/p/c+d.jpg&album=al1');
    expect(shell.invoke).toHaveBeenCalledWith('handle_deep_link', { url: 'orvane://upload?files=/p/a.jpg,%20/p/gone.jpg,,/p/c+d.jpg&album=al1' });
    expect(result.current.pathname).toBe('/select-album');
    expect(result.current.state).toMatchObject({ files: ['/p/a.jpg', '/p/c d.jpg'], albumId: 'al1', source: 'deep-link' });
    expect(warning).toHaveBeenCalledWith('1 arquivo(s) não encontrado(s): /p/gone.jpg');
  });

  it('keeps the link for after sign-in', async () => {
    act(() => useAuthStore.setState({ isAuthenticated: false }));
    answer = async () => ({ files: ['/p/a.jpg'], target_id: 'al1', folder_id: null, recursive: false });
    const { result } = renderHook(() => useBoth(false), { wrapper: wrapperAt('/') });
    await flush();
    await open('orvane://upload?files=/p/a.jpg&album=al1');
    expect(JSON.parse(localStorage.getItem(PENDING_FILES_KEY) ?? 'null')).toEqual({ files: ['/p/a.jpg'], album_id: 'al1', recursive: false });
    expect(result.current.pathname).toBe('/');
  });

  it('shows the command\'s own text for a link it refuses', async () => {
    const error = vi.spyOn(toast, 'error');
    answer = async () => {
      throw 'Scheme inválido. Esperado: orvane';
    };
    const { result } = renderHook(() => useBoth(true), { wrapper: wrapperAt('/albums') });
    await flush();
    await open('https://orvane.com/upload?files=/p/a.jpg');
    expect(error).toHaveBeenCalledWith('Scheme inválido. Esperado: orvane');
    expect(result.current.pathname).toBe('/albums');
  });
});

describe('linkFiles', () => {
  it('reads the last files pair as the back end does', () => {
    expect(linkFiles('orvane://upload?files=/a,/b&files=%2Fc%2Bd,+/e+,,&album=1#x')).toEqual(['/c+d', '/e']);
    expect(linkFiles('orvane://upload')).toEqual([]);
  });
});
