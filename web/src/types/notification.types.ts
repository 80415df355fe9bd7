import i18n from '@/i18n';

export enum NotificationType {
  Discovered = 'discovered',
  Enqueued = 'enqueued',
  Uploading = 'uploading',
  Completed = 'completed',
  Error = 'error',
  Duplicate = 'duplicate',
  Invalid = 'invalid',
}

export interface NotificationFile {
  name: string;
  size: number;
  path: string;
}

/** The batch as the back end wrote it; titles and messages are Portuguese. */
export interface NotificationData {
  title: string;
  message: string;
  count: number;
  files?: NotificationFile[];
  preview?: string[];
  target_name: string;
  error_details?: string;
}

export interface Notification {
  id: string;
  type: NotificationType | string;
  data: NotificationData;
  target_id: string | null;
  read_at: string | null;
  created_at: string;
}

/** A row as the notification commands answer it, `data` still JSON text. */
export interface BackendNotification {
  id: string;
  type: string;
  data: string;
  target_id: string | null;
  upload_id?: string | null;
  notifiable_type?: string | null;
  notifiable_id?: string | null;
  read_at: string | null;
  created_at: string;
}

export interface MonitoringFileDetails {
  file_id: number;
  file_path: string;
  file_name: string;
  target_id: string;
  target_name: string;
  status: string;
  file_extension: string | null;
  file_size: number;
  created_at: string;
}

export interface FileChecksumInfo {
  file_id: number;
  file_name: string;
  checksum: string | null;
  file_size: number;
  discovered_at: string;
  full_path: string;
}

export interface DuplicateLocation {
  target_id: string;
  target_name: string | null;
  target_type: string | null;
  location: 'server' | 'local_queue' | 'local_folder' | string;
  file_path: string | null;
  uploaded_at: string | null;
}

export function parseBackendNotification(row: BackendNotification): Notification {
  let data: NotificationData;
  try {
    data = JSON.parse(row.data) as NotificationData;
    if (!data || typeof data !== 'object') throw new Error('data is not an object');
  } catch (err) {
    console.error('Erro ao ler dados da notificação:', row.id, err);
    data = { title: i18n.t('Erro ao carregar notificação'), message: i18n.t('Dados corrompidos'), count: 0, files: [], preview: [], target_name: '' };
  }
  return { id: row.id, type: row.type, data, target_id: row.target_id, read_at: row.read_at, created_at: row.created_at };
}
