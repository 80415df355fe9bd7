// Filters every outgoing error report passes: noise, de-duplication and address redaction.

export const DEDUP_TTL_MS = 15 * 60 * 1000;
export const DEDUP_MAX_ENTRIES = 1000;
export const OPAQUE_VALUE_MIN_LEN = 40;
export const REDACTED = '<redacted>';

const NOISE_TEXTS = [
  'banco não inicializado',
  'database não inicializado',
  'faça login primeiro',
  'not initialized',
  'timed out waiting for connection',
  'ao obter conexão',
  'ao pegar conexão',
  'máximo de tentativas de conexão ao banco',
  'nenhuma linha atualizada',
  'race condition esperada',
  'já está sendo processado',
  'aviso local, rede ou ausência de recurso',
  'upload falhou (aviso',
  'arquivo não encontrado',
  'foi deletado',
  'targetnotfound',
  'upload error notification',
  'network error',
  'failed to fetch',
  'load failed',
  'extension context invalidated',
  'aborterror',
  'the user aborted a request',
];

const NOISE_PATTERNS = [/\bhttp\s*\/?\s*[\d.]*\s*404\b/, /\bstatus\s*:?\s*404\b/];

export function isDropNoise(text: string): boolean {
  const lower = text.toLowerCase();
  return NOISE_TEXTS.some((t) => lower.includes(t)) || NOISE_PATTERNS.some((re) => re.test(lower));
}

const SENSITIVE = new Set([
  'x-amz-signature',
  'x-amz-credential',
  'x-amz-security-token',
  'signature',
  'sig',
  'token',
  'access_token',
  'accesstoken',
  'id_token',
  'refresh_token',
  'api_key',
  'apikey',
  'key',
  'password',
  'secret',
  'auth',
  'authorization',
]);

const OPAQUE_RE = /^[A-Za-z0-9%+/=_.-]+$/;

function looksLikeCredential(value: string): boolean {
  return value.length >= OPAQUE_VALUE_MIN_LEN && OPAQUE_RE.test(value) && /\d/.test(value);
}

export function scrubUrl(url: string): string {
  const q = url.indexOf('?');
  if (q < 0) return url;
  const base = url.slice(0, q);
  const pairs = url.slice(q + 1).split('&').map((pair) => {
    const eq = pair.indexOf('=');
    if (eq < 0) return pair;
    const name = pair.slice(0, eq);
    const value = pair.slice(eq + 1);
    if (value === '' || value === REDACTED) return pair;
    let plainName = name;
    try {
      plainName = decodeURIComponent(name);
    } catch {
      // keep the raw name
    }
    if (SENSITIVE.has(plainName.trim().toLowerCase()) || looksLikeCredential(value)) return `${name}=${REDACTED}`;
    return pair;
  });
  return `${base}?${pairs.join('&')}`;
}

const URL_IN_TEXT = /https?:\/\/[^\s"'<>\\)\]]+/g;

export function scrubUrlsInText(text: string): string {
  return text.replace(URL_IN_TEXT, (m) => scrubUrl(m));
}

const UUID_RE = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/gi;
const LONG_NUMBER_RE = /\b\d{10,}\b/g;
const QUERY_RE = /\?[A-Za-z0-9_=&%-]+/g;

export function normalizeEventText(text: string): string {
  return text.replace(UUID_RE, 'UUID').replace(LONG_NUMBER_RE, 'NUM').replace(QUERY_RE, '?Q');
}

export interface ReportFrame {
  filename?: string;
  function?: string;
  lineno?: number;
}

export interface ReportEvent {
  message?: string;
  exception?: { values?: { type?: string; value?: string; stacktrace?: { frames?: ReportFrame[] } }[] };
}

export function eventText(event: ReportEvent, original?: unknown): string {
  if (event.message) return event.message;
  const value = event.exception?.values?.[0]?.value;
  if (value) return value;
  if (original instanceof Error && original.message) return original.message;
  return '';
}

export function eventFingerprint(event: ReportEvent): string {
  const parts: string[] = [];
  if (event.message) parts.push(normalizeEventText(event.message));
  const first = event.exception?.values?.[0];
  if (first) {
    parts.push(first.type ?? '');
    parts.push(normalizeEventText(first.value ?? ''));
    const frames = (first.stacktrace?.frames ?? []).slice(0, 3);
    parts.push(frames.map((f) => `${f.filename ?? ''}:${f.function ?? ''}:${f.lineno ?? ''}`).join('|'));
  }
  return parts.join('|');
}

/** Remembers what was let through; answers whether this event may go out now. */
export class Deduplicator {
  private readonly seen = new Map<string, number>();

  allow(fingerprint: string, now = Date.now()): boolean {
    const last = this.seen.get(fingerprint);
    if (last !== undefined && now - last < DEDUP_TTL_MS) return false;
    this.seen.delete(fingerprint);
    this.seen.set(fingerprint, now);
    if (this.seen.size > DEDUP_MAX_ENTRIES) {
      for (const [k, t] of this.seen) if (now - t >= DEDUP_TTL_MS) this.seen.delete(k);
      for (const k of this.seen.keys()) {
        if (this.seen.size <= DEDUP_MAX_ENTRIES) break;
        this.seen.delete(k);
      }
    }
    return true;
  }
}

export function osTag(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes('windows')) return 'windows';
  if (ua.includes('macintosh') || ua.includes('mac os x')) return 'macos';
  if (ua.includes('linux') || ua.includes('x11') || ua.includes('android')) return 'linux';
  return 'unknown';
}
