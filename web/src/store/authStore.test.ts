import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AxiosError } from 'axios';
import { apiClient } from '@/services/api';
import { authService } from '@/services/auth.service';
import { deriveLoginMessage, handleAutoLogout, readUserCache, toSafeCache, useAuthStore, USER_CACHE_KEY, writeUserCache } from './authStore';
import type { UserEntity } from '@/types/auth.types';

const user: UserEntity = {
  id: 7,
  nome: 'Ana',
  nome_completo: 'Ana Souza',
  email: 'ana@example.com',
  foto: 'f',
  avatar: 'a',
  initials: 'AS',
  moeda: 'BRL',
  is_pro: true,
  tipo: 'fotografo',
  created_at: 'c',
  updated_at: 'u',
};

describe('auth store', () => {
  beforeEach(() => {
    useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, error: null });
  });

  it('caches the user without the e-mail', () => {
    expect(Object.keys(toSafeCache(user)).sort()).toEqual(['avatar', 'foto', 'id', 'initials', 'is_pro', 'moeda', 'nome', 'tipo']);
  });

  it.each([
    ['{broken', null, false],
    ['{"id":1}', null, false],
    ['null', null, true],
    ['{"id":1,"nome":"A"}', { id: 1, nome: 'A', email: '' }, true],
  ])('reads the cache %s', (raw, expected, kept) => {
    localStorage.setItem(USER_CACHE_KEY, raw);
    const got = readUserCache();
    if (expected) expect(got).toMatchObject(expected);
    else expect(got).toBeNull();
    expect(localStorage.getItem(USER_CACHE_KEY) !== null).toBe(kept);
  });

  it.each([
    [new Error('Formato de resposta inesperado da API'), 'Formato de resposta inesperado da API'],
    [{ status: 401, message: 'x' }, 'Credenciais inválidas. Verifique seu email e senha.'],
    [{ code: 'ERR_NETWORK', message: 'y' }, 'Não foi possível conectar ao servidor. Verifique sua internet.'],
    [{ message: 'Muitas requisições. Tente novamente em 60 segundos.' }, 'Muitas requisições. Tente novamente em 60 segundos.'],
    [42, 'Erro ao fazer login'],
  ])('login message %#', (err, message) => {
    expect(deriveLoginMessage(err)).toBe(message);
  });

  it('signs out once for a burst of automatic sign-out events', async () => {
    useAuthStore.setState({ user, isAuthenticated: true });
    const hasToken = vi.spyOn(authService, 'hasToken').mockResolvedValue(false);
    const burst = Array.from({ length: 10 }, () => handleAutoLogout());
    await Promise.all(burst);
    expect(hasToken).toHaveBeenCalledTimes(1);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });

  it('signs in with the answer user and writes the safe cache', async () => {
    vi.spyOn(authService, 'login').mockResolvedValue({ token: 't', user });
    await useAuthStore.getState().login({ email: 'ana@example.com', password: 'x' });
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: { id: 7 } });
    expect(JSON.parse(localStorage.getItem(USER_CACHE_KEY)!)).toEqual(toSafeCache(user));
  });
});

// The real sign-in service against a token keeper (the back end's commands) and a web service
// whose sign-in answer carries no user.
describe('sign-in whose answer has no user', () => {
  let stored: string | null;
  let commands: string[];
  const realAdapter = apiClient.http.defaults.adapter;

  beforeEach(() => {
    useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, error: null });
    stored = null;
    commands = [];
    vi.stubGlobal('fetch', async (url: string, init: { body: string }) => {
      const name = decodeURIComponent(String(url).split('/ipc/')[1]);
      commands.push(name);
      if (name === 'store_token') stored = JSON.parse(init.body).token;
      if (name === 'delete_token') stored = null;
      if (name === 'get_token' && !stored) return new Response('"Token não encontrado"', { status: 400 });
      return new Response(name === 'get_token' ? JSON.stringify(stored) : '', { status: 200 });
    });
  });
  afterEach(() => {
    apiClient.http.defaults.adapter = realAdapter;
    apiClient.updateTokenCache(null);
    vi.unstubAllGlobals();
  });

  it.each([
    ['the user cannot be read', 500],
    ['the service refuses the new token', 401],
  ])('removes the stored token when %s', async (_what, userStatus) => {
    const seen: string[] = [];
    apiClient.http.defaults.adapter = async (config) => {
      seen.push(`${config.method?.toUpperCase()} ${config.url}`);
      if (config.url === 'login') return { data: { token: 'tok-1' }, status: 200, statusText: 'OK', headers: {}, config };
      if (config.url === 'logout') return { data: {}, status: 200, statusText: 'OK', headers: {}, config };
      const response = { data: { message: 'falhou' }, status: userStatus, statusText: '', headers: {}, config };
      throw new AxiosError('Request failed', 'ERR_BAD_RESPONSE', config, {}, response as never);
    };
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);

    await expect(useAuthStore.getState().login({ email: 'ana@example.com', password: 'x' })).rejects.toMatchObject({ status: userStatus });

    expect(stored).toBeNull();
    expect(commands).toContain('store_token');
    expect(commands.lastIndexOf('delete_token')).toBeGreaterThan(commands.indexOf('store_token'));
    expect(seen).toContain('POST logout');
    expect(consoleError.mock.calls.some((c) => c[0] === ' Erro ao buscar usuário da API:')).toBe(true);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null, isLoading: false });
    expect(useAuthStore.getState().error).toBeTruthy();
    // A start after this finds no session.
    expect(await authService.hasToken()).toBe(false);
  });
});

