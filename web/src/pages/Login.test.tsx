import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { apiClient } from '@/services/api';
import { SESSION_READ_BACK_MS, pageLoad, useAuthStore } from '@/store/authStore';
import type { UserEntity } from '@/types/auth.types';
import Login from './Login';

const user = { id: 7, nome: 'Ana', email: 'ana@example.com' } as UserEntity;

// The sign-in form reads back the sign-in the program holds (now and then, and when the tab comes
// back into view): a sign-in made in another tab loads this one anew, once; its own does not.
describe('the sign-in form and a sign-in made elsewhere', () => {
  let stored: string | null;
  let reloads: number;
  let commands: string[];
  let answerUser: (() => void) | null;
  const realReload = pageLoad.reload;
  const realAdapter = apiClient.http.defaults.adapter;

  beforeEach(() => {
    stored = null;
    reloads = 0;
    commands = [];
    answerUser = null;
    pageLoad.reload = () => void reloads++;
    // The "remember me" check box measures itself; jsdom has no observer of sizes.
    vi.stubGlobal(
      'ResizeObserver',
      class {
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    vi.stubGlobal('fetch', async (url: string, init: { body: string }) => {
      const name = decodeURIComponent(String(url).split('/ipc/')[1]);
      commands.push(name);
      if (name === 'store_token') stored = JSON.parse(init.body).token;
      if (name === 'delete_token') stored = null;
      if (name === 'get_token') return stored ? new Response(JSON.stringify(stored), { status: 200 }) : new Response('"Arquivo de token não encontrado"', { status: 400 });
      return new Response('null', { status: 200 });
    });
    // The sign-in answer carries no user, so the store is signed in only once GET /user answers.
    apiClient.http.defaults.adapter = async (config) => {
      if (config.url === 'login') return { data: { token: 'mine' }, status: 200, statusText: 'OK', headers: {}, config };
      await new Promise<void>((resolve) => (answerUser = resolve));
      return { data: { data: user }, status: 200, statusText: 'OK', headers: {}, config };
    };
    useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, authChecked: true, error: null, unreachable: false });
  });
  afterEach(() => {
    pageLoad.reload = realReload;
    apiClient.http.defaults.adapter = realAdapter;
    apiClient.updateTokenCache(null);
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const show = () =>
    render(
      <MemoryRouter>
        <Login />
      </MemoryRouter>,
    );

  it.each([
    ['the tab gets the focus', () => window.dispatchEvent(new Event('focus'))],
    ['the tab comes back into view', () => document.dispatchEvent(new Event('visibilitychange'))],
  ] as [string, () => void][])('a token stored by another tab: one load when %s', async (_what, event) => {
    show();
    await screen.findByTestId('login-form');
    event();
    await new Promise((r) => setTimeout(r, 50));
    expect(reloads).toBe(0);
    stored = 'theirs';
    event();
    await waitFor(() => expect(reloads).toBe(1));
  });

  it('a token stored by another tab: one load at the next read-back, without an action', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    show();
    await screen.findByTestId('login-form');
    stored = 'theirs';
    await act(async () => {
      vi.advanceTimersByTime(SESSION_READ_BACK_MS);
    });
    await waitFor(() => expect(reloads).toBe(1));
  });

  it("never while this tab's own sign-in runs, its token stored before the store is signed in", async () => {
    show();
    fireEvent.change(await screen.findByLabelText('Email'), { target: { value: 'ana@example.com' } });
    fireEvent.change(screen.getByLabelText('Senha'), { target: { value: 'certa' } });
    fireEvent.click(screen.getByRole('button', { name: 'Entrar' }));
    await waitFor(() => expect(answerUser).not.toBeNull());
    expect(stored).toBe('mine');
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
    await waitFor(() => expect(commands.filter((c) => c === 'get_token').length).toBeGreaterThan(0));
    await new Promise((r) => setTimeout(r, 50));
    answerUser!();
    await waitFor(() => expect(useAuthStore.getState().isAuthenticated).toBe(true));
    window.dispatchEvent(new Event('focus'));
    await new Promise((r) => setTimeout(r, 50));
    expect(reloads).toBe(0);
  });
});
