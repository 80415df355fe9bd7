import axios, { AxiosError, AxiosHeaders, type AxiosInstance, type AxiosRequestConfig, type InternalAxiosRequestConfig } from 'axios';
import { appConfig } from '@/config/app.config';
import { invoke } from '@/lib/shell';
import { logger } from '@/utils/logging';
import { readStoredToken, rejectionText, sleep, type StoredToken } from './token-read';

export interface ApiResponse<T> {
  success?: boolean;
  message?: string;
  data: T;
}

/** What every failed request of the web client rejects with (a plain record). */
export interface ApiError {
  message: string;
  errors?: unknown;
  status?: number;
  code?: string;
}

export const AUTH_LOGOUT_EVENT = 'auth:logout';
/** Page-wide event: the token this tab held is no longer the one the program holds. */
export const AUTH_STALE_EVENT = 'auth:stale';
const LOGOUT_LATCH_MS = 2000;
const AUTH_PATHS = ['login', 'logout'];
/** `ApiError.code` of a request not sent because the stored token could not be read. */
export const TOKEN_READ_FAILED = 'TOKEN_READ_FAILED';

export function normalizeBaseUrl(url: string): string {
  return url.replace(/\/+$/, '') + '/';
}

function stripLeadingSlashes(path: string): string {
  return path.replace(/^\/+/, '');
}

function maskBody(body: unknown): string {
  try {
    return JSON.stringify(body, (key, value) => (key === 'password' ? '********' : value));
  } catch {
    return String(body);
  }
}

export interface ApiClientEnv {
  baseUrl: () => string;
  getToken: () => Promise<string>;
  /** Removes the stored token only while it is `token`. */
  deleteToken: (token: string) => Promise<unknown>;
  reloadToRoot: () => void;
  currentPath: () => string;
  /** `token`: the refused token, which was the stored one. */
  raiseLogout: (token: string) => void;
  raiseStale: () => void;
  wait: (ms: number) => Promise<void>;
}

const defaultEnv: ApiClientEnv = {
  baseUrl: () => appConfig.apiUrl,
  getToken: () => invoke<string>('get_token'),
  deleteToken: (token) => invoke('delete_token', { token }),
  reloadToRoot: () => window.location.assign('/'),
  currentPath: () => window.location.pathname,
  raiseLogout: (token) => window.dispatchEvent(new CustomEvent(AUTH_LOGOUT_EVENT, { detail: { token } })),
  raiseStale: () => window.dispatchEvent(new CustomEvent(AUTH_STALE_EVENT)),
  wait: sleep,
};

// A request left unsent by its request steps; the error steps pass its ApiError on untouched.
class UnsentRequest {
  constructor(readonly apiError: ApiError) {}
}

export class ApiClient {
  readonly http: AxiosInstance;
  private tokenCache: string | null = null;
  private tokenRead: Promise<string | null> | null = null;
  private logoutLatch = false;

  constructor(private readonly env: ApiClientEnv = defaultEnv) {
    this.http = axios.create({
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      timeout: 60_000,
      maxRedirects: 5,
      validateStatus: (s) => s >= 200 && s < 300,
    });
    this.http.interceptors.request.use((config) => this.beforeRequest(config));
    this.http.interceptors.response.use(
      (response) => {
        logger.debug(`${(response.config.method ?? 'get').toUpperCase()} ${response.config.url} - Status: ${response.status}`);
        return response;
      },
      (error: AxiosError) => this.onError(error),
    );
  }

  get baseUrl(): string {
    return normalizeBaseUrl(this.env.baseUrl());
  }

  /** Once at start, when the run's address is known (config.json read). */
  logBaseUrl() {
    logger.debug('🌐 API Base URL:', { baseUrl: this.baseUrl });
  }

  updateTokenCache(token: string | null) {
    this.tokenCache = token && token !== '' ? token : null;
    if (!this.tokenCache) this.tokenRead = null;
  }

  /** The token this tab's requests carry, when it has read one. */
  heldToken(): string | null {
    return this.tokenCache;
  }

  /** What the program holds now, read afresh (the cache left alone). */
  storedToken(): Promise<StoredToken> {
    return readStoredToken(() => this.env.getToken(), this.env.wait);
  }

