import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import * as DropdownMenu from '@radix-ui/react-dropdown-menu';
import { ChevronDown } from 'lucide-react';
import i18n, { persistLocale, type SupportedLocale } from '@/i18n';
import { cn } from '@/lib/utils';

export const LANGUAGE_OPTIONS: { value: SupportedLocale; flag: string; label: string }[] = [
  { value: 'pt', flag: '🇧🇷', label: 'Português (Brasil)' },
  { value: 'en', flag: '🇺🇸', label: 'English' },
  { value: 'es', flag: '🇪🇸', label: 'Español' },
  { value: 'fr', flag: '🇫🇷', label: 'Français' },
  { value: 'it', flag: '🇮🇹', label: 'Italiano' },
];

export function currentOption(language: string | undefined) {
  const part = (language ?? '').split('-')[0].toLowerCase();
  return LANGUAGE_OPTIONS.find((o) => o.value === part) ?? LANGUAGE_OPTIONS[0];
}

/** Stores the choice first, then switches; the change event carries it to the back end. */
export async function chooseLocale(locale: SupportedLocale) {
  await persistLocale(locale);
  await i18n.changeLanguage(locale);
}

export function LanguageSwitcher({ variant = 'compact', className }: { variant?: 'compact' | 'labeled'; className?: string }) {
  const { t, i18n: instance } = useTranslation();
  const [busy, setBusy] = useState(false);
  const current = currentOption(instance.language);

  const select = async (value: SupportedLocale) => {
    if (busy || value === current.value) return;
    setBusy(true);
    try {
      await chooseLocale(value);
    } finally {
      setBusy(false);
    }
  };

  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button
          type="button"
          aria-label={t('Alterar idioma')}
          disabled={busy}
          data-testid="language-switcher"
          className={cn('inline-flex items-center gap-1 rounded-md px-2 py-1 text-sm hover:bg-gray-100 disabled:opacity-50', className)}
        >
          <span aria-hidden>{current.flag}</span>
          {variant === 'labeled' && <span className="font-medium">{current.value.toUpperCase()}</span>}
          <ChevronDown className="h-3 w-3" />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" sideOffset={4} className="z-50 min-w-[200px] rounded-md border bg-white p-1 shadow-md">
          {LANGUAGE_OPTIONS.map((o) => (
            <DropdownMenu.Item
              key={o.value}
              data-testid={`language-option-${o.value}`}
              onSelect={() => void select(o.value)}
              className={cn(
                'flex cursor-pointer items-center gap-2 rounded px-2 py-1.5 text-sm outline-none hover:bg-gray-100',
                o.value === current.value && 'text-accent font-medium',
              )}
            >
              <span aria-hidden>{o.flag}</span>
              <span className="flex-1">{o.label}</span>
              {o.value === current.value && <span>✓</span>}
            </DropdownMenu.Item>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