// The start-up check against the real sign-in service and web client, with a token keeper (the
// back end's get_token) that answers each given outcome in turn, the last one for ever.
describe('start-up check of a stored session', () => {
  const SESSION_ENDED = 'Sessão do usuário encerrada; requisição não enviada';
  const NO_TOKEN = 'Arquivo de token não encontrado';
  let commands: string[];
  let requests: (string | null)[];
  const realAdapter = apiClient.http.defaults.adapter;

  function tokenKeeper(...outcomes: ({ reject: string } | string)[]) {
    let next = 0;
    vi.stubGlobal('fetch', async (url: string) => {
      const name = decodeURIComponent(String(url).split('/ipc/')[1]);
      commands.push(name);
      if (name !== 'get_token') return new Response('', { status: 200 });
      const o = outcomes[Math.min(next++, outcomes.length - 1)];
      return typeof o === 'string' ? new Response(JSON.stringify(o), { status: 200 }) : new Response(JSON.stringify(o.reject), { status: 400 });
    });
  }

  beforeEach(() => {
    useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, authChecked: false, error: null });
    localStorage.clear();
    commands = [];
    requests = [];
    apiClient.http.defaults.adapter = async (config) => {
      requests.push((config.headers.get('Authorization') as string | undefined) ?? null);
      return { data: { data: { ...user, nome: 'Ana (servidor)' } }, status: 200, statusText: 'OK', headers: {}, config };
    };
  });
  afterEach(() => {
    apiClient.http.defaults.adapter = realAdapter;
    apiClient.updateTokenCache(null);
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it.each([
    ['a read that keeps failing, with a cached user', [{ reject: SESSION_ENDED }], true, { isAuthenticated: true, user: { id: 7, nome: 'Ana' }, error: null }],
    ['a read that keeps failing, without a cached user', [{ reject: SESSION_ENDED }], false, { isAuthenticated: false, user: null, error: expect.stringContaining(SESSION_ENDED) }],
    ['a read that fails once, without a cached user', [{ reject: SESSION_ENDED }, 'tok'], false, { isAuthenticated: true, user: { nome: 'Ana (servidor)' }, error: null }],
    ['no token stored, with a cached user', [{ reject: NO_TOKEN }], true, { isAuthenticated: false, user: null, error: null }],
    ['a token found, then a read for the user that keeps failing, without a cached user', ['tok', { reject: SESSION_ENDED }], false, { isAuthenticated: false, user: null, error: expect.stringContaining(SESSION_ENDED) }],
  ] as [string, ({ reject: string } | string)[], boolean, object][])('%s', async (_what, outcomes, cached, expected) => {
    tokenKeeper(...outcomes);
    if (cached) writeUserCache(user);
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);

    await useAuthStore.getState().checkAuth();

    expect(useAuthStore.getState()).toMatchObject({ ...expected, isLoading: false, authChecked: true });
    // A signed-in store refreshes its user in the background: let that end before looking.
    if (useAuthStore.getState().isAuthenticated && cached) {
      const ended = () => requests.length > 0 || consoleError.mock.calls.some((c) => c[0] === ' Falha ao atualizar usuário em background:');
      await vi.waitFor(() => expect(ended()).toBe(true), { timeout: 5000 });
    }
    expect(commands).not.toContain('delete_token');
    expect(requests.every((h) => h === 'Bearer tok')).toBe(true);
  });

  it('a sign-out asked for while the read keeps failing still removes the token', async () => {
    tokenKeeper({ reject: SESSION_ENDED });
    useAuthStore.setState({ user, isAuthenticated: true });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await useAuthStore.getState().logout();
    expect(commands).toContain('delete_token');
    expect(requests).toEqual([]);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null });
  });
});
