export const SystemLogLevel = { DEBUG: 0, INFO: 1, WARNING: 2, ERROR: 3 } as const;

export function getSystemLogLevelLabel(level: number): string {
  switch (level) {
    case 0:
      return 'DEBUG';
    case 1:
      return 'INFO';
    case 2:
      return 'WARNING';
    case 3:
      return 'ERROR';
    default:
      return 'UNKNOWN';
  }
}

export const isErrorLevel = (level: number) => level >= 3;
export const isWarningLevel = (level: number) => level === 2;

export interface SystemLogsQueryParams {
  page: number;
  per_page: number;
  level?: number;
  search?: string;
  context_service?: string;
  correlation_id?: string;
  start_date?: string;
  end_date?: string;
}

export interface SystemLogEntry {
  id: number;
  timestamp: string;
  level: number;
  message: string;
  context_service?: string | null;
  context_function?: string | null;
  context_file?: string | null;
  context_line?: number | null;
  correlation_id?: string | null;
  user_id?: string | null;
  error_name?: string | null;
  error_message?: string | null;
  error_stack?: string | null;
  metadata?: string | null;
}

export interface SystemLogsPaginatedResult {
  items: SystemLogEntry[];
  total: number;
  page: number;
  per_page: number;
  total_pages: number;
}
