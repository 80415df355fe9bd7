import { create } from 'zustand';
import { toast } from 'sonner';
import i18n from '@/i18n';
import { invoke } from '@/lib/shell';
import type { TargetType } from '@/types/target.types';
import { getErrorMessage } from '@/utils/errorMessage';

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
export type MonitorStartupPhase = 'idle' | 'starting' | 'syncing' | 'scanning' | 'watching' | 'complete' | 'error';

export interface MonitorSyncProgress {
  foldersTotal: number;
  foldersSynced: number;
  midiasSynced: number;
}

export interface MonitorEvent {
  id: string;
  timestamp: Date;
  type: 'info' | 'success' | 'warning' | 'error';
  message: string;
  details?: string;
}

export interface TargetMonitorState {
  type: TargetType;
  id: string;
  title: string;
  status: MonitorStatus;
  config: { folder: string | null; includeSubdirs: boolean };
  phase: MonitorStartupPhase;
  phaseMessage: string | null;
  syncProgress: MonitorSyncProgress | null;
  scanKey: string | null;
  operationId: string | null;
  events: MonitorEvent[];
}

interface MonitoringStateRow {
  target_id: string;
  target_type: string;
  target_name: string;
  watch_path: string | null;
  watch_subdirs: boolean;
  status: string;
}

/** What the back end's `get_monitor_stats` answers for one target. */
export interface MonitorStats {
  files_discovered: number;
  bytes_discovered: number;
  files_enqueued: number;
  bytes_enqueued: number;
  files_sending: number;
  bytes_sending: number;
  files_uploaded: number;
  bytes_uploaded: number;
  files_failed: number;
  bytes_failed: number;
  files_preparing: number;
  bytes_preparing: number;
  files_ignored: number;
  bytes_ignored: number;
}

interface MonitorState {
  initialized: boolean;
  targets: Record<TargetKey, TargetMonitorState>;
  isStarting: Record<TargetKey, boolean>;
}

export const MAX_EVENTS = 100;
const RESTORING = 'Restaurando monitoramento...';

export const useMonitorStore = create<MonitorState>(() => ({ initialized: false, targets: {}, isStarting: {} }));

const tr = (key: string, vars?: Record<string, unknown>) => i18n.t(key, vars);

export function getTargetKey(target: { type: string; id: string; title?: string }): TargetKey {
  return `${target.type === 'evento' ? 'evento' : 'album'}:${target.id}`;
}

export function getTargetState(key: TargetKey): TargetMonitorState | undefined {
  return useMonitorStore.getState().targets[key];
}

export const phaseFromStatus = (status: MonitorStatus): MonitorStartupPhase => (status === 'active' ? 'watching' : 'idle');

function setTarget(key: TargetKey, patch: Partial<TargetMonitorState> | ((s: TargetMonitorState) => Partial<TargetMonitorState>)) {
  useMonitorStore.setState((s) => {
    const current = s.targets[key];
    if (!current) return s;
    const next = typeof patch === 'function' ? patch(current) : patch;
    return { targets: { ...s.targets, [key]: { ...current, ...next } } };
  });
}

export function addEvent(key: TargetKey, type: MonitorEvent['type'], message: string, details?: string) {
  const event: MonitorEvent = { id: crypto.randomUUID(), timestamp: new Date(), type, message, details };
  setTarget(key, (s) => ({ events: [event, ...s.events].slice(0, MAX_EVENTS) }));
}

function keyOfTargetId(targetId: string): TargetKey | undefined {
  const targets = useMonitorStore.getState().targets;
  return Object.keys(targets).find((k) => targets[k].id === targetId);
}

const KNOWN_PHASES: MonitorStartupPhase[] = ['syncing', 'scanning', 'watching', 'complete'];

