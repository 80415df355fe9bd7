import i18n from '@/i18n';
import { toast } from 'sonner';
import { isAcceptedEntry } from '@/utils/validation-helpers';

/** A picked or dropped file as the page carries it: a name, a type and, when known, its path. */
export interface FileEntry {
  name: string;
  type: string;
  __filePath?: string;
}

export const FILE_VALIDATION_ERROR_EVENT = 'file-validation-error';

export function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? 'arquivo';
}

export function entryFromPath(path: string): FileEntry {
  return { name: baseName(path), type: 'application/octet-stream', __filePath: path };
}

/** Keeps the accepted entries; names the refused ones in a toast and a page event. */
export function checkEntries(entries: FileEntry[]): FileEntry[] {
  const valid: FileEntry[] = [];
  const names: string[] = [];
  for (const e of entries) {
    if (isAcceptedEntry(e.name, e.type)) valid.push(e);
    else names.push(e.name);
  }
  if (names.length > 0) {
    const files = names.join(', ');
    toast.error(i18n.t('{{count}} arquivo(s) com formato não suportado: {{files}}', { count: names.length, files }), {
      description: i18n.t('Use: JPEG/JPG (fotos) ou MP4/MOV (vídeos)'),
      duration: 5000,
    });
    window.dispatchEvent(new CustomEvent(FILE_VALIDATION_ERROR_EVENT, { detail: { message: `Formato não suportado: ${files}`, files: names } }));
  }
  return valid;
}
