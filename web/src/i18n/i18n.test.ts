import { afterEach, describe, expect, it, vi } from 'vitest';
import { resolve } from 'node:path';
import * as shell from '@/lib/shell';
import { chooseLocale, currentOption } from '@/components/ui/LanguageSwitcher';
import { tError } from '@/utils/errorMessage';
// @ts-expect-error plain script without types
import { collectKeys } from '../../scripts/i18n-keys.mjs';
import i18n, { dictionaries, hasUserChosenLocale, hydrateLocaleFromDB, readLocaleSync } from './index';
import { resolveDateLocaleKey, getDateLocaleTag } from './dateLocales';

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();
const LANGS = ['en', 'es', 'fr', 'it'] as const;

describe('dictionaries', () => {
  const sourceKeys: string[] = collectKeys(resolve(__dirname, '..'));

  it('hold the same keys, none empty, each keeping the placeholders of its key', () => {
    const reference = Object.keys(dictionaries.en).sort();
    expect(Object.keys(dictionaries.pt)).toEqual([]);
    for (const lng of LANGS) {
      const dict = dictionaries[lng];
      expect(Object.keys(dict).sort()).toEqual(reference);
      for (const [key, value] of Object.entries(dict)) {
        expect(value.trim(), `${lng}: ${key}`).not.toBe('');
        expect(placeholders(value), `${lng}: ${key}`).toEqual(placeholders(key));
      }
    }
  });

  it('translate every text the screens pass through the translation function', () => {
    expect(sourceKeys.length).toBeGreaterThan(50);
    const missing = sourceKeys.filter((k) => LANGS.some((l) => !(k in dictionaries[l])));
    expect(missing).toEqual([]);
  });
});

describe('language choice', () => {
  afterEach(async () => {
    await i18n.changeLanguage('pt');
  });

  it.each([
    ['de', 'en-US', 'en', false],
    ['pt-BR', 'fr-FR', 'fr', false],
    ['it', 'en-US', 'it', true],
    [null, 'xx', 'pt', false],
  ])('stored %s with browser %s starts in %s', (stored, browser, expected, chosen) => {
    if (stored) localStorage.setItem('orvane_locale', stored);
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(browser);
    expect(readLocaleSync()).toBe(expected);
    expect(hasUserChosenLocale()).toBe(chosen);
  });

  it('choosing Italian stores it locally and in the preferences, then switches', async () => {
    const invoke = vi.spyOn(shell, 'invoke').mockResolvedValue(null);
    await chooseLocale('it');
    expect(localStorage.getItem('orvane_locale')).toBe('it');
    expect(invoke).toHaveBeenCalledWith('set_preference', { key: 'app_locale', value: 'it' });
    expect(i18n.language).toBe('it');
    expect(i18n.t('Tentar novamente')).toBe('Riprova');
    expect(i18n.t('{{count}} arquivo(s) adicionado(s) à fila', { count: 3 })).toBe('3 file aggiunti alla coda');
    expect(i18n.t('Texto sem tradução')).toBe('Texto sem tradução');
    expect(tError('Email inválido')).toBe('Email non valida');
    expect(currentOption(i18n.language).value).toBe('it');
  });

  it('takes the database preference and mirrors it locally; ignores unsupported answers', async () => {
    localStorage.setItem('orvane_locale', 'en');
    vi.spyOn(shell, 'invoke').mockResolvedValueOnce('it').mockResolvedValueOnce('de').mockRejectedValueOnce('Database não inicializado');
    expect(await hydrateLocaleFromDB()).toBe('it');
    expect(localStorage.getItem('orvane_locale')).toBe('it');
    expect(await hydrateLocaleFromDB()).toBeNull();
    expect(await hydrateLocaleFromDB()).toBeNull();
  });

  it('resolves date locales by language part', () => {
    expect(resolveDateLocaleKey('en-US')).toBe('en');
    expect(resolveDateLocaleKey('de')).toBe('pt');
    expect(getDateLocaleTag('pt')).toBe('pt-BR');
  });
});
