import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AxiosAdapter, InternalAxiosRequestConfig } from 'axios';
import { AxiosError } from 'axios';
import { ApiClient, type ApiClientEnv } from './api';
import { logger } from '@/utils/logging';

function makeClient(base: string, adapter: AxiosAdapter, env: Partial<ApiClientEnv> = {}) {
  const full: ApiClientEnv = {
    baseUrl: () => base,
    getToken: vi.fn(async () => 'tok'),
    deleteToken: vi.fn(async () => undefined),
    reloadToRoot: vi.fn(),
    currentPath: () => '/albums',
    raiseLogout: vi.fn(),
    raiseStale: vi.fn(),
    wait: vi.fn(async () => undefined),
    ...env,
  };
  const client = new ApiClient(full);
  client.http.defaults.adapter = adapter;
  return { client, env: full };
}

// An adapter that answers 200 and records the Authorization header of every request it gets.
function recording(): { adapter: AxiosAdapter; sent: (string | null)[] } {
  const sent: (string | null)[] = [];
  const adapter: AxiosAdapter = async (config) => {
    sent.push((config.headers.get('Authorization') as string | undefined) ?? null);
    return { data: 1, status: 200, statusText: 'OK', headers: {}, config };
  };
  return { adapter, sent };
}

// A token read answering each given outcome in turn (a text to reject with, or a token), the last one for ever.
function reads(...outcomes: ({ reject: string } | string)[]) {
  const read = vi.fn<() => Promise<string>>();
  for (const o of outcomes) {
    if (typeof o === 'string') read.mockResolvedValueOnce(o);
    else read.mockRejectedValueOnce(o.reject);
  }
  const last = outcomes[outcomes.length - 1];
  read.mockImplementation(async () => (typeof last === 'string' ? last : Promise.reject(last.reject)));
  return read;
}

const SESSION_ENDED = 'Sessão do usuário encerrada; requisição não enviada';
const NO_TOKEN = 'Arquivo de token não encontrado';

function ok(data: unknown): AxiosAdapter {
  return async (config) => ({ data, status: 200, statusText: 'OK', headers: {}, config });
}

function status(code: number, data: unknown = {}, headers: Record<string, string> = {}): AxiosAdapter {
  return async (config) => {
    const response = { data, status: code, statusText: '', headers, config };
    throw new AxiosError('Request failed', 'ERR_BAD_RESPONSE', config, {}, response as never);
  };
}

