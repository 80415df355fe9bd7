import { create } from 'zustand';
import { authService } from '@/services/auth.service';
import { observabilityService } from '@/services/observability.service';
import { AUTH_LOGOUT_EVENT, TOKEN_READ_FAILED } from '@/services/api';
import type { LoginRequest, SafeUserCache, UserEntity } from '@/types/auth.types';

export const USER_CACHE_KEY = 'orvane_user';
const LOGOUT_TAIL_MS = 1500;

interface AuthState {
  user: UserEntity | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  /** False until the first session check (or a sign-in) has settled; guards wait for it. */
  authChecked: boolean;
  error: string | null;
  login: (credentials: LoginRequest) => Promise<void>;
  logout: () => Promise<void>;
  checkAuth: () => Promise<void>;
  clearError: () => void;
}

export function toSafeCache(user: UserEntity): SafeUserCache {
  return {
    id: user.id,
    nome: user.nome,
    foto: user.foto,
    avatar: user.avatar,
    initials: user.initials,
    moeda: user.moeda,
    is_pro: user.is_pro,
    tipo: user.tipo,
  };
}

export function writeUserCache(user: UserEntity) {
  try {
    localStorage.setItem(USER_CACHE_KEY, JSON.stringify(toSafeCache(user)));
  } catch {
    // the cache only speeds up the next start
  }
}

export function removeUserCache() {
  try {
    localStorage.removeItem(USER_CACHE_KEY);
  } catch {
    // nothing to remove
  }
}

/** The cached user when valid; broken or incomplete values are removed. */
export function readUserCache(): UserEntity | null {
  let raw: string | null;
  try {
    raw = localStorage.getItem(USER_CACHE_KEY);
  } catch {
    return null;
  }
  if (raw === null || raw === 'undefined' || raw === 'null') return null;
  try {
    const parsed = JSON.parse(raw) as Partial<SafeUserCache> | null;
    if (!parsed || typeof parsed !== 'object' || !parsed.id || !parsed.nome) {
      removeUserCache();
      return null;
    }
    return { ...(parsed as SafeUserCache), email: '', created_at: '', updated_at: '' };
  } catch {
    removeUserCache();
    return null;
  }
}

export function deriveLoginMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (err && typeof err === 'object') {
    const record = err as { status?: unknown; code?: unknown; message?: unknown };
    if (record.status === 401) return /* i18n */ 'Credenciais inválidas. Verifique seu email e senha.';
    if (record.code === 'ERR_NETWORK' || (typeof record.message === 'string' && record.message.includes('conectar'))) {
      return /* i18n */ 'Não foi possível conectar ao servidor. Verifique sua internet.';
    }
    if (typeof record.message === 'string' && record.message) return record.message;
  }
  return /* i18n */ 'Erro ao fazer login';
}

function signedIn(user: UserEntity): Partial<AuthState> {
  observabilityService.setUser({ id: String(user.id), username: user.nome, email: user.email || undefined });
  return { user, isAuthenticated: true, isLoading: false, authChecked: true, error: null };
}

function failureText(err: unknown): string {
  if (err instanceof Error) return err.message;
  const message = (err as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : String(err);
}

function isTokenReadFailure(err: unknown): boolean {
  return (err as { code?: unknown } | null)?.code === TOKEN_READ_FAILED;
}

function signedOut(): Partial<AuthState> {
  removeUserCache();
  observabilityService.clearUser();
  return { user: null, isAuthenticated: false, isLoading: false, authChecked: true, error: null };
}

export const useAuthStore = create<AuthState>((set, get) => ({
  user: null,
  isAuthenticated: false,
  isLoading: false,
  authChecked: false,
  error: null,

  async login(credentials) {
    set({ isLoading: true, error: null });
    try {
      const answer = await authService.login(credentials);
      let user = answer.user;
      if (!user || typeof user !== 'object' || !user.id) {
        try {
          user = await authService.getUser();
        } catch (err) {
          // The token was stored already: without removing it the next start would sign in
          // silently a session whose user was never read.
          console.error(' Erro ao buscar usuário da API:', err);
          await authService.logout();
          throw err;
        }
      }
      writeUserCache(user);
      set(signedIn(user));
    } catch (err) {
      set({ error: deriveLoginMessage(err), isLoading: false, isAuthenticated: false, user: null });
      throw err;
    }
  },

  async logout() {
    set({ isLoading: true });
    try {
      // A read that failed may hide a stored token: the user asked for it to go.
      const stored = await authService.hasToken().catch(() => true);
      if (stored) await authService.logout();
    } catch (err) {
      console.error(' AuthStore: Erro ao fazer logout:', err);
    }
    set(signedOut());
    if (window.location.pathname !== '/login') window.history.replaceState(null, '', '/login');
  },

  async checkAuth() {
    set({ isLoading: true });
    const signInCached = (cached: UserEntity) => {
      set(signedIn(cached));
      authService
        .getUser()
        .then((fresh) => {
          writeUserCache(fresh);
          if (get().isAuthenticated) set({ user: fresh });
        })
        .catch((err) => console.error(' Falha ao atualizar usuário em background:', err));
    };
    // The program failed to read the token, which may well be stored: that is no sign-out, so
    // nothing is removed; the cached user carries on, else the failure is shown.
    const tokenUnreadable = (err: unknown) => {
      const cached = readUserCache();
      if (cached) signInCached(cached);
      else set({ ...signedOut(), error: failureText(err) });
    };
    try {
      let stored: boolean;
      try {
        stored = await authService.hasToken();
      } catch (err) {
        console.error(' Erro ao verificar sessão armazenada:', err);
        tokenUnreadable(err);
        return;
      }
      if (!stored) {
        set(signedOut());
        return;
      }
      const cached = readUserCache();
      if (cached) {
        signInCached(cached);
        return;
      }
      try {
        const user = await authService.getUser();
        writeUserCache(user);
        set(signedIn(user));
      } catch (err) {
        console.error(' Erro ao buscar usuário da API:', err);
        if (isTokenReadFailure(err)) {
          tokenUnreadable(err);
          return;
        }
        await authService.logout();
        set(signedOut());
      }
    } catch {
      set(signedOut());
    }
  },

  clearError() {
    set({ error: null });
  },
}));

// Automatic sign-out on 401: one at a time, with a quiet tail so a burst gives one sign-out.
let handlingLogout = false;

export async function handleAutoLogout() {
  const state = useAuthStore.getState();
  if (handlingLogout || state.isLoading || !state.isAuthenticated) return;
  handlingLogout = true;
  try {
    await state.logout();
  } finally {
    setTimeout(() => {
      handlingLogout = false;
    }, LOGOUT_TAIL_MS);
  }
}

if (typeof window !== 'undefined') {
  window.addEventListener(AUTH_LOGOUT_EVENT, () => void handleAutoLogout());
}
