import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AxiosError, type InternalAxiosRequestConfig } from 'axios';
import { apiClient } from '@/services/api';
import { authService } from '@/services/auth.service';
import {
  checkHeldSession,
  checkSignedInElsewhere,
  deriveLoginMessage,
  handleAutoLogout,
  pageLoad,
  readUserCache,
  SESSION_UNREADABLE_NOTE,
  toSafeCache,
  useAuthStore,
  USER_CACHE_KEY,
  writeUserCache,
} from './authStore';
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
    const storedToken = vi.spyOn(authService, 'storedToken').mockResolvedValue({ kind: 'none' });
    const burst = Array.from({ length: 10 }, () => handleAutoLogout());
    await Promise.all(burst);
    expect(storedToken).toHaveBeenCalledTimes(1);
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
    ['a read that fails once, without a cached user', [{ reject: SESSION_ENDED }, 'tok'], false, { isAuthenticated: true, user: { nome: 'Ana (servidor)' }, error: null }],
    ['no token stored, with a cached user', [{ reject: NO_TOKEN }], true, { isAuthenticated: false, user: null, error: null }],
    // The token the check found is the one the tab's requests carry: no second read can fail.
    ['a token found, later reads failing, without a cached user', ['tok', { reject: SESSION_ENDED }], false, { isAuthenticated: true, user: { nome: 'Ana (servidor)' }, error: null }],
    // A stored file that holds no token is no token: signed out with a note, read once.
    ...[
      'Erro ao descriptografar token: aead::Error',
      'Token inválido: invalid utf-8 sequence of 1 bytes from index 3',
      'Token criptografado muito curto (esperado: nonce 12 bytes + ciphertext)',
      'Token vazio após normalização',
    ].flatMap((text) => [
      [`"${text}", with a cached user`, [{ reject: text }], true, { isAuthenticated: false, user: null, error: SESSION_UNREADABLE_NOTE }],
      [`"${text}", without a cached user`, [{ reject: text }], false, { isAuthenticated: false, user: null, error: SESSION_UNREADABLE_NOTE }],
    ]),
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
  // The store's own texts are final: read once, the cached user dropped, nothing removed.
  it('reads an unreadable token once and leaves the cached user out', async () => {
    tokenKeeper({ reject: 'Erro ao descriptografar token: aead::Error' });
    writeUserCache(user);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await useAuthStore.getState().checkAuth();
    expect(commands.filter((c) => c === 'get_token')).toHaveLength(1);
    expect(localStorage.getItem(USER_CACHE_KEY)).toBeNull();
    expect(requests).toEqual([]);
  });
});