export function handleMonitoringProgress(payload: MonitoringProgressPayload) {
  if (!payload || typeof payload.target_id !== 'string') return;
  const key = keyOfTargetId(payload.target_id);
  if (!key) return;
  const phase: MonitorStartupPhase = KNOWN_PHASES.includes(payload.phase as MonitorStartupPhase)
    ? (payload.phase as MonitorStartupPhase)
    : 'starting';
  setTarget(key, (s) => {
    let syncProgress: MonitorSyncProgress | null = null;
    if (phase === 'syncing') {
      const has = payload.folders_total != null || payload.folders_synced != null || payload.midias_synced != null;
      const prev = s.syncProgress;
      syncProgress = has
        ? {
            foldersTotal: payload.folders_total ?? prev?.foldersTotal ?? 0,
            foldersSynced: payload.folders_synced ?? prev?.foldersSynced ?? 0,
            midiasSynced: payload.midias_synced ?? prev?.midiasSynced ?? 0,
          }
        : prev;
    }
    return {
      phase,
      syncProgress,
      status: phase === 'watching' || phase === 'complete' ? 'active' : s.status,
      phaseMessage: payload.message ? payload.message : s.phaseMessage,
    };
  });
}

export function handleSyncError(payload: SyncErrorPayload) {
  if (!payload || typeof payload !== 'object' || typeof payload.target_id !== 'string') {
    console.warn('[Monitor] sync-error sem target_id ignorado:', payload);
    return;
  }
  const key = keyOfTargetId(payload.target_id);
  if (!key || !useMonitorStore.getState().isStarting[key]) return;
  const text = getErrorMessage(payload.message, 'Erro durante sincronização do monitoramento');
  setTarget(key, { phase: 'error', phaseMessage: text, syncProgress: null });
  addEvent(key, 'error', tr('Erro ao iniciar monitoramento'), text);
}

function stateFromRow(r: MonitoringStateRow): TargetMonitorState {
  const type: TargetType = r.target_type === 'evento' ? 'evento' : 'album';
  const status: MonitorStatus = r.status === 'active' || r.status === 'paused' ? r.status : 'stopped';
  return {
    type,
    id: r.target_id,
    title: r.target_name,
    status,
    config: { folder: r.watch_path, includeSubdirs: r.watch_subdirs },
    phase: status === 'active' ? 'watching' : 'idle',
    phaseMessage: status === 'active' ? RESTORING : null,
    syncProgress: null,
    scanKey: null,
    operationId: null,
    events: [],
  };
}

let initPromise: Promise<void> | null = null;

export function initializeMonitorStore(): Promise<void> {
  if (useMonitorStore.getState().initialized) return Promise.resolve();
  if (initPromise) return initPromise;
  initPromise = (async () => {
    try {
      const rows = await invoke<MonitoringStateRow[]>('get_monitorings_states');
      const targets: Record<TargetKey, TargetMonitorState> = {};
      for (const r of rows ?? []) {
        const state = stateFromRow(r);
        targets[getTargetKey(state)] = state;
      }
      useMonitorStore.setState({ targets });
      // Monitorings that were running before the restart come back on their own.
      for (const [key, s] of Object.entries(targets)) {
        if (s.status === 'active' && s.config.folder) void startMonitoring(key, { silent: true, verifyInServer: false });
      }
      useMonitorStore.setState({ initialized: true });
    } catch (err) {
      const text = String(getErrorMessage(err, ''));
      if (!text.includes('não inicializado')) console.error('[Monitor] Erro ao inicializar monitoramentos:', err);
      throw err;
    } finally {
      initPromise = null;
    }
  })();
  return initPromise;
}

export function resetMonitorStoreInitialization() {
  initPromise = null;
  useMonitorStore.setState({ initialized: false });
}

export interface StartOptions {
  silent?: boolean;
  verifyInServer?: boolean;
}

function stillCurrent(key: TargetKey, operationId: string, folder: string): boolean {
  const s = getTargetState(key);
  return !!s && s.operationId === operationId && s.config.folder === folder;
}

