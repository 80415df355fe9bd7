import { afterEach, describe, expect, it, vi } from 'vitest';
import i18n from '@/i18n';
import { formatBytes } from '@/validation/rules';
import { formatAlbumStatus } from './format.utils';
import { formatDatePTBR, localDateToUtcEnd, localDateToUtcStart, parseSqliteDate, safeParseDate } from './date.utils';
import {
  isAcceptedEntry,
  isAcceptedPath,
  formatFileSize,
  isValidPhotoMimeType,
  isValidVideoExtension,
} from './validation-helpers';

describe('format checks', () => {
  it.each([
    ['foto.JPG', 'application/octet-stream', true],
    ['foto.Jpeg', '', true],
    ['clip.MOV', '', true],
    ['a.png', 'image/png', false],
    ['a.png', 'image/jpeg', true],
    ['scan', 'image/JPEG', false],
    ['jpg', '', true],
    ['x.bin', 'image/jpg', true],
    ['x.heic', 'video/quicktime', true],
  ])('drop zone entry %s (%s)', (name, mime, accepted) => {
    expect(isAcceptedEntry(name, mime)).toBe(accepted);
  });

  it.each([
    ['/home/u/fotos/b.jpg', true],
    ['/home/u/v1.2/arquivo', false],
    ['/home/u/clip.MP4', true],
    ['/home/u/a.png', false],
  ])('dropped path %s', (path, accepted) => {
    expect(isAcceptedPath(path)).toBe(accepted);
  });

  it('compares MIME types exactly and extensions without case', () => {
    expect(isValidPhotoMimeType('image/JPEG')).toBe(false);
    expect(isValidPhotoMimeType('image/jpg')).toBe(true);
    expect(isValidVideoExtension('MoV')).toBe(true);
  });

  it.each([
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [1000, '1000 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024 KB'],
    [2097152, '2 MB'],
    [1099511627776 * 3, '3 TB'],
    [1099511627776 * 2048, '2048 TB'],
  ])('formatFileSize(%d)', (n, text) => {
    expect(formatFileSize(n)).toBe(text);
  });

  it('formatBytes fixes the decimals and drops trailing zeros', () => {
    expect(formatBytes(1536, 0)).toBe('2 KB');
    expect(formatBytes(1600, 1)).toBe('1.6 KB');
    expect(formatBytes(2097152, -3)).toBe('2 MB');
  });
});

describe('dates', () => {
  afterEach(() => vi.useRealTimers());

  it('reads database times as UTC and keeps written zones', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2025-06-01T12:00:00Z'));
    expect(parseSqliteDate('2025-06-01 10:00:00')?.toISOString()).toBe('2025-06-01T10:00:00.000Z');
    expect(parseSqliteDate('2025-06-01T08:00:00-03:00')?.toISOString()).toBe('2025-06-01T11:00:00.000Z');
    expect(parseSqliteDate('')).toBeNull();
    expect(parseSqliteDate('nada')).toBeNull();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(parseSqliteDate('2025-06-01 13:00:00')?.toISOString()).toBe('2025-06-01T12:00:00.000Z');
    expect(safeParseDate(0)?.getTime()).toBe(0);
    expect(safeParseDate(Number.NaN)).toBeNull();
    expect(safeParseDate('  ')).toBeNull();
  });

  it('turns a picked day into the UTC bounds of the local day', () => {
    const start = localDateToUtcStart('2025-03-10');
    const end = localDateToUtcEnd('2025-03-10');
    expect(start).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    expect(new Date(end.replace(' ', 'T') + 'Z').getTime() - new Date(start.replace(' ', 'T') + 'Z').getTime()).toBe(86_399_000);
    expect(localDateToUtcStart('')).toBe('');
  });

  it("shows database times in the users' zone, three hours behind UTC", async () => {
    expect(new Date('2025-03-10T12:00:00Z').getTimezoneOffset()).toBe(180);
    expect(localDateToUtcStart('2025-03-10')).toBe('2025-03-10 03:00:00');
    expect(localDateToUtcEnd('2025-03-10')).toBe('2025-03-11 02:59:59');
    await i18n.changeLanguage('pt');
    expect(formatDatePTBR('2025-03-10 13:04:05')).toBe('10/03/2025, 10:04:05');
    expect(formatDatePTBR('2025-03-10 01:04:05', false)).toBe('09/03, 22:04');
    expect(formatDatePTBR('2025-03-10T13:04:05-03:00', false)).toBe('10/03, 13:04');
  });

  it('formats with the current language, without the year in the short form', async () => {
    await i18n.changeLanguage('pt');
    expect(formatDatePTBR('')).toBe('-');
    expect(formatDatePTBR('2020-01-02 03:04:05', false)).not.toContain('2020');
    expect(formatDatePTBR('2020-01-02 03:04:05')).toContain('2020');
  });

  it.each([
    [1, 'Online', 'Publicado'],
    [1, 'ATIVO', 'Publicado'],
    [1, 'Rascunho', 'Rascunho'],
    [0, 'inativo', 'Offline'],
    [2, 'Arquivado', 'Arquivado'],
  ])('formatAlbumStatus(%d, %s)', (status, desc, text) => {
    expect(formatAlbumStatus(status, desc)).toBe(text);
  });
});
