import { CorrelationManager } from './correlation';
import { normalizeMetadata, sanitizeObject } from './sanitize';
import { LogLevel, type LogContext, type LogEntry, type LoggerConfig, type Transport } from './types';

const SERVICE = 'orvane-uploader';


const FRAME_FORMS: RegExp[] = [
  /at\s+(\S+)\s+\((.*):(\d+):(\d+)\)/,
  /^\s*([^@\s]*)@(.*):(\d+):(\d+)$/,
];
const BARE_FRAME = /at\s+(.*):(\d+):(\d+)$/;

// `skip` frames belong to the logger itself (the recording step and the public method), so the
// next one is the caller; counting frames survives minified builds where names do not.
export function parseCallerFrame(stack: string | undefined, skip = 2): LogContext | undefined {
  if (!stack) return undefined;
  const lines = stack.split('\n').filter((l) => /:\d+:\d+\)?\s*$/.test(l));
  const frame = lines[skip];
  if (!frame) return { service: SERVICE, function: 'unknown', file: 'unknown', line: 0 };
  const shortFile = (file: string) => {
    const clean = file.split('?')[0];
    return clean.slice(clean.lastIndexOf('/') + 1);
  };
  for (const re of FRAME_FORMS) {
    const m = frame.match(re);
    if (m) return { service: SERVICE, function: m[1] || 'anonymous', file: shortFile(m[2]), line: Number(m[3]) };
  }
  const bare = frame.match(BARE_FRAME);
  if (bare) return { service: SERVICE, function: 'anonymous', file: shortFile(bare[1]), line: Number(bare[2]) };
  return { service: SERVICE, function: 'unknown', file: 'unknown', line: 0 };
}

export class Logger {
  private readonly transports: Transport[] = [];

  constructor(private readonly config: LoggerConfig) {}

  addTransport(transport: Transport) {
    this.transports.push(transport);
  }

  debug(message: string, metadata?: unknown) {
    this.record(LogLevel.DEBUG, message, metadata);
  }

  info(message: string, metadata?: unknown) {
    this.record(LogLevel.INFO, message, metadata);
  }

  warn(message: string, metadata?: unknown) {
    this.record(LogLevel.WARN, message, metadata);
  }

  error(message: string, errorOrMetadata?: unknown, metadata?: unknown) {
    if (errorOrMetadata instanceof Error) this.record(LogLevel.ERROR, message, metadata, errorOrMetadata);
    else this.record(LogLevel.ERROR, message, errorOrMetadata);
  }

  private record(level: LogLevel, message: string, metadata?: unknown, error?: Error) {
    if (level !== LogLevel.ERROR && level < this.config.level) return;
    try {
      const entry: LogEntry = { timestamp: new Date().toISOString(), level, message };
      try {
        const normalized = normalizeMetadata(metadata);
        if (normalized) {
          const clean = sanitizeObject(normalized);
          if (Object.keys(clean).length > 0) entry.metadata = clean;
        }
      } catch {
        // metadata that cannot be read is left out
      }
      if (this.config.correlationIdEnabled) {
        const id = CorrelationManager.get();
        if (id) entry.correlationId = id;
      }
      if (error) entry.error = { name: error.name, message: error.message, stack: error.stack };
      try {
        const context = parseCallerFrame(new Error().stack);
        if (context) entry.context = context;
      } catch {
        // no caller context
      }
      for (const transport of this.transports) {
        transport.log(entry).catch((err) => console.error('Transport failed:', err));
      }
    } catch {
      // logging never throws into its caller
    }
  }
}
