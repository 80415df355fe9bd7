import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook } from '@testing-library/react';
import * as shell from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { queueBadgeText, unreadBadgeText } from '@/components/ui/AppHeader';
import { userInitials } from '@/components/ui/UserAvatar';
import { lazyWithRetry, retryingLoader } from '@/utils/lazyWithRetry';
import { usePolling } from './usePolling';
import { EMPTY_QUEUE_STATS, useOtherActiveQueueStats, useQueueStats } from './useQueueStats';
import { createClickLog, useSecretClick } from './useSecretClick';
import { useDbBootstrap } from './useDbBootstrap';
import { payloadFromDeepLinkAnswer } from './handover';

const flush = () => act(async () => {
  await Promise.resolve();
  await Promise.resolve();
});

describe('polling and queue figures', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('never fetches with skip and reports not loading', async () => {
    const fetchFn = vi.fn(async () => 1);
    const { result } = renderHook(() => usePolling({ initialState: 0, fetchFn, pollInterval: 100, skip: true }));
    await flush();
    vi.advanceTimersByTime(1000);
    expect(fetchFn).not.toHaveBeenCalled();
    expect(result.current.isLoading).toBe(false);
  });

  it('with interval 0 reads once; refresh reads again; a failure keeps the data', async () => {
    let n = 0;
    const fetchFn = vi.fn(async () => {
      n += 1;
      if (n === 3) throw new Error('Erro ao obter conexão: x');
      return n;
    });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { result } = renderHook(() => usePolling({ initialState: 0, fetchFn }));
    await flush();
    vi.advanceTimersByTime(5000);
    expect(fetchFn).toHaveBeenCalledTimes(1);
    expect(result.current.data).toBe(1);
    await act(() => result.current.refresh());
    expect(result.current.data).toBe(2);
    await act(() => result.current.refresh());
    expect(result.current.data).toBe(2);
    expect(result.current.error).toBe('Erro ao obter conexão: x');
  });

  it('reads the ten figures with the target and filters', async () => {
    const invoke = vi.spyOn(shell, 'invoke').mockResolvedValue([10000, 10000, 1, 2, 3, 5, 6, 7, 8, 9]);
    const { result } = renderHook(() => useQueueStats('t1', 0, { monitoring_only: true }));
    expect(result.current.stats).toEqual(EMPTY_QUEUE_STATS);
    await flush();
    expect(invoke).toHaveBeenCalledWith('get_uploads_stats', { params: { target_id: 't1', monitoring_only: true } });
    expect(result.current.stats).toMatchObject({ total: 10000, pending: 10000, failed: 3, failed_size: 9 });
    expect(queueBadgeText(result.current.stats.pending)).toBe('9999+');
  });

  it('other targets without a target make no call', async () => {
    const invoke = vi.spyOn(shell, 'invoke');
    const { result } = renderHook(() => useOtherActiveQueueStats(null, 100));
    await flush();
    vi.advanceTimersByTime(500);
    expect(invoke).not.toHaveBeenCalled();
    expect(result.current.stats).toEqual({ pending: 0, uploading: 0 });
  });
});

describe('header figures and initials', () => {
  it.each([
    [10000, '9999+'],
    [9999, '9999'],
    [1, '1'],
  ])('queue badge %d', (n, text) => expect(queueBadgeText(n)).toBe(text));

  it('unread badge caps at 9+', () => {
    expect(unreadBadgeText(12)).toBe('9+');
    expect(unreadBadgeText(9)).toBe('9');
  });

  it.each([
    [{ nome: 'x', initials: 'QQ' }, 'QQ'],
    [{ nome: 'ana', nome_completo: 'ana maria souza' }, 'AS'],
    [{ nome: 'fulano' }, 'FU'],
    [{ nome: '' }, '??'],
  ])('initials %#', (user, text) => expect(userInitials(user as never)).toBe(text));
});

describe('secret click', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('activates on the eighth click within 10 s, not when spread over 11 s', () => {
    const onActivate = vi.fn();
    const { result } = renderHook(() => useSecretClick({ clicks: 8, timeWindow: 10_000, onActivate }));
    for (let i = 0; i < 7; i++) {
      act(() => result.current.handleClick());
      vi.advanceTimersByTime(1000);
    }
    expect(onActivate).not.toHaveBeenCalled();
    act(() => result.current.handleClick());
    expect(onActivate).toHaveBeenCalledTimes(1);
    expect(result.current.isActive).toBe(true);
    for (let i = 0; i < 8; i++) {
      act(() => result.current.handleClick());
      vi.advanceTimersByTime(11_000 / 7);
    }
    expect(onActivate).toHaveBeenCalledTimes(1);
  });

  it('counts the clicks of components that share one log, also across a remount', () => {
    const onActivate = vi.fn();
    const log = createClickLog();
    const first = renderHook(() => useSecretClick({ clicks: 8, timeWindow: 10_000, onActivate, log }));
    for (let i = 0; i < 4; i++) act(() => first.result.current.handleClick());
    first.unmount();
    const second = renderHook(() => useSecretClick({ clicks: 8, timeWindow: 10_000, onActivate, log }));
    for (let i = 0; i < 3; i++) act(() => second.result.current.handleClick());
    expect(onActivate).not.toHaveBeenCalled();
    act(() => second.result.current.handleClick());
    expect(onActivate).toHaveBeenCalledTimes(1);
  });
});

