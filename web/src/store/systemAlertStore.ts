import { create } from 'zustand';

interface SystemAlertState {
  diskFull: boolean;
  setDiskFull: (active: boolean) => void;
}

export const useSystemAlertStore = create<SystemAlertState>((set) => ({
  diskFull: false,
  setDiskFull: (active) => set({ diskFull: active }),
}));
