import { create } from 'zustand';
import { authService } from '@/services/auth.service';
import { observabilityService } from '@/services/observability.service';
import { AUTH_LOGOUT_EVENT, AUTH_STALE_EVENT, apiClient } from '@/services/api';
import type { StoredToken } from '@/services/token-read';
import type { LoginRequest, SafeUserCache, UserEntity } from '@/types/auth.types';

export const USER_CACHE_KEY = 'orvane_user';
const LOGOUT_TAIL_MS = 1500;
/** Shown on the sign-in form when the stored session could not be read. */
export const SESSION_UNREADABLE_NOTE = /* i18n */ 'Não foi possível ler a sessão salva. Entre novamente.';
/** Waits between the start-up checks while the web service does not answer. */
export const UNREACHABLE_RETRY_MS = [1000, 2000, 4000, 8000, 10_000];

interface AuthState {
  user: UserEntity | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  /** False until the first session check (or a sign-in) has settled; guards wait for it. */
  authChecked: boolean;
  error: string | null;
  /** The start-up check found a token but the web service did not answer; it tries again. */
  unreachable: boolean;
  login: (credentials: LoginRequest) => Promise<void>;
  /** `refused`: a sign-out because the service refused that token; it ends only that sign-in. */
  logout: (refused?: string) => Promise<void>;
  checkAuth: () => Promise<void>;
  /** While unreachable: the next check now rather than after its wait. */
  retryNow: () => void;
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
  return { user, isAuthenticated: true, isLoading: false, authChecked: true, error: null, unreachable: false };
}

function signedOut(): Partial<AuthState> {
  removeUserCache();
  observabilityService.clearUser();
  return { user: null, isAuthenticated: false, isLoading: false, authChecked: true, error: null, unreachable: false };
}

// Only a 401 says the token is refused; a network failure, a time-out or a 5xx says nothing
// about the sign-in, and the check is tried again.
function isUnauthorized(err: unknown): boolean {
  return (err as { status?: unknown } | null)?.status === 401;
}

let nudge: (() => void) | null = null;
const retryWait = (ms: number) =>
  new Promise<void>((resolve) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      nudge = null;
      resolve();
    }
    nudge = done;
  });

export const useAuthStore = create<AuthState>((set, get) => ({
  user: null,
  isAuthenticated: false,
  isLoading: false,
  authChecked: false,
  error: null,
  unreachable: false,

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

  async logout(refused) {
    set({ isLoading: true });
    try {
      if (refused) {
        // Ended only while the refused token is still the stored one: a sign-in since stays.
        const stored = await authService.storedToken().catch((): StoredToken => ({ kind: 'none' }));
        if (stored.kind === 'token' && stored.token === refused) await authService.logout(refused);
      } else {
        // A read that failed may hide a stored token: the user asked for it to go.
        const stored = await authService.hasToken().catch(() => true);
        if (stored) await authService.logout();
      }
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
    // One pass of the check: true once it settled, false when it must be tried again.
    const once = async (): Promise<boolean> => {
      let stored: StoredToken;
      try {
        stored = await authService.storedToken();
      } catch (err) {
        // The program failed to read a token that may well be stored: no sign-out. The cached
        // user carries on; without one the check is tried again.
        console.error(' Erro ao verificar sessão armazenada:', err);
        const cached = readUserCache();
        if (!cached) return false;
        signInCached(cached);
        return true;
      }
      if (stored.kind === 'none') {
        set(signedOut());
        return true;
      }
      if (stored.kind === 'unreadable') {
        set({ ...signedOut(), error: SESSION_UNREADABLE_NOTE });
        return true;
      }
      // The token this tab signs in with: a 401 or the read-back compares against it.
      apiClient.updateTokenCache(stored.token);
      const cached = readUserCache();
      if (cached) {
        signInCached(cached);
        return true;
      }
      try {
        const user = await authService.getUser();
        writeUserCache(user);
        set(signedIn(user));
        return true;
      } catch (err) {
        console.error(' Erro ao buscar usuário da API:', err);
        // The web client has ended the refused sign-in (or found another one and loads anew).
        if (isUnauthorized(err)) {
          set(signedOut());
          return true;
        }
        return false;
      }
    };
    try {
      for (let attempt = 0; !(await once()); attempt++) {
        set({ unreachable: true });
        await retryWait(UNREACHABLE_RETRY_MS[Math.min(attempt, UNREACHABLE_RETRY_MS.length - 1)]);
      }
    } catch {
      set(signedOut());
    }
  },

  retryNow() {
    nudge?.();
  },

  clearError() {
    set({ error: null });
  },
}));

// Automatic sign-out on 401: one at a time, with a quiet tail so a burst gives one sign-out.
let handlingLogout = false;

export async function handleAutoLogout(refused?: string) {
  const state = useAuthStore.getState();
  if (handlingLogout || state.isLoading || !state.isAuthenticated) return;
  handlingLogout = true;
  try {
    await state.logout(refused);
  } finally {
    setTimeout(() => {
      handlingLogout = false;
    }, LOGOUT_TAIL_MS);
  }
}

/**
 * The token this tab held is not the one the program holds (a sign-out or another sign-in
 * elsewhere): the tab's token and user are dropped and the page loads anew, once, to show the
 * sign-in the program holds. Nothing is removed or revoked.
 */
export function reloadForHeldSession() {
  const state = useAuthStore.getState();
  if (!state.isAuthenticated && !state.isLoading) return;
  apiClient.updateTokenCache(null);
  removeUserCache();
  pageLoad.reload();
}

/** How the page loads anew (tests put their own). */
export const pageLoad = { reload: () => window.location.reload() };

/**
 * Whether this tab still shows the sign-in the program holds; when it does not, the page loads
 * anew. A failed read says nothing, and the tab stays as it is. Answers whether it holds.
 */
export async function checkHeldSession(): Promise<boolean> {
  const state = useAuthStore.getState();
  if (!state.isAuthenticated || state.isLoading) return false;
  let stored: StoredToken;
  try {
    stored = await apiClient.storedToken();
  } catch {
    return true;
  }
  const held = apiClient.heldToken();
  if (stored.kind === 'token' && (held === null || held === stored.token)) {
    if (held === null) apiClient.updateTokenCache(stored.token);
    return true;
  }
  if (!useAuthStore.getState().isAuthenticated) return false;
  console.warn('[Auth] A sessão desta aba não é mais a do programa; recarregando');
  reloadForHeldSession();
  return false;
}

if (typeof window !== 'undefined') {
  window.addEventListener(AUTH_LOGOUT_EVENT, (e) => {
    const token = (e as CustomEvent<{ token?: unknown } | undefined>).detail?.token;
    void handleAutoLogout(typeof token === 'string' ? token : undefined);
  });
  window.addEventListener(AUTH_STALE_EVENT, () => reloadForHeldSession());
}
