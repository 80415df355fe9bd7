import i18n from '@/i18n';
import { afterEach, beforeEach } from 'vitest';
import { cleanup, configure } from '@testing-library/react';

// waitFor and findBy give up after 1 s by default: a render that takes longer on two busy cores is
// not a fault. The limit only stops a hang, well under the test's own.
configure({ asyncUtilTimeout: 10_000 });

// Screens are checked in their own language, Portuguese, whatever the test machine's.
beforeEach(async () => {
  if (i18n.language !== 'pt') await i18n.changeLanguage('pt');
});

afterEach(() => {
  cleanup();
  localStorage.clear();
});
