import { OrvaneError } from './base-error';
import { SystemError } from './error-classes';

export function toOrvaneError(value: unknown): OrvaneError {
  if (value instanceof OrvaneError) return value;
  if (value instanceof Error) return new SystemError(value.message, value);
  if (typeof value === 'string') return new SystemError(value);
  return new SystemError('Unknown error occurred', undefined, { originalError: value });
}

const UUID_RE = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi;
const LONG_NUMBER_RE = /\b\d{10,}\b/g;

export function normalizeForFingerprint(text: string): string {
  return text.replace(UUID_RE, 'UUID').replace(LONG_NUMBER_RE, 'NUM');
}