  /** Null when no usable token is stored; rejects with the read's own failure otherwise. */
  private readToken(): Promise<string | null> {
    if (this.tokenCache) return Promise.resolve(this.tokenCache);
    if (!this.tokenRead) {
      const read = this.storedToken()
        .then((stored) => {
          if (stored.kind === 'unreadable') logger.warn('⚠️ Token armazenado ilegível; requisição sem token');
          const t = stored.kind === 'token' ? stored.token : null;
          if (t && this.tokenRead === read) this.tokenCache = t;
          return t;
        })
        .catch((err: unknown) => {
          logger.error(` Erro ao recuperar token: ${rejectionText(err)}`);
          throw err;
        })
        .finally(() => {
          if (this.tokenRead === read) this.tokenRead = null;
        });
      this.tokenRead = read;
    }
    return this.tokenRead;
  }

  private async beforeRequest(config: InternalAxiosRequestConfig): Promise<InternalAxiosRequestConfig> {
    config.baseURL = this.baseUrl;
    config.url = stripLeadingSlashes(config.url ?? '');
    const method = (config.method ?? 'get').toUpperCase();
    logger.debug(`📤 ${method} ${config.url}` + (config.data !== undefined ? ` - Body: ${maskBody(config.data)}` : ''));
    // A request that names its token (a sign-out of a given sign-in) goes with it.
    if (config.headers.has('Authorization')) return config;
    let token: string | null;
    try {
      token = await this.readToken();
    } catch (err) {
      // Sent without it, a request would be refused and taken for a sign-out; the sign-in needs none.
      if (this.isSignInPath(config.url ?? '')) token = null;
      else throw new UnsentRequest({ message: `Falha ao obter token: ${rejectionText(err)}`, code: TOKEN_READ_FAILED });
    }
    if (token) {
      config.headers.set('Authorization', `Bearer ${token}`);
      logger.debug('🔑 Token adicionado à requisição');
    }
    return config;
  }

  private async removeToken(token: string) {
    this.tokenCache = null;
    this.tokenRead = null;
    try {
      await this.env.deleteToken(token);
    } catch (err) {
      logger.debug('Falha ao remover token após 401', { error: rejectionText(err) });
    }
  }

  /** Once per burst: the tab's token is dropped and the store told, which loads the page anew. */
  private staleSession(path: string, why: string) {
    this.tokenCache = null;
    this.tokenRead = null;
    if (this.logoutLatch) return;
    this.holdLatch();
    logger.warn(`🔄 401 com token que não é o armazenado (${why}); sessão recarregada`, { path });
    this.env.raiseStale();
  }

  private holdLatch() {
    this.logoutLatch = true;
    setTimeout(() => {
      this.logoutLatch = false;
    }, LOGOUT_LATCH_MS);
  }

  /** The token a request carried in its authorization header, if any. */
  private carriedToken(config: InternalAxiosRequestConfig | undefined): string | null {
    if (!config?.headers) return null;
    const value = AxiosHeaders.from(config.headers).get('Authorization');
    return typeof value === 'string' && value.startsWith('Bearer ') ? value.slice(7) : null;
  }

  /**
   * A 401 ends only the sign-in whose token was refused: the program is asked which token it
   * holds, and only when it is the refused one is it removed (and only while it still is).
   * Another token (a sign-in since, in another tab) or none: this tab's view is stale.
   */
  private async onUnauthorized(config: InternalAxiosRequestConfig | undefined, path: string) {
    const isAuth = this.isAuthPath(path);
    const refused = this.carriedToken(config);
    if (!refused) {
      if (!isAuth) this.staleSession(path, 'requisição sem token');
      return;
    }
    let stored: StoredToken;
    try {
      stored = await this.storedToken();
    } catch (err) {
      // Unknown what is stored: nothing is removed on a guess.
      logger.warn('ℹ 401, mas o token armazenado não pôde ser lido; nada removido', { path, error: rejectionText(err) });
      return;
    }
    if (stored.kind !== 'token' || stored.token !== refused) {
      if (!isAuth) this.staleSession(path, stored.kind === 'token' ? 'outro token armazenado' : 'nenhum token armazenado');
      else this.updateTokenCache(null);
      return;
    }
    logger.warn('🚨 DESCONEXÃO AUTOMÁTICA DETECTADA:', { path, time: new Date().toISOString(), authEndpoint: isAuth });
    await this.removeToken(refused);
    if (isAuth) {
      logger.debug('ℹ 401 em endpoint de autenticação; não disparar logout adicional');
    } else if (!this.logoutLatch) {
      this.holdLatch();
      logger.warn('🔄 Disparando evento auth:logout (desconexão automática por 401)');
      this.env.raiseLogout(refused);
      const current = this.env.currentPath();
      if (current !== '/login' && current !== '/') this.env.reloadToRoot();
    }
  }

