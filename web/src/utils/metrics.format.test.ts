import { describe, expect, it } from 'vitest';
import { formatDuration, formatSpeed, formatWorkers } from './metrics.format';

describe('metrics formatting', () => {
  it.each([
    [null, '-'],
    [0, '-'],
    [-5, '-'],
    [999, '0s'],
    [59_999, '59s'],
    [200_000, '3m 20s'],
    [2 * 3600_000 + 5 * 60_000 + 59_000, '2h 5m'],
  ])('duration %s ms is %s', (ms, text) => expect(formatDuration(ms as number | null)).toBe(text));

  it.each([
    [null, '-'],
    [0, '-'],
    [1023.6, '1024 B/s'],
    [1024, '1.0 KB/s'],
    [1024 * 1024 - 1, '1024.0 KB/s'],
    [1024 * 1024, '1.0 MB/s'],
    [5.5 * 1024 * 1024, '5.5 MB/s'],
  ])('speed %s B/s is %s', (v, text) => expect(formatSpeed(v as number | null)).toBe(text));

  it.each([
    [null, 1, 3, '-'],
    [2, 2, 2, '2.0'],
    [2, 1, 3, '2.0 (1-3)'],
    [2.5, 1, 4, '2.5 (1-4)'],
    [2, null, 3, '2.0'],
  ])('workers avg %s min %s max %s is %s', (avg, min, max, text) =>
    expect(formatWorkers(avg as number | null, min as number | null, max as number | null)).toBe(text));
});