describe('user database bootstrap', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    useAuthStore.setState({
      isAuthenticated: true,
      isLoading: false,
      user: { id: 5, nome: 'Ana', email: '', moeda: 'BRL', is_pro: false, tipo: 'f', created_at: '', updated_at: '' },
    });
  });
  afterEach(() => vi.useRealTimers());

  it('ends in the time-out message, ignores the late answer and starts again on retry', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const invoke = vi.spyOn(shell, 'invoke').mockImplementation(() => new Promise((r) => (answer = r)));
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { result } = renderHook(() => useDbBootstrap(1000));
    expect(result.current.dbStatus).toBe('initializing');
    expect(invoke).toHaveBeenCalledWith('init_user_database', { userId: '5', userName: 'Ana', userEmail: '' });
    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    expect(result.current.dbStatus).toBe('error');
    expect(result.current.dbError).toBe("Timeout (1s) ao chamar 'init_user_database'");
    await act(async () => answer('/db'));
    expect(result.current.dbStatus).toBe('error');
    invoke.mockResolvedValue('/db');
    act(() => result.current.retryDbInit());
    await flush();
    expect(result.current.dbStatus).toBe('ready');
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it('does not start again when the user record is refreshed with the same id', async () => {
    const invoke = vi.spyOn(shell, 'invoke').mockResolvedValue('/db');
    const { result } = renderHook(() => useDbBootstrap());
    await flush();
    act(() => useAuthStore.setState({ user: { ...useAuthStore.getState().user!, nome: 'Ana B' } }));
    await flush();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(result.current.isDbReady).toBe(true);
  });

  it("counts as ready only for the user whose database was opened, also in the render where another user arrives", async () => {
    const answers: Array<(v: unknown) => void> = [];
    vi.spyOn(shell, 'invoke').mockImplementation(() => new Promise((r) => answers.push(r)));
    const seen: Array<[unknown, boolean]> = [];
    renderHook(() => {
      const r = useDbBootstrap();
      seen.push([useAuthStore.getState().user?.id, r.isDbReady]);
      return r;
    });
    await act(async () => answers[0]('/db5'));
    expect(seen.at(-1)).toEqual([5, true]);
    // Another user's record without a sign-out between (no page does it, but nothing else stops it).
    act(() => useAuthStore.setState({ user: { ...useAuthStore.getState().user!, id: 6, nome: 'Bia' } }));
    const beforeAnswer = seen.filter(([id]) => id === 6);
    expect(beforeAnswer.length).toBeGreaterThan(0);
    expect(beforeAnswer.every(([, ready]) => !ready)).toBe(true);
    await act(async () => answers[1]('/db6'));
    expect(seen.at(-1)).toEqual([6, true]);
  });

  it('passes a rejected text on as the error', async () => {
    vi.spyOn(shell, 'invoke').mockRejectedValue('Erro ao criar diretório do usuário: x');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { result } = renderHook(() => useDbBootstrap());
    await flush();
    expect(result.current.dbError).toBe('Erro ao criar diretório do usuário: x');
  });
});

describe('hand-over and lazy loading', () => {
  it('reads the album from target_id, album_id only as a fallback', () => {
    expect(payloadFromDeepLinkAnswer({ files: ['/a.jpg'], target_id: 't9', folder_id: null, recursive: true })).toEqual({
      files: ['/a.jpg'],
      album_id: 't9',
      recursive: true,
    });
    expect(payloadFromDeepLinkAnswer({ files: [], album_id: 'a1', recursive: false })?.album_id).toBe('a1');
  });

  it('retries chunk failures after 1 s and 2 s, then reloads; other failures pass at once', async () => {
    const sleeps: number[] = [];
    const reload = vi.fn();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const chunk = new Error('Failed to fetch dynamically imported module: /assets/x.js');
    const factory = vi.fn(async () => {
      throw chunk;
    });
    const load = retryingLoader(factory, 2, { sleep: async (ms) => void sleeps.push(ms), reload });
    await expect(load()).rejects.toBe(chunk);
    expect(sleeps).toEqual([1000, 2000]);
    expect(reload).toHaveBeenCalledTimes(1);
    const other = retryingLoader(async () => Promise.reject(new Error('boom')), 2, { sleep: async () => undefined, reload });
    await expect(other()).rejects.toThrow('boom');
    expect(reload).toHaveBeenCalledTimes(1);
  });
  it('a page whose code was preloaded draws at once, without the loader; one not loaded yet shows it first', async () => {
    const { render, screen } = await import('@testing-library/react');
    const { Suspense } = await import('react');
    const factory = vi.fn(async () => ({ default: () => <p>pronto</p> }));
    const Page = lazyWithRetry(factory);
    await Page.preload();
    await Page.preload();
    render(
      <Suspense fallback={<p>carregando</p>}>
        <Page />
      </Suspense>,
    );
    expect(screen.queryByText('carregando')).toBeNull();
    expect(screen.getByText('pronto')).toBeTruthy();
    expect(factory).toHaveBeenCalledTimes(1);

    const Later = lazyWithRetry(async () => ({ default: () => <p>depois</p> }));
    render(
      <Suspense fallback={<p>carregando depois</p>}>
        <Later />
      </Suspense>,
    );
    expect(screen.getByText('carregando depois')).toBeTruthy();
    await screen.findByText('depois');
  });
});
