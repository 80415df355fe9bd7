import { sanitizeObject } from '../sanitize';
import { LogLevel, LogLevelNames, type LogEntry, type Transport } from '../types';

const COLORS: Record<LogLevel, string> = {
  [LogLevel.DEBUG]: '#888',
  [LogLevel.INFO]: '#4488ff',
  [LogLevel.WARN]: '#ffaa00',
  [LogLevel.ERROR]: '#ff4444',
};

function pad(n: number, width = 2) {
  return String(n).padStart(width, '0');
}

function clock(timestamp: string): string {
  const d = new Date(timestamp);
  if (Number.isNaN(d.getTime())) return '--:--:--.---';
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

export class ConsoleTransport implements Transport {
  constructor(private readonly pretty: boolean) {}

  async log(entry: LogEntry): Promise<void> {
    if (!this.pretty) {
      const line = JSON.stringify({ ...entry, metadata: entry.metadata ? sanitizeObject(entry.metadata) : undefined });
      if (entry.level === LogLevel.ERROR) console.error(line);
      else if (entry.level === LogLevel.WARN) console.warn(line);
      else console.log(line);
      return;
    }
    const place = entry.context?.file ? `${entry.context.file}:${entry.context.line ?? 0}` : '';
    const id = entry.correlationId ? `[${entry.correlationId}]` : '';
    const name = LogLevelNames[entry.level].padEnd(5);
    console.log(
      `%c${clock(entry.timestamp)} ${name}%c ${id} ${place} ${entry.message}`,
      `color: ${COLORS[entry.level]}; font-weight: bold`,
      '',
    );
    if (entry.metadata && Object.keys(entry.metadata).length > 0) console.log('metadata:', entry.metadata);
    if (entry.error) console.error('error:', entry.error.stack || entry.error.message || 'Unknown error');
  }
}
