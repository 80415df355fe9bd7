import { create } from 'zustand';
import { invoke } from '@/lib/shell';
import type { TargetType } from '@/types/target.types';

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

export type TargetKey = string;
export type MonitorStatus = 'active' | 'paused' | 'stopped';

export interface TargetMonitorState {
  type: TargetType;
  id: string;
  title: string;
  status: MonitorStatus;
  config: { folder: string | null; includeSubdirs: boolean };
}

interface MonitoringStateRow {
  target_id: string;
  target_type: string;
  target_name: string;
  watch_path: string | null;
  watch_subdirs: boolean;
  status: string;
}

interface MonitorState {
  initialized: boolean;
  targets: Record<TargetKey, TargetMonitorState>;
  isStarting: Record<TargetKey, boolean>;
  progress: Record<string, MonitoringProgressPayload>;
  errors: Record<string, string>;
}

export const useMonitorStore = create<MonitorState>(() => ({ initialized: false, targets: {}, isStarting: {}, progress: {}, errors: {} }));

export function getTargetKey(target: { type: string; id: string; title?: string }): TargetKey {
  return `${target.type === 'evento' ? 'evento' : 'album'}:${target.id}`;
}

export function getTargetState(key: TargetKey): TargetMonitorState | undefined {
  return useMonitorStore.getState().targets[key];
}

function setTarget(key: TargetKey, patch: Partial<TargetMonitorState>) {
  useMonitorStore.setState((s) => {
    const current = s.targets[key];
    if (!current) return s;
    return { targets: { ...s.targets, [key]: { ...current, ...patch } } };
  });
}

export function handleMonitoringProgress(payload: MonitoringProgressPayload) {
  if (!payload || typeof payload.target_id !== 'string') return;
  useMonitorStore.setState((s) => ({ progress: { ...s.progress, [payload.target_id]: payload } }));
}

export function handleSyncError(payload: SyncErrorPayload) {
  if (!payload || typeof payload.target_id !== 'string') return;
  useMonitorStore.setState((s) => ({ errors: { ...s.errors, [payload.target_id]: payload.message } }));
}

export async function initializeMonitorStore(): Promise<void> {
  const rows = await invoke<MonitoringStateRow[]>('get_monitorings_states');
  const targets: Record<TargetKey, TargetMonitorState> = {};
  for (const r of rows ?? []) {
    const type: TargetType = r.target_type === 'evento' ? 'evento' : 'album';
    const status: MonitorStatus = r.status === 'active' || r.status === 'paused' ? r.status : 'stopped';
    targets[getTargetKey({ type, id: r.target_id })] = {
      type,
      id: r.target_id,
      title: r.target_name,
      status,
      config: { folder: r.watch_path, includeSubdirs: r.watch_subdirs },
    };
  }
  useMonitorStore.setState({ initialized: true, targets });
}

async function withStarting(key: TargetKey, fn: () => Promise<void>) {
  useMonitorStore.setState((s) => ({ isStarting: { ...s.isStarting, [key]: true } }));
  try {
    await fn();
  } finally {
    useMonitorStore.setState((s) => {
      const next = { ...s.isStarting };
      delete next[key];
      return { isStarting: next };
    });
  }
}

export async function startMonitoring(key: TargetKey): Promise<void> {
  const t = getTargetState(key);
  if (!t?.config.folder) return;
  await withStarting(key, async () => {
    await invoke('start_monitor', {
      targetId: t.id,
      targetType: t.type,
      targetName: t.title,
      folderPath: t.config.folder,
      includeSubdirs: t.config.includeSubdirs,
    });
    await invoke('update_monitor_status', { id: key, status: 'active', lastError: null });
    setTarget(key, { status: 'active' });
  });
}

export const resumeMonitoring = startMonitoring;

async function halt(key: TargetKey, status: MonitorStatus) {
  const t = getTargetState(key);
  if (!t) return;
  await invoke('stop_monitor', { targetId: t.id });
  await invoke('update_monitor_status', { id: key, status, lastError: null });
  setTarget(key, { status });
}

export const pauseMonitoring = (key: TargetKey) => halt(key, 'paused');
export const stopMonitoring = (key: TargetKey) => halt(key, 'stopped');

// Automatic folder settings: read from the preferences by the settings page's owner.
export interface AutoFolderSettings {
  enabled: boolean;
  folderPath: string | null;
}

export const useAutoFolderStore = create<AutoFolderSettings & { applyToTarget: (t: { type: TargetType; id: string; title: string }) => Promise<void> }>(
  () => ({
    enabled: false,
    folderPath: null,
    applyToTarget: async () => undefined,
  }),
);
