import { create } from 'zustand';
import { persist, type PersistStorage } from 'zustand/middleware';

interface DevModeState {
  isActive: boolean;
  activatedAt: string | null;
  activate: () => void;
  deactivate: () => void;
}

export const DEV_MODE_STORAGE_KEY = 'orvane-dev-mode';

type Stored = Pick<DevModeState, 'isActive' | 'activatedAt'>;

// The key holds just the two fields, without the store library's envelope.
const storage: PersistStorage<Stored> = {
  getItem: (name) => {
    try {
      const raw = localStorage.getItem(name);
      if (!raw) return null;
      const parsed = JSON.parse(raw) as Partial<Stored>;
      return { state: { isActive: parsed.isActive === true, activatedAt: parsed.activatedAt ?? null }, version: 0 };
    } catch {
      return null;
    }
  },
  setItem: (name, value) => {
    try {
      localStorage.setItem(name, JSON.stringify({ isActive: value.state.isActive, activatedAt: value.state.activatedAt }));
    } catch {
      // kept in memory for this run
    }
  },
  removeItem: (name) => {
    try {
      localStorage.removeItem(name);
    } catch {
      // nothing stored
    }
  },
};

export const useDevModeStore = create<DevModeState>()(
  persist(
    (set) => ({
      isActive: false,
      activatedAt: null,
      activate: () => set({ isActive: true, activatedAt: new Date().toISOString() }),
      deactivate: () => set({ isActive: false, activatedAt: null }),
    }),
    {
      name: DEV_MODE_STORAGE_KEY,
      storage,
      partialize: (s) => ({ isActive: s.isActive, activatedAt: s.activatedAt }),
    },
  ),
);
