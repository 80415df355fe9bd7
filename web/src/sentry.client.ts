// Error-report client. Without an address setting nothing is loaded and nothing is sent; with
// one, the client library is fetched as its own chunk so the start-up code stays small.
import { APP_VERSION } from '@/config/app.config';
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

function num(value: string | undefined, fallback: number): number {
  const n = value === undefined || value === '' ? NaN : Number(value);
  return Number.isFinite(n) ? n : fallback;
}

export function startSentry() {
  if (!sentryDsn) {
    console.warn('Sentry DSN não configurado — monitoramento desabilitado');
    return;
  }
  const dev = import.meta.env.DEV;
  const release = import.meta.env.VITE_SENTRY_RELEASE || `app@${APP_VERSION}+local`;
  const environment = import.meta.env.VITE_SENTRY_ENV || (dev ? 'development' : 'production');
  const dedup = new Deduplicator();
  import('@sentry/browser')
    .then((Sentry) => {
      try {
        Sentry.init({
          dsn: sentryDsn,
          release,
          environment,
          sampleRate: num(import.meta.env.VITE_SENTRY_SAMPLE, dev ? 0.1 : 1.0),
          tracesSampleRate: num(import.meta.env.VITE_SENTRY_TRACES, 0.01),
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
        console.log('Sentry inicializado:', { release, environment });
      } catch (err) {
        console.error('Erro ao inicializar Sentry:', err);
      }
    })
    .catch((err) => console.error('Erro ao inicializar Sentry:', err));
}