// The start-up check while the web service fails by network, time-out or 5xx: no sign-out, the
// token kept; without a cached user the page says the service is unreachable and tries again
// until it answers, then signs in from the stored token.
describe('start-up check while the web service does not answer', () => {
  let commands: { name: string; body: unknown }[];
  let seen: string[];
  let failing: boolean;
  const realAdapter = apiClient.http.defaults.adapter;

  const failures: [string, (config: InternalAxiosRequestConfig) => never][] = [
    ['network', (config) => { throw new AxiosError('Network Error', 'ERR_NETWORK', config); }],
    ['time-out', (config) => { throw new AxiosError('timeout of 60000ms exceeded', 'ECONNABORTED', config); }],
    ['503', (config) => { throw new AxiosError('Request failed', 'ERR_BAD_RESPONSE', config, {}, { data: {}, status: 503, statusText: '', headers: {}, config } as never); }],
    ['500', (config) => { throw new AxiosError('Request failed', 'ERR_BAD_RESPONSE', config, {}, { data: {}, status: 500, statusText: '', headers: {}, config } as never); }],
  ];

  beforeEach(() => {
    useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, authChecked: false, error: null, unreachable: false });
    localStorage.clear();
    commands = [];
    seen = [];
    failing = true;
    vi.stubGlobal('fetch', async (url: string, init: { body: string }) => {
      const name = decodeURIComponent(String(url).split('/ipc/')[1]);
      commands.push({ name, body: JSON.parse(init.body || '{}') });
      return new Response(name === 'get_token' ? '"tok"' : '', { status: 200 });
    });
  });
  afterEach(() => {
    apiClient.http.defaults.adapter = realAdapter;
    apiClient.updateTokenCache(null);
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  const serve = (fail: (config: InternalAxiosRequestConfig) => never) => {
    apiClient.http.defaults.adapter = async (config) => {
      seen.push(`${config.method?.toUpperCase()} ${config.url}`);
      if (failing) fail(config);
      return { data: { data: user }, status: 200, statusText: 'OK', headers: {}, config };
    };
  };

  it.each(failures)('%s, without a cached user: unreachable, tried again, then signed in', async (_what, fail) => {
    vi.useFakeTimers();
    serve(fail);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const check = useAuthStore.getState().checkAuth();
    await vi.waitFor(() => expect(seen.length).toBeGreaterThanOrEqual(1));
    await vi.waitFor(() => expect(useAuthStore.getState().unreachable).toBe(true));
    // Three more failed tries, each after its wait.
    for (let tries = seen.length; seen.length < tries + 3; ) await vi.advanceTimersByTimeAsync(1000);
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, authChecked: false, isLoading: true, unreachable: true });
    failing = false;
    await vi.advanceTimersByTimeAsync(10_000);
    await check;
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: { id: 7 }, unreachable: false, authChecked: true, isLoading: false });
    expect(seen.every((r) => r === 'GET user')).toBe(true);
    expect(commands.map((c) => c.name)).not.toContain('delete_token');
  });

  it.each(failures)('%s, with a cached user: signed in at once, nothing removed', async (_what, fail) => {
    serve(fail);
    writeUserCache(user);
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await useAuthStore.getState().checkAuth();
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: { id: 7 }, unreachable: false });
    await vi.waitFor(() => expect(consoleError.mock.calls.some((c) => c[0] === ' Falha ao atualizar usuário em background:')).toBe(true));
    expect(seen).toEqual(['GET user']);
    expect(commands.map((c) => c.name)).not.toContain('delete_token');
    expect(localStorage.getItem(USER_CACHE_KEY)).not.toBeNull();
  });

  it('"Tentar agora" tries again without waiting', async () => {
    serve(failures[2][1]);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const check = useAuthStore.getState().checkAuth();
    await vi.waitFor(() => expect(useAuthStore.getState().unreachable).toBe(true));
    failing = false;
    useAuthStore.getState().retryNow();
    await check;
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, unreachable: false });
  });

  // Without a cached user the check waits for GET /user. A 4xx other than 401 is the service's
  // answer: that sign-in ends (revoked with its token, that token removed) and the form shows.
  // 408, 429, 5xx, network and time-out are an outage: nothing ends, and the check tries again.
  const answer = (code: number) => (config: InternalAxiosRequestConfig): never => {
    throw new AxiosError('Request failed', 'ERR_BAD_REQUEST', config, {}, { data: { message: 'recusado' }, status: code, statusText: '', headers: {}, config } as never);
  };
  it.each([
    ['400', answer(400), true],
    ['403', answer(403), true],
    ['404', answer(404), true],
    ['422', answer(422), true],
    ['408', answer(408), false],
    ['429', answer(429), false],
    ['503', answer(503), false],
    ['network', failures[0][1], false],
    ['time-out', failures[1][1], false],
  ] as [string, (config: InternalAxiosRequestConfig) => never, boolean][])('GET /user answered %s, without a cached user', async (_what, fail, refused) => {
    const sent: string[] = [];
    apiClient.http.defaults.adapter = async (config) => {
      seen.push(`${config.method?.toUpperCase()} ${config.url}`);
      sent.push(`${config.method?.toUpperCase()} ${config.url} ${String(config.headers.get('Authorization'))}`);
      if (config.url === 'logout') return { data: {}, status: 200, statusText: 'OK', headers: {}, config };
      if (failing) fail(config);
      return { data: { data: user }, status: 200, statusText: 'OK', headers: {}, config };
    };
    const logout = vi.spyOn(authService, 'logout');
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const check = useAuthStore.getState().checkAuth();
    if (refused) {
      await vi.waitFor(() => expect(useAuthStore.getState().authChecked || useAuthStore.getState().unreachable).toBe(true), { timeout: 10_000 });
      expect(useAuthStore.getState().unreachable).toBe(false);
      await check;
      expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null, unreachable: false, authChecked: true, isLoading: false });
      expect(logout).toHaveBeenCalledTimes(1);
      expect(sent).toEqual(['GET user Bearer tok', 'POST logout Bearer tok']);
      expect(commands.filter((c) => c.name === 'delete_token').map((c) => c.body)).toEqual([{ token: 'tok' }]);
      return;
    }
    await vi.waitFor(() => expect(useAuthStore.getState().unreachable).toBe(true));
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, authChecked: false, unreachableCause: 'service' });
    // It answers again: signed in from the stored token, nothing ended meanwhile.
    failing = false;
    useAuthStore.getState().retryNow();
    await check;
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: { id: 7 }, unreachable: false });
    expect(logout).not.toHaveBeenCalled();
    expect(seen).not.toContain('POST logout');
    expect(commands.map((c) => c.name)).not.toContain('delete_token');
  });

  it('a 401 to the stored token at start-up signs out and removes only that token', async () => {
    vi.useFakeTimers();
    apiClient.http.defaults.adapter = async (config) => {
      seen.push(`${config.method?.toUpperCase()} ${config.url}`);
      throw new AxiosError('Request failed', 'ERR_BAD_RESPONSE', config, {}, { data: {}, status: 401, statusText: '', headers: {}, config } as never);
    };
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await useAuthStore.getState().checkAuth();
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null, unreachable: false, authChecked: true });
    expect(commands.filter((c) => c.name === 'delete_token').map((c) => c.body)).toEqual([{ token: 'tok' }]);
    // The web client's latch for a burst of 401 answers, let go for the next tests.
    vi.advanceTimersByTime(2000);
  });
});

