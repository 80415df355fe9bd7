import i18n, { hasTranslation } from '@/i18n';

function nonBlank(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

// The kinds of the back end's error value, each the one member of the object a command fails with.
const APP_ERROR_KINDS = new Set(['Database', 'Io', 'Serialization', 'Validation', 'NotFound', 'Lock', 'Initialization', 'Network', 'Permission', 'Internal']);

/** The message of a command's error value ({"Internal": "…"}), or null for any other value. */
export function appErrorMessage(value: unknown): string | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const keys = Object.keys(value);
  if (keys.length !== 1 || !APP_ERROR_KINDS.has(keys[0])) return null;
  const message = (value as Record<string, unknown>)[keys[0]];
  return typeof message === 'string' ? message : null;
}

/** Display text of any rejected value (logs and reports). */
export function getErrorMessage(value: unknown, fallback = 'Erro desconhecido'): string {
  if (nonBlank(value)) return value;
  if (value instanceof Error && value.message) return value.message;
  if (value !== null && typeof value === 'object') {
    const obj = value as Record<string, unknown>;
    if (nonBlank(obj.message)) return obj.message;
    if (nonBlank(obj.error)) return obj.error;
    if (nonBlank(obj.cause)) return obj.cause;
    const cause = obj.cause as Record<string, unknown> | null | undefined;
    if (cause && typeof cause === 'object' && nonBlank(cause.message)) return cause.message;
    // A command's error value shows its message, never its JSON.
    const own = appErrorMessage(value);
    if (own !== null) return nonBlank(own) ? own : fallback;
    try {
      const json = JSON.stringify(value);
      if (json && json !== '{}' && json !== '[]') return json;
    } catch {
      // fall through to the fallback
    }
  }
  return fallback;
}

/** What the user sees: the text translated when the dictionary has it, else the text itself. */
export function tError(value: unknown, fallback = 'Erro desconhecido'): string {
  const text = getErrorMessage(value, fallback);
  if (!text) return text;
  return hasTranslation(text) ? i18n.t(text) : text;
}
