import { create } from 'zustand';

export interface VersionInfo {
  min_version: string;
  recommended_version: string;
  latest_version: string;
  update_required: boolean;
  update_available: boolean;
  force_update: boolean;
  store_url: string | null;
  release_notes: string | null;
  feature_flags: Record<string, unknown>;
}

interface VersionState {
  versionInfo: VersionInfo | null;
  dismissedUpdateBanner: boolean;
  setVersionInfo: (info: VersionInfo) => void;
  dismissUpdateBanner: () => void;
}

export const useVersionStore = create<VersionState>((set) => ({
  versionInfo: null,
  dismissedUpdateBanner: false,
  setVersionInfo: (info) => set({ versionInfo: info }),
  dismissUpdateBanner: () => set({ dismissedUpdateBanner: true }),
}));
