// Error-report client. Without an address setting nothing is loaded and nothing is sent; with
// one, the client library is fetched as its own chunk so the start-up code stays small. The
// page's entry imports this module first and it starts when it is evaluated, so failures while
// the other modules load are caught: until the library has arrived, uncaught errors and
// rejections are held here and handed to it once it is running.
import { APP_VERSION } from '@/config/version';
import { Deduplicator, eventFingerprint, eventText, isDropNoise, osTag, scrubUrl, scrubUrlsInText } from './sentry.filters';

type SentryModule = typeof import('@sentry/browser');

export const sentryDsn = (import.meta.env.VITE_SENTRY_DSN ?? '').trim();
let client: SentryModule | null = null;
const pending: ((s: SentryModule) => void)[] = [];

export function withSentry(fn: (s: SentryModule) => void) {
  if (!sentryDsn) return;
  if (client) fn(client);
  else pending.push(fn);
}

type Early = { error: unknown; mechanism: 'onerror' | 'onunhandledrejection' };
const early: Early[] = [];
const EARLY_LIMIT = 20;
const holdError = (e: ErrorEvent) => early.length < EARLY_LIMIT && early.push({ error: e.error ?? e.message, mechanism: 'onerror' });
const holdRejection = (e: PromiseRejectionEvent) => early.length < EARLY_LIMIT && early.push({ error: e.reason, mechanism: 'onunhandledrejection' });

function holdEarlyFailures() {
  window.addEventListener('error', holdError);
  window.addEventListener('unhandledrejection', holdRejection);
}

function releaseEarlyFailures(Sentry: SentryModule | null) {
  window.removeEventListener('error', holdError);
  window.removeEventListener('unhandledrejection', holdRejection);
  for (const { error, mechanism } of early.splice(0)) {
    Sentry?.captureException(error, { mechanism: { type: mechanism, handled: false } } as never);
  }
}

function num(value: string | undefined, fallback: number): number {
  const n = value === undefined || value === '' ? NaN : Number(value);
  return Number.isFinite(n) ? n : fallback;
}

let started = false;

export function startSentry() {
  if (started) return;
  started = true;
  if (!sentryDsn) {
    console.warn('Sentry DSN não configurado — monitoramento desabilitado');
    return;
  }
  const dev = import.meta.env.DEV;
  const release = import.meta.env.VITE_SENTRY_RELEASE || `app@${APP_VERSION}+local`;
  const environment = import.meta.env.VITE_SENTRY_ENV || (dev ? 'development' : 'production');
  const dedup = new Deduplicator();
  const profiles = num(import.meta.env.VITE_SENTRY_PROFILES, 0);
  holdEarlyFailures();
  import('@sentry/browser')
    .then((Sentry) => {
      try {
        Sentry.init({
          dsn: sentryDsn,
          release,
          environment,
          sampleRate: num(import.meta.env.VITE_SENTRY_SAMPLE, dev ? 0.1 : 1.0),
          tracesSampleRate: num(import.meta.env.VITE_SENTRY_TRACES, 0.01),
          profileSessionSampleRate: profiles,
          profileLifecycle: 'trace',
          dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [], urlQueryParams: false },
          debug: false,
          sendClientReports: false,
          maxBreadcrumbs: 10,
          initialScope: { tags: { os: osTag(navigator.userAgent) } },
          defaultIntegrations: false,
          integrations: [
            Sentry.browserTracingIntegration(),
            // No console breadcrumbs: screens write local paths and file names to the console.
            Sentry.breadcrumbsIntegration({ dom: true, fetch: true, xhr: true, history: true }),
            Sentry.globalHandlersIntegration({ onerror: true, onunhandledrejection: true }),
            Sentry.httpClientIntegration({ failedRequestStatusCodes: [[500, 599]] }),
            Sentry.dedupeIntegration(),
            ...(profiles > 0 ? [Sentry.browserProfilingIntegration()] : []),
          ],
          beforeSend(event, hint) {
            const text = eventText(event, hint?.originalException);
            if (text && isDropNoise(text)) return null;
            if (!dedup.allow(eventFingerprint(event))) return null;
            return event;
          },
          beforeBreadcrumb(crumb) {
            const data = crumb.data as Record<string, unknown> | undefined;
            if (data && (crumb.category === 'fetch' || crumb.category === 'xhr') && typeof data.url === 'string') {
              data.url = scrubUrl(data.url);
            }
            if (data && crumb.category === 'navigation') {
              if (typeof data.from === 'string') data.from = scrubUrl(data.from);
              if (typeof data.to === 'string') data.to = scrubUrl(data.to);
            }
            if (typeof crumb.message === 'string') crumb.message = scrubUrlsInText(crumb.message);
            return crumb;
          },
        });
        client = Sentry;
        for (const fn of pending.splice(0)) fn(Sentry);
        releaseEarlyFailures(Sentry);
        console.log('Sentry inicializado:', { release, environment });
      } catch (err) {
        releaseEarlyFailures(null);
        console.error('Erro ao inicializar Sentry:', err);
      }
    })
    .catch((err) => {
      releaseEarlyFailures(null);
      console.error('Erro ao inicializar Sentry:', err);
    });
}

startSentry();
