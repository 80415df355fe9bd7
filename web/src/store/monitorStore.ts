import { create } from 'zustand';

export interface MonitoringProgressPayload {
  target_id: string;
  phase: string;
  message: string;
  folders_total?: number;
  folders_synced?: number;
  midias_synced?: number;
}

export interface SyncErrorPayload {
  target_id: string;
  message: string;
}

interface MonitorState {
  initialized: boolean;
  progress: Record<string, MonitoringProgressPayload>;
  errors: Record<string, string>;
}

export const useMonitorStore = create<MonitorState>(() => ({ initialized: false, progress: {}, errors: {} }));

export function handleMonitoringProgress(payload: MonitoringProgressPayload) {
  if (!payload || typeof payload.target_id !== 'string') return;
  useMonitorStore.setState((s) => ({ progress: { ...s.progress, [payload.target_id]: payload } }));
}

export function handleSyncError(payload: SyncErrorPayload) {
  if (!payload || typeof payload.target_id !== 'string') return;
  useMonitorStore.setState((s) => ({ errors: { ...s.errors, [payload.target_id]: payload.message } }));
}

export async function initializeMonitorStore(): Promise<void> {
  useMonitorStore.setState({ initialized: true });
}
