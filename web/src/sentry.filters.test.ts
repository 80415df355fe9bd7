import { describe, expect, it } from 'vitest';
import { DEDUP_TTL_MS, Deduplicator, eventFingerprint, isDropNoise, osTag, scrubUrl, scrubUrlsInText } from './sentry.filters';

describe('report filters', () => {
  it.each([
    ['Database não inicializado. Faça login primeiro.', true],
    ['upload falhou: disco', false],
    ['Upload falhou (aviso local)', true],
    ['HTTP 404 Not Found', true],
    ['http/1.1 404', true],
    ['Status: 404', true],
    ['upload 40412 falhou', false],
    ['id a404b', false],
    ['TypeError: Failed to fetch', true],
  ])('noise %s', (text, noise) => {
    expect(isDropNoise(text)).toBe(noise);
  });

  it('redacts credentials in addresses and leaves the rest', () => {
    const sig = 'a1'.repeat(20);
    expect(scrubUrl('https://s3/b/k?X-Amz-Signature=abc&page=2&per_page=50')).toBe(
      'https://s3/b/k?X-Amz-Signature=<redacted>&page=2&per_page=50',
    );
    expect(scrubUrl(`https://h/p?x=${sig}`)).toBe('https://h/p?x=<redacted>');
    expect(scrubUrl(`https://h/p?x=${sig.slice(1)}`)).toBe(`https://h/p?x=${sig.slice(1)}`);
    expect(scrubUrl(`https://h/p?x=${'a'.repeat(45)}`)).toBe(`https://h/p?x=${'a'.repeat(45)}`);
    expect(scrubUrl('https://h/p?flag&token=&key=<redacted>')).toBe('https://h/p?flag&token=&key=<redacted>');
    const once = scrubUrl('https://h/p?token=abc');
    expect(scrubUrl(once)).toBe(once);
    expect(scrubUrlsInText('falhou em "https://h/a?token=abc" e (http://x/y?sig=1)')).toBe(
      'falhou em "https://h/a?token=<redacted>" e (http://x/y?sig=<redacted>)',
    );
  });

  it('lets one of two events differing only by an id through per 15 minutes', () => {
    const d = new Deduplicator();
    const a = eventFingerprint({ message: 'Upload 7c9e6679-7425-40de-944b-e07fc1f90ae7 falhou ?a=1&b=2' });
    const b = eventFingerprint({ message: 'Upload 16fd2706-8baf-433b-82eb-8c7fada847da falhou ?a=9&b=3' });
    expect(a).toBe(b);
    expect(d.allow(a, 0)).toBe(true);
    expect(d.allow(b, 10 * 60_000)).toBe(false);
    expect(d.allow(b, DEDUP_TTL_MS + 60_000)).toBe(true);
  });

  it('names the operating system from the user agent', () => {
    expect(osTag('Mozilla/5.0 (X11; Linux x86_64)')).toBe('linux');
    expect(osTag('Mozilla/5.0 (Windows NT 10.0)')).toBe('windows');
    expect(osTag('Mozilla/5.0 (Macintosh; Intel Mac OS X)')).toBe('macos');
    expect(osTag('curl')).toBe('unknown');
  });
});
