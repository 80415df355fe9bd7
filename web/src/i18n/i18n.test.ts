import { afterEach, describe, expect, it, vi } from 'vitest';
import { resolve } from 'node:path';
import * as shell from '@/lib/shell';
import { chooseLocale, currentOption } from '@/components/ui/LanguageSwitcher';
import { tError } from '@/utils/errorMessage';
// @ts-expect-error plain script without types
import { collectTexts, dictionaryFaults } from '../../scripts/i18n-keys.mjs';
import i18n, { dictionaries, hasUserChosenLocale, hydrateLocaleFromDB, readLocaleSync } from './index';
import { resolveDateLocaleKey, getDateLocaleTag } from './dateLocales';

const placeholders = (text: string) => [...text.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();
const LANGS = ['en', 'es', 'fr', 'it'] as const;

describe('dictionaries', () => {
  const { keys: sourceKeys, untranslated } = collectTexts(resolve(__dirname, '..'));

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
    expect(dictionaryFaults(sourceKeys, Object.fromEntries(LANGS.map((l) => [l, dictionaries[l]])))).toEqual([]);
  });

  it('leave no text of the screens outside the translation function', () => {
    expect(untranslated.map((u: { file: string; line: number; text: string }) => `${u.file}:${u.line}: ${u.text}`)).toEqual([]);
  });
});

describe('key collector', () => {
  const sample = resolve(__dirname, '../../scripts/fixtures');
  const { keys, untranslated } = collectTexts(sample, resolve(__dirname, '..'));
  const found = [
    'Pasta de amostra salva: {{folder}}', // through tr
    'Falha de amostra', // tError fallback
    'Aviso de amostra', // label of an option table
    'Ligado de amostra', // marked table entry
    'Varredura de amostra', // a label map looked up by key, and its fallback
    'Fase de amostra',
    'Cartão de amostra', // the columns of a table a callback runs over
    'Dica do cartão de amostra',
    'Título do diálogo de amostra',
    'Título de amostra', // translated props of shared components
    'Ocupado de amostra',
    'Livre de amostra',
    'Buscar de amostra...',
    'Busca de amostra',
    'Cabeçalho de amostra', // handed on to a translated prop
    'Coluna de amostra', // the text child of a component that translates it
    'Carregando de amostra', // both branches of a conditional text
    'Pronto de amostra',
  ];

  it('finds the texts handed to tr, tError, translated props, label maps, tables and marks', () => {
    expect(keys).toEqual([...found].sort());
  });

  it('reports texts drawn as they are (a prop that its component does not translate among them), but not names shown the same in every language', () => {
    expect(untranslated.map((u: { text: string }) => u.text).sort()).toEqual(
      ['Aviso cru de amostra', 'Campo cru de amostra', 'Dica crua de amostra', 'Nota de amostra', 'Pergunta crua de amostra', 'Sim cru de amostra', 'Texto cru de amostra'].sort(),
    );
  });

  it('makes the dictionary check fail on a tr or prop text without an entry, or with a lost placeholder', () => {
    const full = Object.fromEntries(keys.map((k: string) => [k, `EN ${k}`]));
    expect(dictionaryFaults(keys, { en: full, fr: full })).toEqual([]);
    const { ['Pasta de amostra salva: {{folder}}']: _tr, ...noTr } = full;
    const { ['Título de amostra']: _prop, ...noProp } = full;
    expect(dictionaryFaults(keys, { en: noTr, fr: { ...noProp, 'Pasta de amostra salva: {{folder}}': 'Dossier enregistré' } })).toEqual([
      'en: no entry for "Pasta de amostra salva: {{folder}}"',
      'fr: "Dossier enregistré" does not keep the placeholders of "Pasta de amostra salva: {{folder}}"',
      'fr: no entry for "Título de amostra"',
    ]);
    expect(dictionaryFaults(['Busca de amostra'], { it: { 'Busca de amostra': '  ' } })).toEqual(['it: no entry for "Busca de amostra"']);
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
