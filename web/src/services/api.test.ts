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
    ...env,
  };
  const client = new ApiClient(full);
  client.http.defaults.adapter = adapter;
  return { client, env: full };
}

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

  it('goes out without a token when the read is rejected', async () => {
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
    expect(env.deleteToken).toHaveBeenCalled();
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

  it('answers the body on success', async () => {
    const { client } = makeClient('http://h/', ok({ data: { id: 1 } }));
    await expect(client.get('user')).resolves.toEqual({ data: { id: 1 } });
  });
});
