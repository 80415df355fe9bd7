// The business log as the back end lists it (query_logs_paginated).

export interface LogsQueryParams {
  page: number;
  per_page: number;
  level?: string;
  event_type?: string;
  target_id?: string;
  search?: string;
  order_by?: 'created_at' | 'event_type' | 'level';
  order_dir?: 'ASC' | 'DESC';
  date_from?: string;
  date_to?: string;
}

export interface LogListItem {
  id: string;
  event_type: string;
  level: string;
  message: string;
  details: string | null;
  target_id: string | null;
  target_name: string | null;
  file_id: number | null;
  file_path: string | null;
  file_name: string | null;
  upload_id: string | null;
  monitoring_id: number | null;
  notification_id: string | null;
  created_at: string;
}

export interface LogsPaginatedResult {
  items: LogListItem[];
  total: number;
  page: number;
  per_page: number;
  total_pages: number;
}
