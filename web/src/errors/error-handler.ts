import { appConfig } from '@/config/app.config';
import { observabilityService } from '@/services/observability.service';
import { logger } from '@/utils/logging';
import { OrvaneError, serializeErrorCause } from './base-error';
import { ErrorCode, type ErrorCategory } from './error-codes';
import { getErrorDefinition } from './error-registry';
import { normalizeForFingerprint, toOrvaneError } from './error-utils';

export const SENTRY_DEDUP_TTL_MS = 15 * 60 * 1000;
export const SENTRY_DEDUP_MAX_ENTRIES = 500;
export const SAFE_CAUSE_FIELDS = ['name', 'message', 'code', 'status', 'statusCode'] as const;

export interface ErrorHandlerOptions {
  logToConsole?: boolean;
  sendToSentry?: boolean;
  showUserNotification?: boolean;
  context?: Record<string, unknown>;
  customUserMessage?: string;
}

export type NotificationCallback = (message: string, kind: 'error' | 'warning') => void;

const USER_TRIGGERED = new Set<ErrorCode>([
  ErrorCode.UPLOAD_ABORTED,
  ErrorCode.QUEUE_CANCELLED,
  ErrorCode.AUTH_INVALID_CREDENTIALS,
]);

const AUTO_KEYS: Partial<Record<ErrorCategory, string[]>> = {
  upload: ['fileName', 'fileSize', 'filePath', 'targetId', 'targetType', 'uploadId', 'folderId', 'url', 'statusCode', 'retryCount'],
  multipart: ['fileName', 'fileSize', 'filePath', 'targetId', 'targetType', 'uploadId', 'folderId', 'url', 'statusCode', 'retryCount'],
  network: ['url', 'method', 'statusCode', 'statusText', 'timeout'],
  auth: ['endpoint', 'statusCode'],
  monitor: ['folderPath', 'folderId', 'fileCount'],
  validation: ['field', 'value', 'rule'],
};

function copyContextValue(value: unknown): unknown {
  if (value === null || value === undefined) return value;
  if (typeof value === 'object') {
    try {
      return JSON.parse(JSON.stringify(value));
    } catch {
      return { type: (value as object).constructor?.name || 'Object', stringified: String(value) };
    }
  }
  return value;
}

export function safeCause(cause: Error): Record<string, unknown> {
  const out: Record<string, unknown> = { name: cause.name, message: cause.message, stack: cause.stack };
  const record = cause as unknown as Record<string, unknown>;
  for (const key of SAFE_CAUSE_FIELDS) {
    const v = record[key];
    if (typeof v === 'string' || typeof v === 'number' || typeof v === 'boolean') out[key] = v;
  }
  return out;
}

export function qualifiesForReport(error: OrvaneError): boolean {
  if (error.code === ErrorCode.SYSTEM_CRITICAL) return true;
  return !error.recoverable && error.category !== 'validation' && !USER_TRIGGERED.has(error.code);
}

export class ErrorHandler {
  private static instance: ErrorHandler | undefined;
  private notify: NotificationCallback | undefined;
  readonly sentFingerprints = new Map<string, number>();

  static getInstance(): ErrorHandler {
    if (!ErrorHandler.instance) ErrorHandler.instance = new ErrorHandler();
    return ErrorHandler.instance;
  }

  setNotificationCallback(callback: NotificationCallback | undefined) {
    this.notify = callback;
  }

  handle(value: unknown, options: ErrorHandlerOptions = {}): OrvaneError {
    const error = toOrvaneError(value);
    if (options.context) error.context = { ...error.context, ...options.context };
    const fingerprint = `${error.code}:${normalizeForFingerprint(error.message)}`;
    const logToConsole = options.logToConsole ?? !appConfig.isProduction;
    const def = getErrorDefinition(error.code);

    if (logToConsole) {
      logger.error(`[${error.code}] ${error.message}`, error, {
        code: error.code,
        category: error.category,
        userMessage: def.userMessage,
        context: error.context,
        recoverable: error.recoverable,
        retryable: error.retryable,
        cause: serializeErrorCause(error.cause),
      });
    }

    if ((options.sendToSentry ?? true) && qualifiesForReport(error)) {
      const now = Date.now();
      const last = this.sentFingerprints.get(fingerprint);
      if (last !== undefined && now - last < SENTRY_DEDUP_TTL_MS) {
        logger.debug('Erro já enviado ao Sentry nesta janela, ignorando duplicata', { code: error.code, fingerprint });
      } else {
        this.record(fingerprint, now);
        this.report(error);
      }
    }

    if (options.showUserNotification ?? true) {
      if (!this.notify) {
        logger.warn('No notification callback set');
      } else {
        const text =
          options.customUserMessage ?? (def.recoveryHint ? `${def.userMessage}\n${def.recoveryHint}` : def.userMessage);
        this.notify(text, error.recoverable ? 'warning' : 'error');
      }
    }
    return error;
  }

  private record(fingerprint: string, now: number) {
    this.sentFingerprints.set(fingerprint, now);
    if (this.sentFingerprints.size <= SENTRY_DEDUP_MAX_ENTRIES) return;
    for (const [key, time] of this.sentFingerprints) {
      if (now - time >= SENTRY_DEDUP_TTL_MS) this.sentFingerprints.delete(key);
    }
    for (const key of this.sentFingerprints.keys()) {
      if (this.sentFingerprints.size <= SENTRY_DEDUP_MAX_ENTRIES) break;
      this.sentFingerprints.delete(key);
    }
  }

  private report(error: OrvaneError) {
    const contexts: Record<string, Record<string, unknown>> = {
      error: {
        code: error.code,
        category: error.category,
        message: error.message,
        userMessage: error.userMessage,
        recoverable: error.recoverable,
        retryable: error.retryable,
        severity: error.severity,
        recoveryHint: error.recoveryHint,
        timestamp: error.timestamp,
        timestampISO: Number.isFinite(error.timestamp) ? new Date(error.timestamp).toISOString() : null,
        ...(error.stack ? { stack: error.stack } : {}),
      },
    };
    if (error.cause) contexts.cause = safeCause(error.cause);
    const entries = Object.entries(error.context);
    if (entries.length > 0) {
      contexts.context = Object.fromEntries(entries.map(([k, v]) => [k, copyContextValue(v)]));
    }
    const autoKeys = AUTO_KEYS[error.category] ?? [];
    const auto = Object.fromEntries(
      autoKeys.filter((k) => error.context[k] !== null && error.context[k] !== undefined).map((k) => [k, error.context[k]]),
    );
    if (Object.keys(auto).length > 0) contexts.auto = auto;
    contexts.environment = {
      userAgent: navigator.userAgent,
      online: navigator.onLine,
      language: navigator.language,
      platform: navigator.platform,
      url: location.href,
      hasLocalStorage: typeof localStorage !== 'undefined',
    };
    observabilityService.captureException(error, {
      level: error.recoverable ? 'info' : 'error',
      contexts,
      extra: {
        code: error.code,
        category: error.category,
        context: error.context,
        recoverable: error.recoverable,
        retryable: error.retryable,
        timestamp: error.timestamp,
        errorJSON: error.toJSON(),
      },
      tags: {
        error_code: error.code,
        error_category: error.category,
        error_severity: error.severity,
        recoverable: String(error.recoverable),
        retryable: String(error.retryable),
      },
    });
  }
}

export const errorHandler = ErrorHandler.getInstance();

export function handleError(error: unknown, options?: ErrorHandlerOptions): OrvaneError {
  return errorHandler.handle(error, options);
}
