import { invoke } from '@/lib/shell';
import type { VersionInfo } from '@/store/versionStore';

export const SAFE_VERSION_INFO: VersionInfo = {
  min_version: '1.0.0',
  recommended_version: '1.0.0',
  latest_version: '1.0.0',
  update_required: false,
  update_available: false,
  force_update: false,
  store_url: null,
  release_notes: null,
  feature_flags: {},
};

export const uploaderUserService = {
  async reportStartup(): Promise<VersionInfo> {
    try {
      return await invoke<VersionInfo>('report_info_to_api');
    } catch (err) {
      console.error('[UploaderUser] Failed to report startup:', err);
      return { ...SAFE_VERSION_INFO, feature_flags: {} };
    }
  },
};
