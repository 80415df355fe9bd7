import i18n from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import { initReactI18next } from 'react-i18next';
import en from './locales/en.json';
import es from './locales/es.json';
import fr from './locales/fr.json';
import it from './locales/it.json';
import { DEFAULT_LOCALE, LOCALE_STORAGE_KEY, readLocaleSync, SUPPORTED_LOCALES } from './storage';

export * from './storage';

export const dictionaries: Record<string, Record<string, string>> = { pt: {}, en, es, fr, it };

void i18n
  .use(LanguageDetector)
  .use(initReactI18next)
  .init({
    resources: Object.fromEntries(Object.entries(dictionaries).map(([lng, d]) => [lng, { translation: d }])),
    lng: readLocaleSync(),
    fallbackLng: DEFAULT_LOCALE,
    supportedLngs: [...SUPPORTED_LOCALES],
    nonExplicitSupportedLngs: true,
    load: 'languageOnly',
    keySeparator: false,
    nsSeparator: false,
    returnEmptyString: false,
    interpolation: { escapeValue: false },
    detection: { order: ['localStorage', 'navigator'], lookupLocalStorage: LOCALE_STORAGE_KEY, caches: [] },
    initAsync: false,
    react: { useSuspense: false },
  });

/** The current language's dictionary holds the text as a key. */
export function hasTranslation(text: string): boolean {
  const lng = (i18n.language || DEFAULT_LOCALE).split('-')[0];
  const dict = dictionaries[lng];
  return !!dict && typeof dict[text] === 'string' && dict[text] !== '';
}

export default i18n;
