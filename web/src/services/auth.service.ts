import { invoke } from '@/lib/shell';
import { logger } from '@/utils/logging';
import type { ApiResponse } from './api';
import { apiClient } from './api';
import { readStoredToken, rejectionText as text, type StoredToken } from './token-read';
import type { LoginRequest, LoginResponse, UserEntity } from '@/types/auth.types';

async function storeToken(token: string): Promise<void> {
  apiClient.updateTokenCache(token);
  try {
    await invoke('store_token', { token });
  } catch (err) {
    const t = text(err);
    logger.error(` Erro ao armazenar token: ${t}`);
    throw new Error(`Falha ao salvar token: ${t}`);
  }
}

/** What the program holds; a failure that can pass rejects, since it says nothing about the session. */
async function storedToken(): Promise<StoredToken> {
  try {
    const stored = await readStoredToken(() => invoke<string>('get_token'));
    if (stored.kind === 'none') logger.info('⚠️ Nenhum token encontrado - usuário precisa fazer login');
    if (stored.kind === 'unreadable') logger.warn('⚠️ Token armazenado ilegível - usuário precisa fazer login');
    return stored;
  } catch (err) {
    const t = text(err);
    logger.error(` Erro ao recuperar token: ${t}`);
    throw new Error(`Falha ao obter token: ${t}`);
  }
}

async function readToken(): Promise<string | null> {
  const stored = await storedToken();
  return stored.kind === 'token' ? stored.token : null;
}

function nonEmptyData(value: unknown): value is { token?: unknown; user?: unknown } {
  return value !== null && typeof value === 'object' && Object.keys(value as object).length > 0;
}

export const authService = {
  async login(credentials: LoginRequest): Promise<LoginResponse> {
    logger.debug('🔐 Tentando fazer login com:', { email: credentials.email });
    try {
      const answer = await apiClient.post<Record<string, unknown>>('/login', {
        email: credentials.email,
        password: credentials.password,
      });
      let read: { token?: unknown; user?: unknown };
      if (answer && nonEmptyData(answer.data)) read = answer.data as { token?: unknown; user?: unknown };
      else if (answer && 'token' in answer) read = answer;
      else throw new Error(/* i18n */ 'Formato de resposta inesperado da API');
      if (typeof read.token !== 'string' || read.token === '') throw new Error('Formato de resposta inesperado da API');
      await storeToken(read.token);
      return { token: read.token, user: read.user as UserEntity };
    } catch (err) {
      logger.error(' Erro no login:', err instanceof Error ? err : { error: err });
      throw err;
    }
  },

  /**
   * `token`: the sign-in to end, revoked with that token whatever this tab's requests carry, and
   * removed only while it is the stored one (a sign-in since stays).
   */
  async logout(token?: string): Promise<void> {
    try {
      await apiClient.post('/logout', undefined, token ? { headers: { Authorization: `Bearer ${token}` } } : undefined);
    } catch (err) {
      logger.error('Erro ao fazer logout na API:', err instanceof Error ? err : { error: err });
    }
    await authService.clearToken(token);
  },

  async getUser(): Promise<UserEntity> {
    const answer = await apiClient.get<ApiResponse<UserEntity>>('/user');
    return answer.data;
  },

  /** False when no usable token is stored; a read that keeps failing rejects with "Falha ao obter token: …". */
  async hasToken(): Promise<boolean> {
    return (await readToken()) !== null;
  },

  /** None when no usable token is stored; a read that keeps failing rejects as `hasToken` does. */
  async getToken(): Promise<string | null> {
    return readToken();
  },

  /** The token, none, or a stored file that is no token (the sign-in must start again). */
  storedToken,

  /** `token`: removed only while it is the stored one. */
  async clearToken(token?: string): Promise<void> {
    apiClient.updateTokenCache(null);
    try {
      await invoke('delete_token', token ? { token } : undefined);
    } catch (err) {
      logger.info(`⚠️ Erro ao remover token (pode já ter sido removido): ${text(err)}`);
    }
  },
};