describe('web client', () => {
  afterEach(() => vi.useRealTimers());

  it('names its base address once at start, with one trailing slash', () => {
    const debug = vi.spyOn(logger, 'debug');
    makeClient('http://127.0.0.1:4321/api//', ok({})).client.logBaseUrl();
    expect(debug).toHaveBeenCalledWith('🌐 API Base URL:', { baseUrl: 'http://127.0.0.1:4321/api/' });
  });

  it.each(['http://h/api', 'http://h/api/', 'http://h/api///'])('resolves /user and user under %s', async (base) => {
    const seen: string[] = [];
    const adapter: AxiosAdapter = async (config: InternalAxiosRequestConfig) => {
      seen.push(new URL(config.url!, config.baseURL).toString());
      return { data: {}, status: 200, statusText: 'OK', headers: {}, config };
    };
    const { client } = makeClient(base, adapter);
    await client.get('/user');
    await client.get('user');
    expect(seen).toEqual(['http://h/api/user', 'http://h/api/user']);
  });

  it('shares one token read among concurrent requests and sends the bearer header', async () => {
    let auth: string | undefined;
    const getToken = vi.fn(async () => 'abc');
    const { client } = makeClient('http://h/', async (config) => {
      auth = config.headers.get('Authorization') as string;
      return { data: 1, status: 200, statusText: 'OK', headers: {}, config };
    }, { getToken });
    await Promise.all([client.get('a'), client.get('b'), client.get('c')]);
    expect(getToken).toHaveBeenCalledTimes(1);
    expect(auth).toBe('Bearer abc');
  });

  it('goes out without a token when the read finds none', async () => {
    let auth: unknown = 'unset';
    const { client } = makeClient('http://h/', async (config) => {
      auth = config.headers.get('Authorization');
      return { data: 1, status: 200, statusText: 'OK', headers: {}, config };
    }, { getToken: vi.fn(async () => Promise.reject('Arquivo de token não encontrado')) });
    await client.post('login', { email: 'a', password: 'b' });
    expect(auth == null).toBe(true);
  });

  it('turns ten parallel 401 answers into one sign-out event and one reload', async () => {
    vi.useFakeTimers();
    const { client, env } = makeClient('http://h/', status(401, { message: 'Não autenticado' }));
    const results = await Promise.allSettled(Array.from({ length: 10 }, (_, i) => client.get(`albuns?page=${i}`)));
    expect(results.every((r) => r.status === 'rejected')).toBe(true);
    expect(env.raiseLogout).toHaveBeenCalledTimes(1);
    expect(env.reloadToRoot).toHaveBeenCalledTimes(1);
    expect(env.deleteToken).toHaveBeenCalledWith('tok');
    vi.advanceTimersByTime(2000);
    await client.get('user').catch(() => undefined);
    expect(env.raiseLogout).toHaveBeenCalledTimes(2);
  });

  it('a 401 of the sign-in itself raises no sign-out', async () => {
    const { client, env } = makeClient('http://h/', status(401, { message: 'Credenciais inválidas' }));
    await expect(client.post('/login', {})).rejects.toMatchObject({ status: 401, message: 'Credenciais inválidas' });
    expect(env.raiseLogout).not.toHaveBeenCalled();
  });

  it.each([
    [status(429, {}), 'Muitas requisições. Tente novamente em 60 segundos.'],
    [status(429, {}, { 'retry-after': '7' }), 'Muitas requisições. Tente novamente em 7 segundos.'],
    [status(404, { message: 'x' }), 'Recurso não encontrado.'],
    [status(500, { message: 'x' }), 'Erro no servidor. Tente novamente mais tarde.'],
    [status(422, { message: 'Campo inválido', errors: { a: ['b'] } }), 'Campo inválido'],
    [status(418, 'texto'), 'Erro ao comunicar com o servidor'],
  ])('answer message %#', async (adapter, message) => {
    const { client } = makeClient('http://h/', adapter);
    await expect(client.get('x')).rejects.toMatchObject({ message });
  });

  it.each([
    [new AxiosError('timeout of 60000ms exceeded', 'ECONNABORTED'), 'Tempo de conexão esgotado. Verifique sua internet e tente novamente.'],
    [new AxiosError('Network Error', 'ERR_NETWORK'), 'Não foi possível conectar ao servidor. Verifique sua internet.\n\nServidor: http://h/'],
    [new AxiosError('self signed certificate', 'X'), 'Erro de certificado de segurança. Verifique a data/hora do sistema.'],
    [new AxiosError('weird', 'X'), 'Erro de conexão com o servidor.\n\nServidor: http://h/\nErro: weird'],
  ])('no-answer message %#', async (error, message) => {
    const { client } = makeClient('http://h', async (config) => {
      error.config = config;
      throw error;
    });
    await expect(client.get('x')).rejects.toEqual({ message, code: error.code });
  });

  // A read that failed for another reason than "no token stored" is the program's own failure,
  // not a sign-out: it is read again, and a request never goes out without a token it may need.
  it.each([
    ['a stored token', 'user', ['tok'], 'Bearer tok'],
    ['a read that fails once, then finds the token', 'user', [{ reject: SESSION_ENDED }, 'tok'], 'Bearer tok'],
    ['a read that fails twice, then finds the token', 'user', [{ reject: SESSION_ENDED }, { reject: SESSION_ENDED }, 'tok'], 'Bearer tok'],
    ['no token stored', 'user', [{ reject: NO_TOKEN }], null],
    ['the sign-in, whose read keeps failing', 'login', [{ reject: SESSION_ENDED }], null],
  ] as [string, string, ({ reject: string } | string)[], string | null][])('sends the header due for %s', async (_what, path, outcomes, header) => {
    const { adapter, sent } = recording();
    const { client, env } = makeClient('http://h/', adapter, { getToken: reads(...outcomes) });
    await client.post(path, {});
    expect(sent).toEqual([header]);
    expect(env.deleteToken).not.toHaveBeenCalled();
  });

  it.each([
    SESSION_ENDED,
    'Falha ao decifrar o arquivo de backup do token',
  ])('sends nothing while the token read keeps failing with %s, and keeps the session', async (text) => {
    const { adapter, sent } = recording();
    const getToken = reads({ reject: text });
    const { client, env } = makeClient('http://h/', adapter, { getToken });
    const results = await Promise.allSettled([client.get('user'), client.get('albuns')]);
    expect(results).toEqual([
      { status: 'rejected', reason: expect.objectContaining({ message: expect.stringContaining(text) }) },
      { status: 'rejected', reason: expect.objectContaining({ message: expect.stringContaining(text) }) },
    ]);
    expect(sent).toEqual([]);
    // One read, a few attempts, shared by both requests: bounded, never a loop.
    expect(getToken.mock.calls.length).toBeGreaterThan(1);
    expect(getToken.mock.calls.length).toBeLessThanOrEqual(5);
    expect(env.deleteToken).not.toHaveBeenCalled();
    expect(env.raiseLogout).not.toHaveBeenCalled();
    expect(env.reloadToRoot).not.toHaveBeenCalled();
    // The failure is not remembered: once the read works again, so do the requests.
    getToken.mockImplementation(async () => 'tok');
    await client.get('user');
    expect(sent).toEqual(['Bearer tok']);
  });

  // The token store's own texts for a file that holds no token: no token, at once, no retries.
  it.each([
    'Erro ao descriptografar token: aead::Error',
    'Token inválido: invalid utf-8 sequence of 1 bytes from index 3',
    'Token criptografado muito curto (esperado: nonce 12 bytes + ciphertext)',
    'Token vazio após normalização',
  ])('an unreadable stored token (%s) is no token: the request goes out without one', async (text) => {
    const { adapter, sent } = recording();
    const getToken = reads({ reject: text });
    const { client, env } = makeClient('http://h/', adapter, { getToken });
    await client.get('user');
    expect(sent).toEqual([null]);
    expect(getToken).toHaveBeenCalledTimes(1);
    expect(env.deleteToken).not.toHaveBeenCalled();
  });

  // A 401 ends only the sign-in whose token was refused: the program is asked which token it
  // holds (the second read), and only that one is removed, only while it is still stored.
  // Another token or none: nothing is removed, and the tab is told its view is stale.
  it.each([
    ['carried the stored token', 'albuns', reads('tok'), { deleted: ['tok'], logout: 1, reload: 1, stale: 0 }],
    ['was the sign-out, with the stored token', 'logout', reads('tok'), { deleted: ['tok'], logout: 0, reload: 0, stale: 0 }],
    ['carried a token replaced since by a sign-in elsewhere', 'albuns', reads('tok', 'newer'), { deleted: [], logout: 0, reload: 0, stale: 1 }],
    ['carried a token removed since by a sign-out elsewhere', 'albuns', reads('tok', { reject: NO_TOKEN }), { deleted: [], logout: 0, reload: 0, stale: 1 }],
    ['carried a token whose file is damaged since', 'albuns', reads('tok', { reject: 'Erro ao descriptografar token: aead::Error' }), { deleted: [], logout: 0, reload: 0, stale: 1 }],
    ['carried a token, the program then not answering the read', 'albuns', reads('tok', { reject: SESSION_ENDED }), { deleted: [], logout: 0, reload: 0, stale: 0 }],
    ['was the sign-out, with a token replaced since', 'logout', reads('tok', 'newer'), { deleted: [], logout: 0, reload: 0, stale: 0 }],
    ['was the sign-in, sent without a token', 'login', reads({ reject: NO_TOKEN }), { deleted: [], logout: 0, reload: 0, stale: 0 }],
    ['went out without a token, none being found', 'albuns', reads({ reject: NO_TOKEN }), { deleted: [], logout: 0, reload: 0, stale: 1 }],
    ['went out without a token, the read being empty', 'albuns', reads(''), { deleted: [], logout: 0, reload: 0, stale: 1 }],
  ] as [string, string, ReturnType<typeof reads>, { deleted: string[]; logout: number; reload: number; stale: number }][])(
    'a 401 to a request that %s',
    async (_what, path, getToken, expected) => {
      const { client, env } = makeClient('http://h/', status(401, { message: 'Não autenticado' }), { getToken });
      await expect(client.post(path, {})).rejects.toMatchObject({ status: 401, message: 'Não autenticado' });
      expect((env.deleteToken as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0])).toEqual(expected.deleted);
      expect(env.raiseLogout).toHaveBeenCalledTimes(expected.logout);
      if (expected.logout) expect(env.raiseLogout).toHaveBeenCalledWith('tok');
      expect(env.reloadToRoot).toHaveBeenCalledTimes(expected.reload);
      expect(env.raiseStale).toHaveBeenCalledTimes(expected.stale);
    },
  );

  it('a stale 401 drops the tab’s token: the next request reads the stored one', async () => {
    const sent: (string | null)[] = [];
    let refuse = true;
    const adapter: AxiosAdapter = async (config) => {
      sent.push((config.headers.get('Authorization') as string | undefined) ?? null);
      if (refuse) return status(401)(config);
      return { data: 1, status: 200, statusText: 'OK', headers: {}, config };
    };
    const { client } = makeClient('http://h/', adapter, { getToken: reads('tok', 'newer') });
    await client.get('eventos').catch(() => undefined);
    refuse = false;
    await client.get('eventos');
    expect(sent).toEqual(['Bearer tok', 'Bearer newer']);
    expect(client.heldToken()).toBe('newer');
  });

  it('answers the body on success', async () => {
    const { client } = makeClient('http://h/', ok({ data: { id: 1 } }));
    await expect(client.get('user')).resolves.toEqual({ data: { id: 1 } });
  });
});
