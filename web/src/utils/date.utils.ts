import i18n from '@/i18n';
import { getDateLocaleTag } from '@/i18n/dateLocales';

const FUTURE_TOLERANCE_MS = 5 * 60 * 1000;

export function isValidDate(value: unknown): value is Date {
  return value instanceof Date && Number.isFinite(value.getTime());
}

function carriesZone(text: string): boolean {
  return text.includes('Z') || text.includes('+') || text.indexOf('-', 10) >= 10;
}

export function parseSqliteDate(text: string | null | undefined): Date | null {
  if (!text) return null;
  const iso = carriesZone(text) ? text : text.replace(' ', 'T') + 'Z';
  const date = new Date(iso);
  if (!isValidDate(date)) return null;
  const now = new Date();
  if (date.getTime() - now.getTime() > FUTURE_TOLERANCE_MS) {
    console.warn('[parseSqliteDate] Data no futuro detectada, usando now:', text, '→', now.toISOString());
    return now;
  }
  return date;
}

export function safeParseDate(value: unknown): Date | null {
  if (value === undefined || value === null || value === '') return null;
  if (value instanceof Date) return isValidDate(value) ? value : null;
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) return null;
    const d = new Date(value);
    return isValidDate(d) ? d : null;
  }
  if (typeof value === 'string') {
    const trimmed = value.trim();
    if (!trimmed) return null;
    const parsed = parseSqliteDate(trimmed);
    if (parsed) return parsed;
    const general = new Date(trimmed);
    return isValidDate(general) ? general : null;
  }
  return null;
}

export function safeToISOString(value: unknown): string | null {
  const d = safeParseDate(value);
  return d ? d.toISOString() : null;
}

function pad(n: number) {
  return String(n).padStart(2, '0');
}

function utcText(d: Date): string {
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}

function localDay(day: string, h: number, m: number, s: number): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day.trim());
  if (!match) return null;
  const d = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]), h, m, s);
  return isValidDate(d) ? d : null;
}

export function localDateToUtcStart(day: string): string {
  if (!day) return '';
  const d = localDay(day, 0, 0, 0);
  return d ? utcText(d) : '';
}

export function localDateToUtcEnd(day: string): string {
  if (!day) return '';
  const d = localDay(day, 23, 59, 59);
  return d ? utcText(d) : '';
}

// Building a formatter costs far more than formatting: a table of 50 dates reuses one.
const dateFormatters = new Map<string, Intl.DateTimeFormat>();

export function formatDatePTBR(value: unknown, withSeconds = true): string {
  const date = typeof value === 'string' ? parseSqliteDate(value) : safeParseDate(value);
  if (!date) return '-';
  try {
    const tag = getDateLocaleTag(i18n.language);
    const key = `${tag}|${withSeconds}`;
    let formatter = dateFormatters.get(key);
    if (!formatter) {
      const options: Intl.DateTimeFormatOptions = {
        day: '2-digit',
        month: '2-digit',
        hour: '2-digit',
        minute: '2-digit',
      };
      if (withSeconds) {
        options.year = 'numeric';
        options.second = '2-digit';
      }
      formatter = new Intl.DateTimeFormat(tag, options);
      dateFormatters.set(key, formatter);
    }
    return formatter.format(date);
  } catch {
    return '-';
  }
}
