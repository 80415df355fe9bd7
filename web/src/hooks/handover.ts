// Hand-over of files from the command line or a deep link to the page that picks their album.

export const PENDING_CLI_FILES_KEY = 'orvane_pending_cli_files';
export const PENDING_FILES_KEY = 'orvane_pending_files';
export const DEEP_LINK_TEST_KEY = 'orvane_deep_link_test';
export const SELECT_ALBUM_PATH = '/select-album';
const STARTUP_LIST_TAKEN_KEY = 'orvane_cli_args_taken';

export const VALID_ROUTES = ['/upload', '/monitor', '/settings', '/queue', '/logs', '/albums', '/eventos', '/dashboard'];

export function isValidHandoverRoute(path: string): boolean {
  return VALID_ROUTES.some((r) => path.startsWith(r));
}

export function isRestoreRoute(path: string): boolean {
  return isValidHandoverRoute(path) || path.startsWith(SELECT_ALBUM_PATH);
}

export interface DeepLinkPayload {
  files: string[];
  album_id?: string;
  folder_id?: string;
  recursive: boolean;
}

export interface SelectAlbumState {
  files: string[];
  folderId?: number | null;
  recursive?: boolean;
  source?: 'cli' | 'deep-link';
  albumId?: string;
}

/** The back end answers the album as `target_id`; `album_id` is read as a fallback. */
export function payloadFromDeepLinkAnswer(answer: unknown): DeepLinkPayload | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  const files = Array.isArray(a.files) ? a.files.filter((f): f is string => typeof f === 'string') : [];
  const album = typeof a.target_id === 'string' && a.target_id ? a.target_id : typeof a.album_id === 'string' && a.album_id ? a.album_id : undefined;
  const folder = typeof a.folder_id === 'string' && a.folder_id ? a.folder_id : undefined;
  const payload: DeepLinkPayload = { files, recursive: a.recursive === true };
  if (album) payload.album_id = album;
  if (folder) payload.folder_id = folder;
  return payload;
}

/** The paths a deep link names, read as the back end reads them: the last `files` pair, split at commas, trimmed. */
export function linkFiles(url: string): string[] {
  const q = url.indexOf('?');
  if (q < 0) return [];
  const end = url.indexOf('#', q);
  const query = url.slice(q + 1, end < 0 ? undefined : end);
  const lists = new URLSearchParams(query).getAll('files');
  const last = lists.length > 0 ? lists[lists.length - 1] : '';
  return last
    .split(',')
    .map((f) => f.trim())
    .filter((f) => f !== '');
}

export function storeJson(key: string, value: unknown) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // the hand-over is lost only with a broken storage
  }
}

export function folderIdNumber(value: string | undefined): number | null {
  if (value === undefined) return null;
  const n = parseInt(value, 10);
  return Number.isFinite(n) ? n : null;
}

let startupListTaken = false;

/**
 * `get_cli_args` answers the same list for the whole run and is asked again on every sign-in and
 * readiness change; the list is handed over once, by whichever hook acts on it first, so files the
 * user already queued are never offered (or queued) again. The mark outlives a reload of the page.
 */
export function claimStartupList(): boolean {
  if (startupListTaken) return false;
  try {
    if (sessionStorage.getItem(STARTUP_LIST_TAKEN_KEY)) {
      startupListTaken = true;
      return false;
    }
    sessionStorage.setItem(STARTUP_LIST_TAKEN_KEY, '1');
  } catch {
    // without a session storage the mark lives as long as the page
  }
  startupListTaken = true;
  return true;
}

/** For tests: a fresh run. */
export function resetStartupListClaim() {
  startupListTaken = false;
  try {
    sessionStorage.removeItem(STARTUP_LIST_TAKEN_KEY);
  } catch {
    // nothing to reset
  }
}
