import { ErrorCode, getErrorCategory, type ErrorCategory, type ErrorSeverity } from './error-codes';

export interface OrvaneErrorOptions {
  code: ErrorCode;
  message: string;
  userMessage?: string;
  cause?: Error;
  context?: Record<string, unknown>;
  recoverable?: boolean;
  retryable?: boolean;
}

const SEVERITY: Partial<Record<ErrorCategory, ErrorSeverity>> = {
  validation: 'low',
  auth: 'high',
  system: 'critical',
};

const RECOVERY_HINT: Partial<Record<ErrorCategory, string>> = {
  validation: 'Corrija os dados e tente novamente',
  auth: 'Faça login novamente para continuar',
  network: 'Verifique sua conexão com a internet',
  upload: 'O upload será retentado automaticamente',
  multipart: 'O upload será retentado automaticamente',
  storage: 'Libere espaço em disco',
  monitor: 'Verifique as permissões da pasta',
  system: 'Reinicie o aplicativo',
};

export function serializeErrorCause(cause: Error | undefined) {
  if (!cause) return undefined;
  return { name: cause.name, message: cause.message, stack: cause.stack };
}

export class OrvaneError extends Error {
  readonly code: ErrorCode;
  readonly category: ErrorCategory;
  readonly userMessage: string;
  readonly cause?: Error;
  context: Record<string, unknown>;
  readonly recoverable: boolean;
  readonly retryable: boolean;
  readonly severity: ErrorSeverity;
  readonly recoveryHint: string;
  readonly timestamp: number;

  constructor(options: OrvaneErrorOptions) {
    super(options.message);
    this.name = 'OrvaneError';
    this.code = options.code;
    this.category = getErrorCategory(options.code);
    this.userMessage = options.userMessage ?? options.message;
    this.cause = options.cause;
    this.context = options.context ?? {};
    this.recoverable = options.recoverable ?? true;
    this.retryable = options.retryable ?? false;
    this.severity = SEVERITY[this.category] ?? 'medium';
    this.recoveryHint = RECOVERY_HINT[this.category] ?? 'Tente novamente';
    this.timestamp = Date.now();
    Object.setPrototypeOf(this, new.target.prototype);
  }

  override toString(): string {
    return `[${this.name} ${this.code}] ${this.message}`;
  }

  toJSON() {
    const json: Record<string, unknown> = {
      name: this.name,
      code: this.code,
      category: this.category,
      message: this.message,
      userMessage: this.userMessage,
      context: this.context,
      recoverable: this.recoverable,
      retryable: this.retryable,
      timestamp: this.timestamp,
      stack: this.stack,
    };
    if (this.cause) json.cause = serializeErrorCause(this.cause);
    return json;
  }
}
