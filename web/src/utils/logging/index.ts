import { Logger } from './logger';
import { ConsoleTransport } from './transports/console-transport';
import { SQLiteTransport } from './transports/sqlite-transport';
import { LogLevel } from './types';

export * from './types';
export { Logger, parseCallerFrame } from './logger';
export { CorrelationManager } from './correlation';
export { ConsoleTransport } from './transports/console-transport';
export { SQLiteTransport } from './transports/sqlite-transport';

const production = import.meta.env.PROD;

export const logger = new Logger({ level: production ? LogLevel.INFO : LogLevel.DEBUG, correlationIdEnabled: true });
if (import.meta.env.MODE !== 'test') logger.addTransport(new ConsoleTransport(!production));
export const sqliteTransport = new SQLiteTransport(50, import.meta.env.MODE === 'test' ? 0 : 10_000);
// Tests build their own transports; the page's goes to the back end.
if (import.meta.env.MODE !== 'test') logger.addTransport(sqliteTransport);
