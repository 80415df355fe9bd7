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

// Automatic folder: one root folder applied to any target in one step.
export interface AutoFolderSettings {
  enabled: boolean;
  folderPath: string;
  includeSubdirs: boolean;
}

export const DEFAULT_AUTO_FOLDER_SETTINGS: AutoFolderSettings = { enabled: false, folderPath: '', includeSubdirs: true };

export interface ValidationFlags {
  exists: boolean;
  is_directory: boolean;
  readable: boolean;
  writable: boolean;
}

export interface FolderValidationResult {
  valid: boolean;
  error?: string | null;
  flags: ValidationFlags;
}

export interface AutoFolderValidationState {
  isValid: boolean;
  isValidating: boolean;
  lastValidation: number | null;
  validationResult: FolderValidationResult | null;
}

export const DEFAULT_AUTO_FOLDER_VALIDATION: AutoFolderValidationState = {
  isValid: false,
  isValidating: false,
  lastValidation: null,
  validationResult: null,
};

export const AUTO_FOLDER_PREFERENCE_KEYS = {
  ENABLED: 'auto_folder_enabled',
  PATH: 'auto_folder_path',
  INCLUDE_SUBDIRS: 'auto_folder_include_subdirs',
} as const;

// Notification choices, kept in the web view's local storage.
export const NOTIFICATIONS_ENABLED_STORAGE_KEY = 'orvane_notifications';
export const NOTIFICATION_PREFERENCES_STORAGE_KEY = 'orvane_notification_preferences';

export interface NotificationPreferences {
  discovered: boolean;
  enqueued: boolean;
  uploading: boolean;
  completed: boolean;
  error: boolean;
  duplicate: boolean;
  invalid: boolean;
  sound: boolean;
  system: boolean;
}

export const DEFAULT_NOTIFICATION_PREFERENCES: NotificationPreferences = {
  discovered: true,
  enqueued: true,
  uploading: false,
  completed: true,
  error: true,
  duplicate: false,
  invalid: true,
  sound: false,
  system: true,
};
