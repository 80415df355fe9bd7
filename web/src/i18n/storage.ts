import { invoke } from '@/lib/shell';

export const SUPPORTED_LOCALES = ['pt', 'en', 'es', 'fr', 'it'] as const;
export type SupportedLocale = (typeof SUPPORTED_LOCALES)[number];
export const DEFAULT_LOCALE: SupportedLocale = 'pt';
export const LOCALE_STORAGE_KEY = 'orvane_locale';
export const LOCALE_PREFERENCE_KEY = 'app_locale';

export function isSupportedLocale(value: unknown): value is SupportedLocale {
  return typeof value === 'string' && (SUPPORTED_LOCALES as readonly string[]).includes(value);
}

function readStored(): string | null {
  try {
    return localStorage.getItem(LOCALE_STORAGE_KEY);
  } catch {
    return null;
  }
}

function browserLanguage(): string | null {
  try {
    return navigator.language || null;
  } catch {
    return null;
  }
}

export function readLocaleSync(): SupportedLocale {
  const stored = readStored();
  if (isSupportedLocale(stored)) return stored;
  const browser = browserLanguage();
  if (browser) {
    const part = browser.split('-')[0].toLowerCase();
    if (isSupportedLocale(part)) return part;
  }
  return DEFAULT_LOCALE;
}

export function hasUserChosenLocale(): boolean {
  return isSupportedLocale(readStored());
}

export async function detectSystemLocale(): Promise<SupportedLocale | null> {
  try {
    const answer = await invoke<unknown>('get_system_locale');
    return isSupportedLocale(answer) ? answer : null;
  } catch {
    return null;
  }
}

export async function hydrateLocaleFromDB(): Promise<SupportedLocale | null> {
  try {
    const answer = await invoke<unknown>('get_preference', { key: LOCALE_PREFERENCE_KEY });
    if (!isSupportedLocale(answer)) return null;
    try {
      localStorage.setItem(LOCALE_STORAGE_KEY, answer);
    } catch {
      // the database keeps the choice
    }
    return answer;
  } catch {
    return null;
  }
}

export async function persistLocale(locale: SupportedLocale): Promise<void> {
  try {
    localStorage.setItem(LOCALE_STORAGE_KEY, locale);
  } catch {
    // ignored: the preference below still carries it
  }
  try {
    await invoke('set_preference', { key: LOCALE_PREFERENCE_KEY, value: locale });
  } catch {
    // before sign-in there is no database; local storage carries the choice
  }
}
