import axios, { AxiosError, AxiosHeaders, type AxiosInstance, type AxiosRequestConfig, type InternalAxiosRequestConfig } from 'axios';
import { appConfig } from '@/config/app.config';
import { invoke } from '@/lib/shell';
import { logger } from '@/utils/logging';
import { isNoTokenStored, readTokenRetrying, rejectionText, sleep } from './token-read';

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
  deleteToken: () => Promise<unknown>;
  reloadToRoot: () => void;
  currentPath: () => string;
  raiseLogout: () => void;
  wait: (ms: number) => Promise<void>;
}

const defaultEnv: ApiClientEnv = {
  baseUrl: () => appConfig.apiUrl,
  getToken: () => invoke<string>('get_token'),
  deleteToken: () => invoke('delete_token'),
  reloadToRoot: () => window.location.assign('/'),
  currentPath: () => window.location.pathname,
  raiseLogout: () => window.dispatchEvent(new CustomEvent(AUTH_LOGOUT_EVENT)),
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

  /** Null when no token is stored; rejects with the read's own failure otherwise. */
  private readToken(): Promise<string | null> {
    if (this.tokenCache) return Promise.resolve(this.tokenCache);
    if (!this.tokenRead) {
      const read = readTokenRetrying(() => this.env.getToken(), this.env.wait)
        .then((token) => {
          const t = typeof token === 'string' && token !== '' ? token : null;
          if (t && this.tokenRead === read) this.tokenCache = t;
          return t;
        })
        .catch((err: unknown) => {
          if (isNoTokenStored(err)) return null;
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

  private async removeToken() {
    this.tokenCache = null;
    this.tokenRead = null;
    try {
      await this.env.deleteToken();
    } catch (err) {
      logger.debug('Falha ao remover token após 401', { error: String(err) });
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

    // Outside sign-in and sign-out only a refused token ends the session: a request that went
    // out without one (none found, or an empty read) says nothing about a token still stored.
    const isAuth = this.isAuthPath(path);
    const carriedToken = !!config?.headers && AxiosHeaders.from(config.headers).has('Authorization');
    if (response?.status === 401 && !carriedToken && !isAuth) {
      logger.warn('ℹ 401 em requisição sem token; token armazenado mantido', { path });
    } else if (response?.status === 401) {
      logger.warn('🚨 DESCONEXÃO AUTOMÁTICA DETECTADA:', { path, time: new Date().toISOString(), authEndpoint: isAuth });
      await this.removeToken();
      if (isAuth) {
        logger.debug('ℹ 401 em endpoint de autenticação; não disparar logout adicional');
      } else if (!this.logoutLatch) {
        this.logoutLatch = true;
        logger.warn('🔄 Disparando evento auth:logout (desconexão automática por 401)');
        this.env.raiseLogout();
        const current = this.env.currentPath();
        if (current !== '/login' && current !== '/') this.env.reloadToRoot();
        setTimeout(() => {
          this.logoutLatch = false;
        }, LOGOUT_LATCH_MS);
      }
    }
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
