import { lazy, type ComponentType, type LazyExoticComponent } from 'react';

const CHUNK_ERROR = /Loading chunk [\d]+ failed/;

export function isChunkLoadError(err: unknown): boolean {
  const message = err instanceof Error ? err.message : String(err ?? '');
  return CHUNK_ERROR.test(message) || message.includes('Failed to fetch dynamically imported module');
}

export interface RetryEnv {
  sleep: (ms: number) => Promise<void>;
  reload: () => void;
}

const defaultEnv: RetryEnv = {
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  reload: () => window.location.reload(),
};

/** The loader with its retries; the attempt counter lives as long as the page. */
export function retryingLoader<T>(factory: () => Promise<T>, maxRetries = 2, env: RetryEnv = defaultEnv): () => Promise<T> {
  let attempts = 0;
  const load = async (): Promise<T> => {
    try {
      return await factory();
    } catch (err) {
      attempts += 1;
      if (!isChunkLoadError(err)) throw err;
      console.warn(`  Falha ao carregar chunk (tentativa ${attempts}/${maxRetries}).`);
      if (attempts <= maxRetries) {
        await env.sleep(Math.min(1000 * attempts, 3000));
        return load();
      }
      console.warn('🔁 Recarregando aplicação para limpar cache...');
      env.reload();
      throw err;
    }
  };
  return load;
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type PreloadableLazy<T extends ComponentType<any>> = LazyExoticComponent<T> & {
  /** Starts loading the code now; a page whose code is already here draws without suspending. */
  preload: () => Promise<void>;
  isLoaded: () => boolean;
};

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function lazyWithRetry<T extends ComponentType<any>>(
  factory: () => Promise<{ default: T }>,
  maxRetries = 2,
): PreloadableLazy<T> {
  const load = retryingLoader(factory, maxRetries);
  let loaded: { default: T } | null = null;
  let pending: Promise<{ default: T }> | null = null;
  const start = () =>
    (pending ??= load().then(
      (module) => (loaded = module),
      (err) => {
        pending = null;
        throw err;
      },
    ));
  // A thenable that answers at once lets the component draw in the same pass, without showing
  // the loader for a moment.
  const component = lazy(() => (loaded ? ({ then: (resolve: (m: { default: T }) => void) => resolve(loaded!) } as Promise<{ default: T }>) : start()));
  return Object.assign(component, { preload: () => start().then(() => undefined), isLoaded: () => loaded !== null });
}