// Which sign-in a sign-out ends, and what a tab does when the program holds another one.
describe('the sign-in the program holds', () => {
  let stored: string | null;
  let commands: { name: string; body: Record<string, unknown> }[];
  let seen: string[];
  let reloads: number;
  const realAdapter = apiClient.http.defaults.adapter;
  const realReload = pageLoad.reload;

  beforeEach(() => {
    localStorage.clear();
    stored = 'tok';
    commands = [];
    seen = [];
    reloads = 0;
    pageLoad.reload = () => void reloads++;
    useAuthStore.setState({ user, isAuthenticated: true, isLoading: false, authChecked: true, error: null, unreachable: false });
    writeUserCache(user);
    vi.stubGlobal('fetch', async (url: string, init: { body: string }) => {
      const name = decodeURIComponent(String(url).split('/ipc/')[1]);
      const body = JSON.parse(init.body || '{}');
      commands.push({ name, body });
      if (name === 'delete_token') {
        // The program's rule: with a token, removed only while it is the stored one.
        if (body.token === undefined || body.token === stored) stored = null;
        return new Response('null', { status: 200 });
      }
      if (name === 'get_token') return stored ? new Response(JSON.stringify(stored), { status: 200 }) : new Response('"Arquivo de token não encontrado"', { status: 400 });
      return new Response('', { status: 200 });
    });
    apiClient.http.defaults.adapter = async (config) => {
      seen.push(`${config.method?.toUpperCase()} ${config.url}`);
      return { data: {}, status: 200, statusText: 'OK', headers: {}, config };
    };
  });
  afterEach(() => {
    apiClient.http.defaults.adapter = realAdapter;
    apiClient.updateTokenCache(null);
    pageLoad.reload = realReload;
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('a sign-out for the refused stored token: POST /logout, that token removed, signed out', async () => {
    await handleAutoLogout('tok');
    expect(seen).toEqual(['POST logout']);
    expect(commands.filter((c) => c.name === 'delete_token').map((c) => c.body)).toEqual([{ token: 'tok' }]);
    expect(stored).toBeNull();
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null });
  });

  it('a sign-out for a refused token replaced since: nothing revoked, nothing removed', async () => {
    stored = 'newer';
    await handleAutoLogout('tok');
    expect(seen).toEqual([]);
    expect(commands.map((c) => c.name)).not.toContain('delete_token');
    expect(stored).toBe('newer');
  });

  // "Sair" ends the sign-in the program holds: another tab may have signed in since this tab
  // read its token, and that newer token is the one revoked and removed.
  it.each([
    ['the token the tab holds', 'tok', 'tok'],
    ['a newer token than the tab holds (a sign-in in another tab)', 'tok', 'newer'],
    ['a token, the tab holding none yet', null, 'newer'],
  ] as [string, string | null, string][])("the user's own sign-out with %s stored: POST /logout with it, then exactly it removed", async (_what, held, now) => {
    const sent: string[] = [];
    apiClient.http.defaults.adapter = async (config) => {
      sent.push(`${config.method?.toUpperCase()} ${config.url} ${String(config.headers.get('Authorization'))}`);
      return { data: {}, status: 200, statusText: 'OK', headers: {}, config };
    };
    apiClient.updateTokenCache(held);
    stored = now;
    await useAuthStore.getState().logout();
    expect(sent).toEqual([`POST logout Bearer ${now}`]);
    expect(commands.filter((c) => c.name === 'delete_token').map((c) => c.body)).toEqual([{ token: now }]);
    expect(stored).toBeNull();
    expect(apiClient.heldToken()).toBeNull();
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null });
  });

  it("the user's own sign-out with nothing stored only signs the page out", async () => {
    apiClient.updateTokenCache('tok');
    stored = null;
    await useAuthStore.getState().logout();
    expect(seen).toEqual([]);
    expect(commands.map((c) => c.name)).not.toContain('delete_token');
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null });
  });

  it.each([
    ['the token the tab holds', 'tok', 'tok', 0, true],
    ['a token, the tab holding none yet', null, 'tok', 0, true],
    ['another token (a sign-in elsewhere)', 'tok', 'newer', 1, false],
    ['no token (a sign-out elsewhere)', 'tok', null, 1, false],
  ] as [string, string | null, string | null, number, boolean][])('the read-back finds %s', async (_what, held, now, expectedReloads, holds) => {
    apiClient.updateTokenCache(held);
    stored = now;
    expect(await checkHeldSession()).toBe(holds);
    expect(reloads).toBe(expectedReloads);
    expect(apiClient.heldToken()).toBe(holds ? now : null);
    expect(localStorage.getItem(USER_CACHE_KEY) !== null).toBe(holds);
    expect(commands.map((c) => c.name)).not.toContain('delete_token');
    expect(seen).toEqual([]);
  });

  it('the read-back changes nothing while the program cannot be read', async () => {
    apiClient.updateTokenCache('tok');
    vi.stubGlobal('fetch', async () => new Response('"Sessão do usuário encerrada"', { status: 400 }));
    expect(await checkHeldSession()).toBe(true);
    expect(reloads).toBe(0);
    expect(apiClient.heldToken()).toBe('tok');
  });

  it('a stale 401 loads the page anew once, removing nothing', async () => {
    apiClient.updateTokenCache('tok');
    stored = 'newer';
    apiClient.http.defaults.adapter = async (config) => {
      seen.push(`${config.method?.toUpperCase()} ${config.url}`);
      throw new AxiosError('Request failed', 'ERR_BAD_RESPONSE', config, {}, { data: {}, status: 401, statusText: '', headers: {}, config } as never);
    };
    await Promise.allSettled([apiClient.get('eventos'), apiClient.get('albuns')]);
    expect(reloads).toBe(1);
    expect(stored).toBe('newer');
    expect(commands.map((c) => c.name)).not.toContain('delete_token');
    expect(seen).not.toContain('POST logout');
  });
});