export async function startMonitoring(key: TargetKey, options: StartOptions = {}): Promise<boolean> {
  const silent = options.silent ?? false;
  const verifyInServer = options.verifyInServer ?? true;
  // A second click while a start runs is ignored.
  if (useMonitorStore.getState().isStarting[key]) return false;
  const t = getTargetState(key);
  if (!t?.config.folder) {
    if (!silent) toast.error(tr('Configure a pasta antes de iniciar'));
    return false;
  }
  const folder = t.config.folder;
  const operationId = crypto.randomUUID();
  const startText = tr('Iniciando monitoramento: {{folder}}', { folder });
  useMonitorStore.setState((s) => ({ isStarting: { ...s.isStarting, [key]: true } }));
  setTarget(key, { phase: 'starting', phaseMessage: startText, syncProgress: null, operationId });
  addEvent(key, 'info', startText);
  const dropStale = () =>
    setTarget(key, (s) => (s.operationId === operationId ? { phase: phaseFromStatus(s.status), phaseMessage: null, operationId: null } : {}));
  try {
    let watcherId: string;
    try {
      watcherId = await invoke<string>('start_monitor', {
        targetId: t.id,
        targetType: t.type,
        targetName: t.title || tr('Álbum Novo'),
        folderPath: folder,
        includeSubdirs: t.config.includeSubdirs ?? false,
        verifyInServer,
      });
      if (!stillCurrent(key, operationId, folder)) {
        await invoke('stop_monitor', { targetId: watcherId }).catch((e) => console.error('[Monitor] stop_monitor falhou:', e));
        dropStale();
        return false;
      }
      try {
        await invoke('update_monitor_status', { id: key, status: 'active', lastError: null });
      } catch (err) {
        await invoke('stop_monitor', { targetId: watcherId }).catch((e) => console.error('[Monitor] stop_monitor falhou:', e));
        throw new Error(tr('Erro ao persistir status no banco: {{detail}}', { detail: getErrorMessage(err, 'Erro desconhecido') }));
      }
    } catch (err) {
      const text = String(getErrorMessage(err, 'Erro ao iniciar monitoramento'));
      const s = getTargetState(key);
      if (!s || s.operationId !== operationId) return false;
      addEvent(key, 'error', tr('Erro ao iniciar monitoramento'), text);
      if (!silent) toast.error(tr('Erro ao iniciar monitoramento: {{error}}', { error: text }));
      await invoke('update_monitor_status', { id: key, status: 'stopped', lastError: text }).catch((e) =>
        console.error('[Monitor] update_monitor_status falhou:', e),
      );
      setTarget(key, { status: 'stopped', scanKey: null, phase: 'error', phaseMessage: text, syncProgress: null, operationId: null });
      return false;
    }
    if (!stillCurrent(key, operationId, folder)) {
      await invoke('stop_monitor', { targetId: watcherId }).catch((e) => console.error('[Monitor] stop_monitor falhou:', e));
      dropStale();
      return false;
    }
    setTarget(key, {
      status: 'active',
      scanKey: watcherId,
      phase: 'complete',
      phaseMessage: tr('Monitoramento ativo'),
      syncProgress: null,
      operationId: null,
    });
    if (!silent) toast.success(tr('Monitoramento iniciado: {{target}}', { target: t.title || tr('Álbum Novo') }));
    return true;
  } finally {
    const s = getTargetState(key);
    if (!s?.operationId || s.operationId === operationId) {
      useMonitorStore.setState((st) => {
        const next = { ...st.isStarting };
        delete next[key];
        return { isStarting: next };
      });
    }
  }
}

function newState(target: { type: TargetType; id: string; title: string }): TargetMonitorState {
  return {
    type: target.type,
    id: target.id,
    title: target.title,
    status: 'stopped',
    config: { folder: null, includeSubdirs: true },
    phase: 'idle',
    phaseMessage: null,
    syncProgress: null,
    scanKey: null,
    operationId: null,
    events: [],
  };
}

/** Ensures the target has a state, taking the back end's record when it holds one. */
export async function addTarget(target: { type: TargetType; id: string; title: string }): Promise<void> {
  const key = getTargetKey(target);
  if (getTargetState(key)) return;
  let state = newState(target);
  try {
    const rows = await invoke<MonitoringStateRow[]>('get_monitorings_states');
    const row = (rows ?? []).find((r) => r.target_id === target.id && r.target_type === target.type);
    if (row) {
      const fromRow = stateFromRow(row);
      state = { ...fromRow, title: target.title || fromRow.title, phase: phaseFromStatus(fromRow.status), phaseMessage: null };
      if (fromRow.status === 'active' && fromRow.config.folder) state = { ...state, phase: 'starting', phaseMessage: RESTORING };
    }
  } catch (err) {
    console.error('[Monitor] Erro ao ler monitoramentos:', err);
  }
  if (getTargetState(key)) return;
  useMonitorStore.setState((s) => ({ targets: { ...s.targets, [key]: state } }));
  if (!state.config.folder) toast.info(tr('Configure uma pasta de monitoramento para {{target}}', { target: target.title || tr('Álbum Novo') }));
  else if (state.status === 'active') void startMonitoring(key, { silent: true, verifyInServer: false });
}

