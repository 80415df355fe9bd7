import { describe, expect, it, vi } from 'vitest';
import { Logger } from './logger';
import { SQLiteTransport } from './transports/sqlite-transport';
import { LogLevel, type LogEntry, type Transport } from './types';

class Memory implements Transport {
  entries: LogEntry[] = [];
  async log(e: LogEntry) {
    this.entries.push(e);
  }
}

function makeLogger(level = LogLevel.INFO) {
  const logger = new Logger({ level, correlationIdEnabled: true });
  const mem = new Memory();
  logger.addTransport(mem);
  return { logger, mem };
}

function entry(n: number): LogEntry {
  return { timestamp: new Date(0).toISOString(), level: LogLevel.INFO, message: `m${n}` };
}

describe('logger', () => {
  it('drops debug below the level but always records errors', () => {
    const { logger, mem } = makeLogger(LogLevel.ERROR);
    logger.debug('d');
    logger.warn('w');
    logger.error('e');
    expect(mem.entries.map((e) => e.message)).toEqual(['e']);
  });

  it('normalises and sanitises metadata', () => {
    const { logger, mem } = makeLogger();
    const when = new Date(Date.UTC(2024, 0, 2));
    logger.info('a', 'texto');
    logger.info('b', [1, 2]);
    logger.info('c', { x: null, y: undefined, z: 1, when, nested: { k: null, v: 'ok' } });
    logger.info('d', {});
    expect(mem.entries[0].metadata).toEqual({ value: 'texto' });
    expect(mem.entries[1].metadata).toEqual({ items: [1, 2] });
    expect(mem.entries[2].metadata).toEqual({ z: 1, when: '2024-01-02T00:00:00.000Z', nested: { v: 'ok' } });
    expect(mem.entries[3].metadata).toBeUndefined();
  });

  it('splits a script error from metadata', () => {
    const { logger, mem } = makeLogger();
    logger.error('falhou', new Error('boom'), { id: 1 });
    logger.error('falhou', { id: 2 });
    expect(mem.entries[0].error?.message).toBe('boom');
    expect(mem.entries[0].metadata).toEqual({ id: 1 });
    expect(mem.entries[1].error).toBeUndefined();
    expect(mem.entries[1].metadata).toEqual({ id: 2 });
  });

  it('names the calling code, never the logger, as context', () => {
    const { logger, mem } = makeLogger();
    function callerOfInfo() {
      logger.info('x');
    }
    function callerOfError() {
      logger.error('y');
    }
    callerOfInfo();
    callerOfError();
    expect(mem.entries[0].context).toMatchObject({ service: 'orvane-uploader', function: 'callerOfInfo', file: 'logging.test.ts' });
    expect(mem.entries[1].context).toMatchObject({ function: 'callerOfError', file: 'logging.test.ts' });
    expect(mem.entries[0].timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });
});

describe('database transport', () => {
  it('flushes exactly 50 when the 50th arrives; the 51st waits', async () => {
    const send = vi.fn(async () => undefined);
    const t = new SQLiteTransport(50, 0, send);
    for (let i = 0; i < 51; i++) await t.log(entry(i));
    expect(send).toHaveBeenCalledTimes(1);
    expect((send.mock.calls[0] as unknown as [LogEntry[]])[0]).toHaveLength(50);
    expect(t.size).toBe(1);
  });

  it('keeps a failed batch in order and loses nothing logged during a flush', async () => {
    let fail = true;
    let release: () => void = () => undefined;
    const sent: string[][] = [];
    const send = vi.fn(
      (logs: LogEntry[]) =>
        new Promise<void>((resolve, reject) => {
          release = () => (fail ? reject(new Error('Database não inicializado')) : resolve());
          sent.push(logs.map((l) => l.message));
        }),
    );
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const t = new SQLiteTransport(2, 0, send);
    await t.log(entry(1));
    const flushing = t.log(entry(2));
    await t.log(entry(3));
    release();
    await flushing;
    expect(t.size).toBe(3);
    fail = false;
    const again = t.flush();
    release();
    await again;
    expect(sent).toEqual([['m1', 'm2'], ['m1', 'm2']]);
    const last = t.flush();
    release();
    await last;
    expect(sent[2]).toEqual(['m3']);
    expect(t.size).toBe(0);
  });

  it('completes error and context members before sending', async () => {
    const send = vi.fn(async () => undefined);
    const t = new SQLiteTransport(1, 0, send);
    await t.log({ ...entry(1), error: {}, context: { service: 'orvane-uploader' } });
    expect((send.mock.calls[0] as unknown as [LogEntry[]])[0][0]).toMatchObject({
      error: { name: 'Error', message: 'Unknown error' },
      context: { service: 'orvane-uploader', function: 'unknown', file: 'unknown', line: 0 },
    });
  });
});
