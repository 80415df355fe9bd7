export const PHOTO_FORMATS = {
  extensions: ['jpg', 'jpeg'],
  mimeTypes: ['image/jpeg', 'image/jpg'],
} as const;

export const VIDEO_FORMATS = {
  extensions: ['mp4', 'mov'],
  mimeTypes: ['video/mp4', 'video/quicktime'],
} as const;

/** In the order of the file dialog's filters and the drop zone's accept list. */
export const ACCEPTED_EXTENSIONS: readonly string[] = [...PHOTO_FORMATS.extensions, ...VIDEO_FORMATS.extensions];
