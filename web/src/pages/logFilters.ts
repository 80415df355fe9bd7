import { localDateToUtcEnd, localDateToUtcStart } from '@/utils/date.utils';

export interface LogFilterInputs {
  search: string;
  level: string;
  eventType: string;
  dateFrom: string;
  dateTo: string;
}

/** Filters of the business log: empty inputs are left out, days become the UTC bounds of the local day. */
export function businessLogFilters(f: LogFilterInputs): Record<string, unknown> {
  return {
    search: f.search || undefined,
    level: f.level || undefined,
    event_type: f.eventType || undefined,
    date_from: f.dateFrom ? localDateToUtcStart(f.dateFrom) : undefined,
    date_to: f.dateTo ? localDateToUtcEnd(f.dateTo) : undefined,
  };
}

export interface SystemLogFilterInputs {
  search: string;
  level: string;
  service: string;
  correlationId: string;
  dateFrom: string;
  dateTo: string;
}

export function systemLogFilters(f: SystemLogFilterInputs): Record<string, unknown> {
  return {
    search: f.search || undefined,
    level: f.level === '' ? undefined : Number.parseInt(f.level, 10),
    context_service: f.service || undefined,
    correlation_id: f.correlationId || undefined,
    start_date: f.dateFrom ? localDateToUtcStart(f.dateFrom) : undefined,
    end_date: f.dateTo ? localDateToUtcEnd(f.dateTo) : undefined,
  };
}

export function countActive(params: Record<string, unknown>, keys: string[]): number {
  return keys.filter((k) => params[k] !== undefined && params[k] !== null && params[k] !== '').length;
}