/** Records the folder of a target; a running monitoring restarts on the new folder. */
export async function setFolder(folder: string, includeSubdirs: boolean, key: TargetKey): Promise<void> {
  const t = getTargetState(key);
  if (!t) return;
  if (useMonitorStore.getState().isStarting[key]) {
    toast.info(tr('Aguarde o início do monitoramento terminar antes de alterar a pasta'));
    return;
  }
  const folderChanged = !!t.config.folder && t.config.folder !== folder;
  const flagChanged = (t.config.folder ? t.config.includeSubdirs : false) !== includeSubdirs;
  if (flagChanged) {
    try {
      await invoke('update_monitoring_config', { targetId: t.id, watchPath: folder || t.config.folder || null, watchSubdirs: includeSubdirs });
    } catch {
      toast.error(tr('Erro ao salvar configuração de subpastas'));
      return;
    }
  }
  const restart = t.status === 'active' && (folderChanged || flagChanged);
  if (restart) {
    if (folderChanged) toast.info(tr('Pasta alterada. Reiniciando monitoramento...'));
    await stopMonitoring(key);
  }
  setTarget(key, { config: { folder, includeSubdirs } });
  if (restart) await startMonitoring(key);
}

/**
 * Uploads of the target still waiting or in flight, counted by the back end over the whole
 * queue (a listing would stop at its first page).
 */
export async function countPendingUploads(targetId: string): Promise<number> {
  try {
    const stats = await invoke<MonitorStats>('get_monitor_stats', { targetId });
    return (stats?.files_enqueued ?? 0) + (stats?.files_preparing ?? 0) + (stats?.files_sending ?? 0);
  } catch (err) {
    console.error('[Monitor] Erro ao contar pendentes:', err);
    return 0;
  }
}

async function stopWatcher(t: TargetMonitorState) {
  if (!t.scanKey) return;
  await invoke('stop_monitor', { targetId: t.scanKey }).catch((e) => console.error('[Monitor] stop_monitor falhou:', e));
}

export async function stopMonitoring(key: TargetKey): Promise<void> {
  const t = getTargetState(key);
  if (!t) return;
  // Counted before the watcher stops: a stopped monitoring answers zeros.
  const count = await countPendingUploads(t.id);
  await stopWatcher(t);
  if (count > 0) {
    toast.warning(tr('Monitoramento parado. {{count}} arquivo(s) pendente(s) permanecerá(ão) na fila.', { count }), {
      description: tr('Use a aba "Fila" para gerenciar os arquivos pendentes.'),
      duration: 6000,
    });
    addEvent(key, 'warning', tr('Monitoramento parado com {{count}} arquivo(s) pendente(s)', { count }), tr('Use a aba Fila para limpar ou retomar uploads'));
  } else {
    addEvent(key, 'info', tr('Monitoramento parado'));
    toast.info(tr('Monitoramento parado: {{target}}', { target: t.title }));
  }
  await invoke('update_monitor_status', { id: key, status: 'stopped', lastError: null }).catch((e) =>
    console.error('[Monitor] update_monitor_status falhou:', e),
  );
  setTarget(key, { status: 'stopped', scanKey: null, phase: 'idle', phaseMessage: null, syncProgress: null, operationId: null });
}

export async function pauseMonitoring(key: TargetKey): Promise<void> {
  const t = getTargetState(key);
  if (!t) return;
  await stopWatcher(t);
  await invoke('update_monitor_status', { id: key, status: 'paused', lastError: null }).catch((e) =>
    console.error('[Monitor] update_monitor_status falhou:', e),
  );
  setTarget(key, { status: 'paused', scanKey: null, phase: 'idle', phaseMessage: null, syncProgress: null, operationId: null });
  addEvent(key, 'info', tr('Monitoramento pausado'));
  toast.info(tr('Monitoramento pausado: {{target}}', { target: t.title }));
}

export async function resumeMonitoring(key: TargetKey): Promise<void> {
  const t = getTargetState(key);
  if (!t?.config.folder) {
    toast.error(tr('Configuração perdida. Reinicie o monitoramento'));
    return;
  }
  addEvent(key, 'info', tr('Retomando monitoramento'));
  await startMonitoring(key);
}
