import { afterEach, describe, expect, it, vi } from 'vitest';

// The client library arrives only when the test opens the gate, as a lazily loaded chunk would.
const lib = vi.hoisted(() => {
  let open: () => void = () => undefined;
  const gate = new Promise<void>((r) => (open = r));
  const integration = (name: string) => () => ({ name });
  return {
    gate,
    open: () => open(),
    init: vi.fn(),
    captureException: vi.fn(),
    fake: {
      browserTracingIntegration: integration('tracing'),
      breadcrumbsIntegration: integration('breadcrumbs'),
      globalHandlersIntegration: integration('handlers'),
      httpClientIntegration: integration('http'),
      dedupeIntegration: integration('dedupe'),
      browserProfilingIntegration: integration('profiling'),
    },
  };
});

vi.mock('@sentry/browser', async () => {
  await lib.gate;
  return { ...lib.fake, init: lib.init, captureException: lib.captureException };
});

describe('error-report start-up', () => {
  afterEach(() => vi.unstubAllEnvs());

  it('starts as the module loads, reports failures from before the library arrived, and passes the profiles rate', async () => {
    vi.stubEnv('VITE_SENTRY_DSN', 'https://key@reports.example/1');
    vi.stubEnv('VITE_SENTRY_PROFILES', '0.25');
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    // The test runner treats an error event nobody handled as its own failure.
    const handled = (e: Event) => e.preventDefault();
    window.addEventListener('error', handled);
    await import('./sentry.client');

    // A module evaluated after this one fails, and a promise is left rejected.
    const boom = new Error('falha ao carregar a página');
    window.dispatchEvent(new ErrorEvent('error', { error: boom, message: boom.message }));
    const rejection = new Event('unhandledrejection') as PromiseRejectionEvent;
    Object.assign(rejection, { reason: 'recusado' });
    window.dispatchEvent(rejection);
    expect(lib.captureException).not.toHaveBeenCalled();

    lib.open();
    await vi.waitFor(() => expect(lib.init).toHaveBeenCalledTimes(1));
    const options = lib.init.mock.calls[0][0];
    expect(options.profileSessionSampleRate).toBe(0.25);
    expect(options.integrations.map((i: { name: string }) => i.name)).toContain('profiling');
    expect(lib.captureException.mock.calls.map((c) => c[0])).toEqual([boom, 'recusado']);

    // Once running, the library's own handlers take over: nothing more is held here.
    window.dispatchEvent(new ErrorEvent('error', { error: new Error('depois'), message: 'depois' }));
    expect(lib.captureException).toHaveBeenCalledTimes(2);
    window.removeEventListener('error', handled);
  });
});
