import { OrvaneError } from './base-error';
import { ErrorCode } from './error-codes';

export class SystemError extends OrvaneError {
  constructor(message: string, cause?: Error, context?: Record<string, unknown>) {
    super({
      code: ErrorCode.SYSTEM_UNKNOWN,
      message,
      userMessage: 'Erro do sistema',
      cause,
      context,
      recoverable: false,
      retryable: false,
    });
    this.name = 'SystemError';
  }
}
