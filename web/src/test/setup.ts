import i18n from '@/i18n';
import { afterEach, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/react';

// Screens are checked in their own language, Portuguese, whatever the test machine's.
beforeEach(async () => {
  if (i18n.language !== 'pt') await i18n.changeLanguage('pt');
});

afterEach(() => {
  cleanup();
  localStorage.clear();
});
