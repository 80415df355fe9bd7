import { PHOTO_FORMATS, VIDEO_FORMATS } from '@/config/validation.config';
import { formatFileSizeImpl } from '@/validation/rules';

export { PHOTO_FORMATS, VIDEO_FORMATS, ACCEPTED_EXTENSIONS } from '@/config/validation.config';

export function isValidPhotoExtension(ext: string): boolean {
  return (PHOTO_FORMATS.extensions as readonly string[]).includes(ext.toLowerCase());
}

export function isValidVideoExtension(ext: string): boolean {
  return (VIDEO_FORMATS.extensions as readonly string[]).includes(ext.toLowerCase());
}

export function isValidPhotoMimeType(mime: string): boolean {
  return (PHOTO_FORMATS.mimeTypes as readonly string[]).includes(mime);
}

export function isValidVideoMimeType(mime: string): boolean {
  return (VIDEO_FORMATS.mimeTypes as readonly string[]).includes(mime);
}

/** Text after the last "." lower-cased; the whole text when there is none. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return (dot < 0 ? name : name.slice(dot + 1)).toLowerCase();
}

/** Drop zone and picked files: MIME type or extension. */
export function isAcceptedEntry(name: string, mimeType: string): boolean {
  if (isValidPhotoMimeType(mimeType) || isValidVideoMimeType(mimeType)) return true;
  const ext = extensionOf(name);
  return isValidPhotoExtension(ext) || isValidVideoExtension(ext);
}

/** Paths dropped onto the window: the extension of the whole path decides. */
export function isAcceptedPath(path: string): boolean {
  const ext = extensionOf(path);
  return isValidPhotoExtension(ext) || isValidVideoExtension(ext);
}

export function formatFileSize(bytes: number): string {
  return formatFileSizeImpl(bytes);
}