// A tab left on the sign-in form reads back the sign-in the program holds, as a signed-in tab
// does: once the program holds one (a sign-in in another tab) it loads anew, once, to show it.
describe('a tab on the sign-in form', () => {
  let reloads: number;
  let gets: number;
  const realReload = pageLoad.reload;

  beforeEach(() => {
    reloads = 0;
    gets = 0;
    pageLoad.reload = () => void reloads++;
    useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, authChecked: true, error: null, unreachable: false });
  });
  afterEach(() => {
    pageLoad.reload = realReload;
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const keeper = (answer: string | { reject: string }) =>
    vi.stubGlobal('fetch', async (url: string) => {
      const name = decodeURIComponent(String(url).split('/ipc/')[1]);
      if (name === 'get_token') gets++;
      if (name !== 'get_token') return new Response('', { status: 200 });
      return typeof answer === 'string' ? new Response(JSON.stringify(answer), { status: 200 }) : new Response(JSON.stringify(answer.reject), { status: 400 });
    });

  // `idle`: what this tab's own sign-in answers, before the read and after it.
  it.each([
    ['a token (a sign-in in another tab)', 'tok', [true, true], {}, 1],
    ['no token', { reject: 'Arquivo de token não encontrado' }, [true, true], {}, 0],
    ['a stored file that is no token', { reject: 'Erro ao descriptografar token: aead::Error' }, [true, true], {}, 0],
    ['a read that keeps failing', { reject: 'Sessão do usuário encerrada; requisição não enviada' }, [true, true], {}, 0],
    ["a token, while this tab's own sign-in runs", 'tok', [false, false], {}, 0],
    ["a token, this tab's own sign-in begun while it was read", 'tok', [true, false], {}, 0],
    ['a token, while the start-up check runs', 'tok', [true, true], { isLoading: true }, 0],
    ['a token, while the start-up check waits for the service', 'tok', [true, true], { unreachable: true }, 0],
  ] as [string, string | { reject: string }, [boolean, boolean], object, number][])('finds %s', async (_what, answer, [before, after], state, expectedReloads) => {
    keeper(answer);
    useAuthStore.setState(state);
    let asked = 0;
    const idle = () => (asked++ === 0 ? before : after);
    expect(await checkSignedInElsewhere(idle)).toBe(expectedReloads === 1);
    expect(reloads).toBe(expectedReloads);
  });

  it('reads nothing while this tab is signed in', async () => {
    keeper('tok');
    useAuthStore.setState({ user, isAuthenticated: true });
    expect(await checkSignedInElsewhere(() => true)).toBe(false);
    expect(gets).toBe(0);
    expect(reloads).toBe(0);
  });
});
