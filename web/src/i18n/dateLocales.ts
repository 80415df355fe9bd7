import type { Locale } from 'date-fns';
import { enUS, es, fr, it, ptBR } from 'date-fns/locale';
import { isSupportedLocale, type SupportedLocale } from './storage';

const LIBRARY: Record<SupportedLocale, Locale> = { pt: ptBR, en: enUS, es, fr, it };
const TAGS: Record<SupportedLocale, string> = { pt: 'pt-BR', en: 'en-US', es: 'es', fr: 'fr', it: 'it' };

export function resolveDateLocaleKey(language: string | undefined | null): SupportedLocale {
  const part = (language ?? '').split('-')[0].toLowerCase();
  return isSupportedLocale(part) ? part : 'pt';
}

export function getDateLibraryLocale(language: string | undefined | null): Locale {
  return LIBRARY[resolveDateLocaleKey(language)];
}

export function getDateLocaleTag(language: string | undefined | null): string {
  return TAGS[resolveDateLocaleKey(language)];
}
