import { create } from 'zustand';
import { authService } from '@/services/auth.service';
import { observabilityService } from '@/services/observability.service';
import { AUTH_LOGOUT_EVENT, AUTH_STALE_EVENT, TOKEN_READ_FAILED, apiClient } from '@/services/api';
import type { StoredToken } from '@/services/token-read';
import type { LoginRequest, SafeUserCache, UserEntity } from '@/types/auth.types';

export const USER_CACHE_KEY = 'orvane_user';
const LOGOUT_TAIL_MS = 1500;
/** Shown on the sign-in form when the stored session could not be read. */
export const SESSION_UNREADABLE_NOTE = /* i18n */ 'Não foi possível ler a sessão salva. Entre novamente.';
/** How often a page reads back the sign-in the program holds (also when it comes back into view). */
export const SESSION_READ_BACK_MS = 15_000;

/**
 * Runs `check` at every read-back of the program's state: every `SESSION_READ_BACK_MS` and
 * whenever the page comes back into view, never while it is hidden. Answers the stop.
 */
export function onEveryReadBack(check: () => void): () => void {
  const visibleCheck = () => {
    if (document.visibilityState === 'visible') check();
  };
  const timer = setInterval(visibleCheck, SESSION_READ_BACK_MS);
  document.addEventListener('visibilitychange', visibleCheck);
  window.addEventListener('focus', visibleCheck);
  return () => {
    clearInterval(timer);
    document.removeEventListener('visibilitychange', visibleCheck);
    window.removeEventListener('focus', visibleCheck);
  };
}
/** Waits between the start-up checks while the web service does not answer. */
export const UNREACHABLE_RETRY_MS = [1000, 2000, 4000, 8000, 10_000];

export type UnreachableCause = 'service' | 'token-read';

interface AuthState {
  user: UserEntity | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  /** False until the first session check (or a sign-in) has settled; guards wait for it. */
  authChecked: boolean;
  error: string | null;
  /** The start-up check cannot settle yet and tries again; `unreachableCause` says why. */
  unreachable: boolean;
  /** What the check waits for: the web service to answer, or the program to read the stored token. */
  unreachableCause: UnreachableCause;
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
  return { user, isAuthenticated: true, isLoading: false, authChecked: true, error: null, unreachable: false, unreachableCause: 'service' };
}

function signedOut(): Partial<AuthState> {
  removeUserCache();
  observabilityService.clearUser();
  return { user: null, isAuthenticated: false, isLoading: false, authChecked: true, error: null, unreachable: false, unreachableCause: 'service' };
}

// A 401 says the token is refused (the web client has dealt with it). Any other 4xx is the
// service's own answer too, not an outage, save 408 and 429, which ask to come back later. A
// network failure, a time-out or a 5xx says nothing about the sign-in, and the check is tried again.
function statusOf(err: unknown): number | undefined {
  const status = (err as { status?: unknown } | null)?.status;
  return typeof status === 'number' ? status : undefined;
}

function isRefusal(err: unknown): boolean {
  const status = statusOf(err);
  return status !== undefined && status >= 400 && status < 500 && status !== 401 && status !== 408 && status !== 429;
}

// A request the web client left unsent because the program failed to read the token.
function isTokenReadFailure(err: unknown): boolean {
  return (err as { code?: unknown } | null)?.code === TOKEN_READ_FAILED;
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
  unreachableCause: 'service',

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
        // The sign-in the program holds is the one that ends, whatever token this tab read
        // (another tab may have signed in since). A read that failed may hide a stored token:
        // the user asked for it to go.
        const stored = await authService.storedToken().catch(() => null);
        if (stored === null) await authService.logout();
        else if (stored.kind === 'token') await authService.logout(stored.token);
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
    // One pass of the check: 'settled', or what it waits for before it is tried again.
    const once = async (): Promise<'settled' | UnreachableCause> => {
      let stored: StoredToken;
      try {
        stored = await authService.storedToken();
      } catch (err) {
        // The program failed to read a token that may well be stored: no sign-out. The cached
        // user carries on; without one the check is tried again.
        console.error(' Erro ao verificar sessão armazenada:', err);
        const cached = readUserCache();
        if (!cached) return 'token-read';
        signInCached(cached);
        return 'settled';
      }
      if (stored.kind === 'none') {
        set(signedOut());
        return 'settled';
      }
      if (stored.kind === 'unreadable') {
        set({ ...signedOut(), error: SESSION_UNREADABLE_NOTE });
        return 'settled';
      }
      // The token this tab signs in with: a 401 or the read-back compares against it.
      apiClient.updateTokenCache(stored.token);
      const cached = readUserCache();
      if (cached) {
        signInCached(cached);
        return 'settled';
      }
      try {
        const user = await authService.getUser();
        writeUserCache(user);
        set(signedIn(user));
        return 'settled';
      } catch (err) {
        console.error(' Erro ao buscar usuário da API:', err);
        // The web client has ended the refused sign-in (or found another one and loads anew).
        if (statusOf(err) === 401) {
          set(signedOut());
          return 'settled';
        }
        // The service answered and will not give this token's user: that sign-in ends (only
        // while it is still the stored one) and the sign-in form shows.
        if (isRefusal(err)) {
          await authService.logout(stored.token);
          set(signedOut());
          return 'settled';
        }
        return isTokenReadFailure(err) ? 'token-read' : 'service';
      }
    };
    try {
      for (let attempt = 0; ; attempt++) {
        const pass = await once();
        if (pass === 'settled') break;
        set({ unreachable: true, unreachableCause: pass });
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

/**
 * A tab on the sign-in form while the program holds a sign-in (one made in another tab) loads
 * anew, once, and shows it. `idle` answers whether this tab's own sign-in is neither running nor
 * begun since the check started: the form's submission stores the token before the store is
 * signed in. A failed read says nothing. Answers whether the page loads anew.
 */
export async function checkSignedInElsewhere(idle: () => boolean): Promise<boolean> {
  const signedOutHere = () => {
    const s = useAuthStore.getState();
    return s.authChecked && !s.isLoading && !s.isAuthenticated && !s.unreachable && idle();
  };
  if (!signedOutHere()) return false;
  let stored: StoredToken;
  try {
    stored = await apiClient.storedToken();
  } catch {
    return false;
  }
  if (stored.kind !== 'token' || !signedOutHere()) return false;
  console.warn('[Auth] O programa tem uma sessão que esta aba não mostra; recarregando');
  pageLoad.reload();
  return true;
}

if (typeof window !== 'undefined') {
  window.addEventListener(AUTH_LOGOUT_EVENT, (e) => {
    const token = (e as CustomEvent<{ token?: unknown } | undefined>).detail?.token;
    void handleAutoLogout(typeof token === 'string' ? token : undefined);
  });
  window.addEventListener(AUTH_STALE_EVENT, () => reloadForHeldSession());
}
