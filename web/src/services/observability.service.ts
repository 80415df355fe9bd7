import { withSentry } from '@/sentry.client';

export type CaptureLevel = 'fatal' | 'error' | 'warning' | 'log' | 'info' | 'debug';

export interface CaptureContext {
  level?: CaptureLevel;
  tags?: Record<string, string>;
  contexts?: Record<string, Record<string, unknown>>;
  extra?: Record<string, unknown>;
}

export interface ObservabilityUser {
  id: string;
  username?: string;
  email?: string;
}

function eventId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID().replace(/-/g, '');
  return Date.now().toString(16) + Math.random().toString(16).slice(2);
}

export const observabilityService = {
  captureException(error: unknown, context?: CaptureContext): string {
    const id = eventId();
    try {
      withSentry((S) => S.captureException(error, { event_id: id, captureContext: context } as never));
    } catch {
      // reporting never fails its caller
    }
    return id;
  },
  captureMessage(message: string, level: CaptureLevel = 'info', context?: CaptureContext): string {
    let id = eventId();
    try {
      withSentry((S) => {
        id = S.captureMessage(message, { ...context, level } as never);
      });
    } catch {
      // reporting never fails its caller
    }
    return id;
  },
  setUser(user: ObservabilityUser) {
    withSentry((S) => S.setUser({ id: user.id, username: user.username, email: user.email }));
  },
  clearUser() {
    withSentry((S) => S.setUser(null));
  },
};