  private isAuthPath(path: string): boolean {
    return AUTH_PATHS.includes(stripLeadingSlashes(path).split('?')[0]);
  }

  private isSignInPath(path: string): boolean {
    return stripLeadingSlashes(path).split('?')[0] === 'login';
  }

  private async onError(error: AxiosError | UnsentRequest): Promise<never> {
    if (error instanceof UnsentRequest) throw error.apiError;
    const config = error.config;
    const path = config?.url ?? '';
    const base = this.baseUrl;
    const fullUrl = path ? base + path : base || 'URL desconhecida';
    const response = error.response;
    const code = error.code ?? 'NO_CODE';
    const details = {
      path,
      url: fullUrl,
      baseUrl: base,
      method: config?.method?.toUpperCase(),
      status: response?.status,
      statusText: response?.statusText,
      code,
      message: error.message,
      hasResponse: !!response,
      data: response?.data,
    };
    if (!response) logger.error(`❌ Erro de rede [${code}]:`, { ...details, suggestion: 'Verifique sua conexão com a internet' });
    else logger.error(`❌ Erro HTTP ${response.status} [${code}]:`, details);

    if (response?.status === 401) await this.onUnauthorized(config, path);
    throw this.toApiError(error);
  }

  toApiError(error: AxiosError): ApiError {
    const response = error.response;
    const body = (response?.data ?? {}) as { message?: unknown; errors?: unknown };
    const base = this.baseUrl;
    let message: string;
    if (!response) {
      const m = error.message ?? '';
      if (error.code === 'ECONNABORTED' || m.toLowerCase().includes('timeout')) {
        message = /* i18n */ 'Tempo de conexão esgotado. Verifique sua internet e tente novamente.';
      } else if (error.code === 'ENOTFOUND' || error.code === 'ECONNREFUSED' || m.includes('Network Error')) {
        message = `Não foi possível conectar ao servidor. Verifique sua internet.\n\nServidor: ${base}`;
      } else if (m.includes('certificate') || m.includes('SSL')) {
        message = /* i18n */ 'Erro de certificado de segurança. Verifique a data/hora do sistema.';
      } else {
        message = `Erro de conexão com o servidor.\n\nServidor: ${base}\nErro: ${m}`;
      }
    } else {
      message = typeof body.message === 'string' && body.message ? body.message : /* i18n */ 'Erro ao comunicar com o servidor';
      if (response.status === 429) {
        const header = response.headers?.['retry-after'];
        const n = header !== undefined && header !== null && String(header).trim() !== '' ? String(header) : '60';
        message = `Muitas requisições. Tente novamente em ${n} segundos.`;
      } else if (response.status === 404) {
        message = /* i18n */ 'Recurso não encontrado.';
      } else if (response.status === 500) {
        message = /* i18n */ 'Erro no servidor. Tente novamente mais tarde.';
      }
    }
    const out: ApiError = { message };
    if (body && typeof body === 'object' && 'errors' in body && body.errors !== undefined) out.errors = body.errors;
    if (response) out.status = response.status;
    if (error.code) out.code = error.code;
    return out;
  }

  async request<T>(config: AxiosRequestConfig): Promise<T> {
    const response = await this.http.request<T>(config);
    return response.data;
  }

  get<T>(path: string, params?: Record<string, unknown>, extra?: AxiosRequestConfig): Promise<T> {
    return this.request<T>({ ...extra, method: 'GET', url: path, params });
  }

  post<T>(path: string, body?: unknown, extra?: AxiosRequestConfig): Promise<T> {
    return this.request<T>({ ...extra, method: 'POST', url: path, data: body });
  }

  put<T>(path: string, body?: unknown): Promise<T> {
    return this.request<T>({ method: 'PUT', url: path, data: body });
  }

  delete<T>(path: string, params?: Record<string, unknown>): Promise<T> {
    return this.request<T>({ method: 'DELETE', url: path, params });
  }
}

export const apiClient = new ApiClient();
