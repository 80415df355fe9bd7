export interface UploaderUploadSettings {
  replaceSameNameOnUpload: boolean;
  verifyLocalDuplicatesByChecksum: boolean;
}

export const UPLOADER_UPLOAD_PREFERENCE_KEYS = {
  replaceSameNameOnUpload: 'upload_replace_same_name',
  verifyLocalDuplicatesByChecksum: 'upload_local_checksum_dedupe',
} as const;

export const DEFAULT_UPLOADER_UPLOAD_SETTINGS: UploaderUploadSettings = {
  replaceSameNameOnUpload: false,
  verifyLocalDuplicatesByChecksum: false,
};
