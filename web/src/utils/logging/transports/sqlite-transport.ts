import { invoke } from '@/lib/shell';
import type { LogEntry, Transport } from '../types';

// While the user's database is closed every flush fails and records wait here; past this many
// the oldest are dropped so a long session before sign-in cannot grow the page without bound.
export const MAX_BUFFERED_ENTRIES = 5000;

function complete(entry: LogEntry): LogEntry {
  const out: LogEntry = { ...entry };
  if (entry.error) {
    out.error = {
      ...entry.error,
      name: entry.error.name || 'Error',
      message: entry.error.message || 'Unknown error',
    };
  }
  if (entry.context) {
    out.context = {
      ...entry.context,
      service: entry.context.service || 'unknown',
      function: entry.context.function || 'unknown',
      file: entry.context.file || 'unknown',
      line: entry.context.line ?? 0,
    };
  }
  return out;
}

export class SQLiteTransport implements Transport {
  private buffer: LogEntry[] = [];
  private running = false;
  private timer: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly batchSize = 50,
    flushIntervalMs = 10_000,
    private readonly send: (logs: LogEntry[]) => Promise<unknown> = (logs) => invoke('save_system_logs', { logs }),
  ) {
    if (flushIntervalMs > 0) this.timer = setInterval(() => void this.flush(), flushIntervalMs);
  }

  get size(): number {
    return this.buffer.length;
  }

  async log(entry: LogEntry): Promise<void> {
    this.buffer.push(entry);
    if (this.buffer.length > MAX_BUFFERED_ENTRIES) this.buffer.splice(0, this.buffer.length - MAX_BUFFERED_ENTRIES);
    if (this.buffer.length >= this.batchSize) await this.flush();
  }

  async flush(): Promise<void> {
    if (this.buffer.length === 0 || this.running) return;
    this.running = true;
    const batch = this.buffer.splice(0, this.batchSize);
    try {
      await this.send(batch.map(complete));
    } catch (err) {
      console.error('Failed to save logs to SQLite:', err);
      this.buffer.unshift(...batch);
      if (this.buffer.length > MAX_BUFFERED_ENTRIES) this.buffer.splice(0, this.buffer.length - MAX_BUFFERED_ENTRIES);
    } finally {
      this.running = false;
    }
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
  }
}
