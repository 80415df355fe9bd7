import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import type { DbStatus } from '@/types/auth.types';
import { getErrorMessage } from '@/utils/errorMessage';

export const INIT_USER_DB_TIMEOUT_MS = 90_000;

export function withTimeout<T>(promise: Promise<T>, ms: number, cmd: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Timeout (${Math.round(ms / 1000)}s) ao chamar '${cmd}'`)), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e instanceof Error ? e : new Error(getErrorMessage(e)));
      },
    );
  });
}

export function useDbBootstrap(timeoutMs = INIT_USER_DB_TIMEOUT_MS) {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const user = useAuthStore((s) => s.user);
  const userId = user?.id;
  const [dbStatus, setDbStatus] = useState<DbStatus>('idle');
  // Whose database is open: ready counts for that user only, also in the render where another
  // user's record has just arrived and this hook has not yet started that user's run.
  const [readyFor, setReadyFor] = useState<string | null>(null);
  const [dbError, setDbError] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  const inFlight = useRef(false);
  const run = useRef(0);
  const userRef = useRef(user);
  userRef.current = user;

  useEffect(() => {
    const current = userRef.current;
    if (!isAuthenticated || !current || userId === undefined) {
      run.current += 1;
      inFlight.current = false;
      setDbStatus('idle');
      setDbError(null);
      return;
    }
    if (inFlight.current) return;
    inFlight.current = true;
    const ticket = ++run.current;
    setDbStatus('initializing');
    setDbError(null);
    withTimeout(
      invoke('init_user_database', { userId: String(current.id), userName: current.nome, userEmail: current.email }),
      timeoutMs,
      'init_user_database',
    )
      .then(() => {
        if (ticket !== run.current) return;
        setReadyFor(String(current.id));
        setDbStatus('ready');
      })
      .catch((err: Error) => {
        if (ticket !== run.current) return;
        console.error('[DbInit] Inicialização do banco falhou:', err.message);
        setDbError(err.message);
        setDbStatus('error');
      })
      .finally(() => {
        if (ticket === run.current) inFlight.current = false;
      });
    return () => {
      // A change of user or a sign-out abandons this run; its result changes nothing.
      if (ticket === run.current) {
        run.current += 1;
        inFlight.current = false;
      }
    };
  }, [isAuthenticated, userId, retry, timeoutMs]);

  const retryDbInit = useCallback(() => {
    setDbError(null);
    setDbStatus('idle');
    setRetry((n) => n + 1);
  }, []);

  const isDbReady = dbStatus === 'ready' && userId !== undefined && readyFor === String(userId);
  return { dbStatus, dbError, isDbReady, retryDbInit };
}
