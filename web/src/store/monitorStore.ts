// The front end's copy of the monitorings, one state per target key. The back end owns the
// watchers; this store runs the start/stop/pause/resume/restart sequences through its commands
// and turns its progress events into a phase the views show.
import { create } from 'zustand';
import { toast } from 'sonner';
import i18n from '@/i18n';
import { invoke } from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { createTargetKeyFromTarget, type TargetKey } from '@/types/monitor-key';
import type { TargetType } from '@/types/target.types';
import { getErrorMessage } from '@/utils/errorMessage';

export type { TargetKey } from '@/types/monitor-key';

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

export type MonitorStatus = 'active' | 'paused' | 'stopped';
export type MonitorStartupPhase = 'idle' | 'starting' | 'syncing' | 'scanning' | 'watching' | 'complete' | 'error';

export interface MonitorTarget {
  type: TargetType;
  id: string;
  title: string;
  folderId?: number;
}

export interface MonitorConfig {
  folder: string;
  target_id: string;
  target_type: TargetType;
  target_name: string;
  folderId?: number;
  includeSubdirs: boolean;
}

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
  filePath?: string;
}

export interface MonitorTargetState {
  target: MonitorTarget;
  config: MonitorConfig | null;
  status: MonitorStatus;
  events: MonitorEvent[];
  scanKey: string | null;
  phase: MonitorStartupPhase;
  phaseMessage: string | null;
  syncProgress: MonitorSyncProgress | null;
  operationId: string | null;
  requiresReauthorization: boolean;
  accessBookmarkStale: boolean;
}

/** One row of the back end's `get_monitorings_states`. */
export interface MonitoringStateItem {
  target_id: string;
  target_type: string;
  target_name: string;
  folder_id: number | null;
  watch_path: string | null;
  watch_subdirs: boolean;
  status: MonitorStatus;
  requires_reauthorization?: boolean;
  access_bookmark_stale?: boolean;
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

export interface StartOptions {
  silent?: boolean;
  verifyInServer?: boolean;
}

export interface FolderAuthorization {
  requiresReauthorization?: boolean;
  accessBookmarkStale?: boolean;
}

interface Mirror {
  status: MonitorStatus;
  config: MonitorConfig | null;
  target: MonitorTarget | null;
  events: MonitorEvent[];
  scanKey: string | null;
  phase: MonitorStartupPhase;
  phaseMessage: string | null;
  syncProgress: MonitorSyncProgress | null;
}

export interface MonitorStore extends Mirror {
  activeTargets: Map<TargetKey, MonitorTargetState>;
  currentTargetKey: TargetKey | null;
  isStarting: Record<TargetKey, boolean>;
  getTargetKey: (target: { type: TargetType | string; id: string; title?: string }) => TargetKey;
  addTarget: (target: MonitorTarget) => Promise<void>;
  removeTarget: (targetKey: TargetKey) => Promise<void>;
  switchTarget: (targetKey: TargetKey) => void;
  setFolder: (folder: string, includeSubdirs: boolean, targetKey: TargetKey, authorization?: FolderAuthorization) => Promise<void>;
  startMonitoring: (targetKey?: TargetKey, options?: StartOptions) => Promise<boolean>;
  stopMonitoring: (targetKey?: TargetKey) => Promise<void>;
  pauseMonitoring: (targetKey?: TargetKey) => Promise<void>;
  resumeMonitoring: (targetKey?: TargetKey) => Promise<void>;
  addEvent: (type: MonitorEvent['type'], message: string, details?: string, filePath?: string, targetKey?: TargetKey) => void;
  clearEvents: (targetKey?: TargetKey) => void;
  handleMonitoringProgress: (payload: MonitoringProgressPayload) => void;
  handleSyncError: (payload: SyncErrorPayload) => void;
  getAllTargets: () => MonitorTarget[];
  getTargetState: (targetKey: TargetKey) => MonitorTargetState | undefined;
}

export const MAX_EVENTS = 100;
const RESTORING = 'Restaurando monitoramento...';
const EVENT_FLUSH_MS = 500;
const RESTART_DELAY_MS = 300;

const tr = (key: string, vars?: Record<string, unknown>) => i18n.t(key, vars);

export const phaseFromStatus = (status: MonitorStatus): MonitorStartupPhase => (status === 'active' ? 'watching' : 'idle');

function mirrorOf(targets: Map<TargetKey, MonitorTargetState>, key: TargetKey | null): Mirror {
  const s = key ? targets.get(key) : undefined;
  if (!s) {
    return { status: 'stopped', config: null, target: null, events: [], scanKey: null, phase: 'idle', phaseMessage: null, syncProgress: null };
  }
  return {
    status: s.status,
    config: s.config,
    target: s.target,
    events: s.events,
    scanKey: s.scanKey,
    phase: s.phase ?? phaseFromStatus(s.status),
    phaseMessage: s.phaseMessage,
    syncProgress: s.syncProgress,
  };
}

interface Change {
  activeTargets?: Map<TargetKey, MonitorTargetState>;
  currentTargetKey?: TargetKey | null;
  isStarting?: Record<TargetKey, boolean>;
}

/** One store update that recomputes the mirror of the current target. */
function commit(fn: (s: MonitorStore) => Change | null) {
  useMonitorStore.setState((s) => {
    const change = fn(s);
    if (!change) return s;
    const activeTargets = change.activeTargets ?? s.activeTargets;
    const currentTargetKey = change.currentTargetKey !== undefined ? change.currentTargetKey : s.currentTargetKey;
    return { ...change, activeTargets, currentTargetKey, ...mirrorOf(activeTargets, currentTargetKey) };
  });
}

type Patch = Partial<MonitorTargetState> | ((s: MonitorTargetState) => Partial<MonitorTargetState> | null);

/** Merges a patch into the latest state of a key (read again, so changes made meanwhile survive). */
function patchTarget(key: TargetKey, patch: Patch) {
  commit((s) => {
    const current = s.activeTargets.get(key);
    if (!current) return null;
    const next = typeof patch === 'function' ? patch(current) : patch;
    if (!next) return null;
    const activeTargets = new Map(s.activeTargets);
    activeTargets.set(key, { ...current, ...next });
    return { activeTargets };
  });
}

function setStarting(key: TargetKey, on: boolean) {
  commit((s) => {
    const isStarting = { ...s.isStarting };
    if (on) isStarting[key] = true;
    else delete isStarting[key];
    return { isStarting };
  });
}

export function getTargetKey(target: { type: TargetType | string; id: string; title?: string }): TargetKey {
  return createTargetKeyFromTarget({ type: target.type === 'evento' ? 'evento' : 'album', id: target.id });
}

export function getTargetState(key: TargetKey): MonitorTargetState | undefined {
  return useMonitorStore.getState().activeTargets.get(key);
}

export function getAllTargets(): MonitorTarget[] {
  return [...useMonitorStore.getState().activeTargets.values()].map((s) => s.target);
}

const resolveKey = (key?: TargetKey | null): TargetKey | null => key ?? useMonitorStore.getState().currentTargetKey;
const displayName = (t: MonitorTarget) => t.title || tr('Álbum Novo');
const logFailure = (what: string) => (err: unknown) => console.error(`[Monitor] ${what} falhou:`, err);

function newState(target: MonitorTarget): MonitorTargetState {
  return {
    target,
    config: null,
    status: 'stopped',
    events: [],
    scanKey: null,
    phase: 'idle',
    phaseMessage: null,
    syncProgress: null,
    operationId: null,
    requiresReauthorization: false,
    accessBookmarkStale: false,
  };
}

function stateFromRow(r: MonitoringStateItem): MonitorTargetState {
  const type: TargetType = r.target_type === 'evento' ? 'evento' : 'album';
  const status: MonitorStatus = r.status === 'active' || r.status === 'paused' ? r.status : 'stopped';
  const folderId = r.folder_id ?? undefined;
  const target: MonitorTarget = { type, id: r.target_id, title: r.target_name, folderId };
  return {
    ...newState(target),
    status,
    config: r.watch_path
      ? { folder: r.watch_path, target_id: r.target_id, target_type: type, target_name: r.target_name, folderId, includeSubdirs: !!r.watch_subdirs }
      : null,
    requiresReauthorization: !!r.requires_reauthorization,
    accessBookmarkStale: !!r.access_bookmark_stale,
  };
}

// ---- event batcher: additions within 500 ms land in one store update ----

let pendingEvents = new Map<TargetKey, MonitorEvent[]>();
let flushTimer: ReturnType<typeof setTimeout> | null = null;

function flushEvents() {
  flushTimer = null;
  const batch = pendingEvents;
  pendingEvents = new Map();
  commit((s) => {
    let activeTargets: Map<TargetKey, MonitorTargetState> | null = null;
    for (const [key, added] of batch) {
      const current = (activeTargets ?? s.activeTargets).get(key);
      if (!current) continue; // the target went away meanwhile
      activeTargets ??= new Map(s.activeTargets);
      activeTargets.set(key, { ...current, events: [...added.reverse(), ...current.events].slice(0, MAX_EVENTS) });
    }
    return activeTargets ? { activeTargets } : null;
  });
}

export function addEvent(type: MonitorEvent['type'], message: string, details?: string, filePath?: string, targetKey?: TargetKey) {
  const key = resolveKey(targetKey);
  if (!key) return;
  const event: MonitorEvent = { id: crypto.randomUUID(), timestamp: new Date(), type, message, details, filePath };
  const list = pendingEvents.get(key);
  if (list) list.push(event);
  else pendingEvents.set(key, [event]);
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = setTimeout(flushEvents, EVENT_FLUSH_MS);
}

export function clearEvents(targetKey?: TargetKey) {
  const key = resolveKey(targetKey);
  if (key) patchTarget(key, { events: [] });
}

/** For the unmounting of the application: no flush runs after it. */
export function cleanupMonitorStore() {
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = null;
  pendingEvents = new Map();
}

// ---- back-end events ----

function keyOfTargetId(targetId: string): TargetKey | undefined {
  for (const [key, s] of useMonitorStore.getState().activeTargets) if (s.target.id === targetId) return key;
  return undefined;
}

const KNOWN_PHASES: MonitorStartupPhase[] = ['syncing', 'scanning', 'watching', 'complete'];

export function handleMonitoringProgress(payload: MonitoringProgressPayload) {
  if (!payload || typeof payload.target_id !== 'string' || !payload.target_id) return;
  const key = keyOfTargetId(payload.target_id);
  if (!key) return;
  const phase: MonitorStartupPhase = KNOWN_PHASES.includes(payload.phase as MonitorStartupPhase)
    ? (payload.phase as MonitorStartupPhase)
    : 'starting';
  patchTarget(key, (s) => {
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
  const text = getErrorMessage(payload, 'Erro durante sincronização do monitoramento');
  const key = keyOfTargetId(payload.target_id);
  if (!key || !useMonitorStore.getState().isStarting[key]) return;
  patchTarget(key, { phase: 'error', phaseMessage: text, syncProgress: null });
  addEvent('error', tr('Erro ao iniciar monitoramento'), text, undefined, key);
}

// ---- whose monitorings ----

// The store holds the monitorings of one sign-in: a sign-out or another user's sign-in empties
// it, and an answer that comes back for an earlier sign-in changes nothing and calls nothing
// more (its start would otherwise be recorded, or its rows shown, in the next user's session).
let session = 0;
let owner: string | null = null;

const ownerOf = (user: { id: unknown } | null | undefined) => (user ? String(user.id) : null);
const sameSession = (ours: number) => ours === session;

/** Forgets every monitoring of the former sign-in; the next initialisation loads anew. */
function resetMonitorStore() {
  session += 1;
  initialized = false;
  initPromise = null;
  cleanupMonitorStore();
  folderChains.clear();
  restartStarts.clear();
  pendingRestarts.clear();
  watcherOwners.clear();
  takenAs.clear();
  restartedOnce.clear();
  commit(() => ({ activeTargets: new Map(), currentTargetKey: null, isStarting: {} }));
}

// ---- initialisation ----

let initialized = false;
let initPromise: Promise<void> | null = null;

/** Loads the signed-in user's monitorings once per sign-in and starts again the active ones. */
export function initializeMonitorStore(): Promise<void> {
  if (initialized) return Promise.resolve();
  if (initPromise) return initPromise;
  const ours = session;
  const promise: Promise<void> = (async () => {
    try {
      const rows = await invoke<MonitoringStateItem[]>('get_monitorings_states');
      if (!sameSession(ours)) return;
      if (!rows || rows.length === 0) {
        initialized = true;
        return;
      }
      // Merged into what a page added meanwhile: its state, and the start it may have sent, stay;
      // replacing it would leave that start superseded, and its clean-up would stop the watcher.
      const restored: TargetKey[] = [];
      commit((s) => {
        const activeTargets = new Map<TargetKey, MonitorTargetState>();
        for (const r of rows) {
          const state = stateFromRow(r);
          const key = getTargetKey(state.target);
          const added = s.activeTargets.get(key);
          if (added) {
            activeTargets.set(key, added);
            continue;
          }
          if (state.status === 'active') {
            state.phase = 'watching';
            state.phaseMessage = RESTORING;
          }
          activeTargets.set(key, state);
          restored.push(key);
        }
        for (const [key, state] of s.activeTargets) if (!activeTargets.has(key)) activeTargets.set(key, state);
        return { activeTargets, currentTargetKey: s.currentTargetKey ?? activeTargets.keys().next().value ?? null };
      });
      // Monitorings left active (at a restart or a sign-out) come back on their own.
      for (const key of restored) {
        const s = getTargetState(key);
        if (s?.status === 'active' && s.config) void startMonitoring(key, { silent: true, verifyInServer: false });
      }
      initialized = true;
      void checkWatched();
    } catch (err) {
      if (!sameSession(ours)) return;
      const text = String(getErrorMessage(err, ''));
      if (!text.includes('Database não inicializado') && !text.includes('não inicializado')) {
        console.error('[Monitor] Erro ao inicializar monitoramentos:', err);
      }
      throw err;
    }
  })();
  initPromise = promise;
  // Forgotten when it ends, unless a reset has put the next sign-in's in its place meanwhile.
  const forget = () => {
    if (initPromise === promise) initPromise = null;
  };
  promise.then(forget, forget);
  return promise;
}

// ---- what the program watches ----

/** Why a monitoring the page held as active is shown stopped: the program does not watch it. */
export const NOT_WATCHED_TEXT = /* i18n */ 'O programa não está monitorando esta pasta';

// Keys started again by a check, once per load of the page and sign-in.
const restartedOnce = new Set<TargetKey>();
let checkRunning: Promise<void> | null = null;
let checkAgain = false;

/**
 * Reads back what the program watches (`get_active_monitors`) and mends every target the page
 * shows as active without a start in flight that the program does not watch: one stopped, paused
 * or removed elsewhere takes that status; one still active in the program is started again once,
 * quietly; one that is still not watched after that is shown stopped with the reason.
 */
export function checkWatched(): Promise<void> {
  if (checkRunning) {
    checkAgain = true;
    return checkRunning;
  }
  // A call made while a check runs is served by one more pass of it; the pass ends the run
  // with no await between its last look at `checkAgain` and the run's end.
  const run = (async () => {
    try {
      do {
        checkAgain = false;
        await checkWatchedOnce();
      } while (checkAgain);
    } finally {
      checkRunning = null;
    }
  })();
  checkRunning = run;
  return run;
}

function unwatchedCandidates(watched: Set<string>): TargetKey[] {
  const { activeTargets, isStarting } = useMonitorStore.getState();
  const out: TargetKey[] = [];
  for (const [key, s] of activeTargets) {
    if (s.status === 'active' && !isStarting[key] && !s.operationId && !watched.has(s.target.id)) out.push(key);
  }
  return out;
}

async function checkWatchedOnce(): Promise<void> {
  // Nothing shown as active without a start in flight: nothing to read back.
  if (unwatchedCandidates(new Set()).length === 0) return;
  const ours = session;
  let watched: Set<string>;
  try {
    const list = await invoke<string[]>('get_active_monitors');
    if (!Array.isArray(list)) return;
    watched = new Set(list);
  } catch (err) {
    console.error('[Monitor] Erro ao ler monitores ativos:', err);
    return;
  }
  if (!sameSession(ours) || unwatchedCandidates(watched).length === 0) return;
  let rows: MonitoringStateItem[] | null;
  try {
    const list = await invoke<MonitoringStateItem[]>('get_monitorings_states');
    rows = Array.isArray(list) ? list : null;
  } catch (err) {
    console.error('[Monitor] Erro ao ler monitoramentos:', err);
    rows = null;
  }
  if (!sameSession(ours)) return;
  // Read again: a start may have begun, or the target changed, while the program answered.
  for (const key of unwatchedCandidates(watched)) {
    const row = rows?.find((r) => getTargetKey({ type: r.target_type, id: r.target_id }) === key);
    if (rows && (!row || row.status !== 'active')) {
      const status: MonitorStatus = row ? stateFromRow(row).status : 'stopped';
      patchTarget(key, { ...STOPPED, status, ...(row ? {} : { config: null }) });
      continue;
    }
    if (!restartedOnce.has(key)) {
      restartedOnce.add(key);
      void startMonitoring(key, { silent: true, verifyInServer: false });
      continue;
    }
    const reason = tr(NOT_WATCHED_TEXT);
    watcherOwners.delete(key);
    patchTarget(key, { ...STOPPED, status: 'stopped', phase: 'error', phaseMessage: reason });
    addEvent('error', tr('Erro ao iniciar monitoramento'), reason, undefined, key);
    await invoke('update_monitor_status', { id: key, status: 'stopped', lastError: reason }).catch(logFailure('update_monitor_status'));
    if (!sameSession(ours)) return;
  }
}

export function resetMonitorStoreInitialization() {
  initialized = false;
  initPromise = null;
}

// ---- targets ----

export async function addTarget(target: MonitorTarget): Promise<void> {
  const key = getTargetKey(target);
  if (getTargetState(key)) {
    switchTarget(key);
    return;
  }
  let state = newState({ ...target, type: target.type === 'evento' ? 'evento' : 'album' });
  const ours = session;
  try {
    const rows = await invoke<MonitoringStateItem[]>('get_monitorings_states');
    if (!sameSession(ours)) return;
    const row = (rows ?? []).find((r) => r.target_id === target.id && r.target_type === state.target.type);
    if (row) {
      const fromRow = stateFromRow(row);
      const mine: MonitorTarget = { ...state.target, folderId: row.folder_id ?? undefined };
      state = { ...fromRow, target: mine, phase: phaseFromStatus(fromRow.status), phaseMessage: null };
      if (fromRow.status === 'active' && fromRow.config?.folder) state = { ...state, phase: 'starting', phaseMessage: RESTORING };
    }
  } catch (err) {
    if (!sameSession(ours)) return;
    console.error('[Monitor] Erro ao ler monitoramentos:', err);
  }
  // Another caller may have added it while the back end answered.
  if (getTargetState(key)) {
    switchTarget(key);
    return;
  }
  commit((s) => {
    const activeTargets = new Map(s.activeTargets);
    activeTargets.set(key, state);
    return { activeTargets, currentTargetKey: key };
  });
  if (!state.config) toast.info(tr('Configure uma pasta de monitoramento para {{target}}', { target: displayName(target) }));
  else if (state.status === 'active') void startMonitoring(key, { silent: true, verifyInServer: false });
}

export function switchTarget(targetKey: TargetKey) {
  if (!getTargetState(targetKey)) return;
  commit(() => ({ currentTargetKey: targetKey }));
}

export async function removeTarget(targetKey: TargetKey): Promise<void> {
  const t = getTargetState(targetKey);
  if (!t) {
    console.warn('[Monitor] removeTarget: target desconhecido', targetKey);
    return;
  }
  const ours = session;
  if (t.status === 'active' || t.status === 'paused') await stopMonitoring(targetKey);
  if (!sameSession(ours)) return;
  await invoke('clear_target_queue', { targetId: t.target.id }).catch(logFailure('clear_target_queue'));
  if (!sameSession(ours)) return;
  await invoke('delete_monitoring_by_target', { targetId: t.target.id, targetType: t.target.type }).catch(logFailure('delete_monitoring_by_target'));
  if (!sameSession(ours)) return;
  commit((s) => {
    const activeTargets = new Map(s.activeTargets);
    activeTargets.delete(targetKey);
    const wasCurrent = s.currentTargetKey === targetKey || s.currentTargetKey === null;
    return wasCurrent ? { activeTargets, currentTargetKey: activeTargets.keys().next().value ?? null } : { activeTargets };
  });
  toast.success(tr('{{target}} removido', { target: displayName(t.target) }));
}

// ---- folder and restarts ----

// Per key: setFolder calls run their checks and changes one after another, so the last call's
// folder is the one that stays; the start a restart launched is awaited by a later call instead
// of turning it away.
const folderChains = new Map<TargetKey, Promise<void>>();
const restartStarts = new Map<TargetKey, Promise<boolean>>();
const pendingRestarts = new Map<TargetKey, number>();
let restartCounter = 0;

export async function setFolder(folder: string, includeSubdirs: boolean, targetKey: TargetKey, authorization?: FolderAuthorization): Promise<void> {
  const previous = folderChains.get(targetKey);
  let release: () => void = () => undefined;
  const mine = new Promise<void>((r) => (release = r));
  const chain = (previous ?? Promise.resolve()).then(() => mine);
  folderChains.set(targetKey, chain);
  const ours = session;
  let restart = false;
  try {
    if (previous) await previous;
    const running = restartStarts.get(targetKey);
    if (running) await running.catch(() => false);
    if (!sameSession(ours)) return;
    restart = await applyFolder(folder, includeSubdirs, targetKey, authorization);
  } finally {
    release();
    if (folderChains.get(targetKey) === chain) folderChains.delete(targetKey);
  }
  if (!restart || !sameSession(ours)) return;
  // Only the last restart of a burst within the delay starts the monitoring.
  const mark = ++restartCounter;
  pendingRestarts.set(targetKey, mark);
  await new Promise((r) => setTimeout(r, RESTART_DELAY_MS));
  if (!sameSession(ours) || pendingRestarts.get(targetKey) !== mark) return;
  pendingRestarts.delete(targetKey);
  const start = startMonitoring(targetKey);
  restartStarts.set(targetKey, start);
  try {
    await start;
  } finally {
    if (restartStarts.get(targetKey) === start) restartStarts.delete(targetKey);
  }
}

/** Steps of setFolder up to the new config; answers whether a restart is needed. */
async function applyFolder(folder: string, includeSubdirs: boolean, key: TargetKey, authorization?: FolderAuthorization): Promise<boolean> {
  const t = getTargetState(key);
  if (!t) return false;
  if (useMonitorStore.getState().isStarting[key]) {
    toast.info(tr('Aguarde o início do monitoramento terminar antes de alterar a pasta'));
    return false;
  }
  const folderChanged = !!t.config?.folder && t.config.folder !== folder;
  const flagChanged = (t.config?.includeSubdirs ?? false) !== includeSubdirs;
  const ours = session;
  if (flagChanged) {
    try {
      await invoke('update_monitoring_config', { targetId: t.target.id, watchPath: folder || t.config?.folder || null, watchSubdirs: includeSubdirs });
    } catch {
      if (sameSession(ours)) toast.error(tr('Erro ao salvar configuração de subpastas'));
      return false;
    }
    if (!sameSession(ours)) return false;
  }
  const restart = t.status === 'active' && (folderChanged || flagChanged);
  if (folderChanged && t.status === 'active') {
    toast.info(tr('Pasta alterada. Reiniciando monitoramento...'));
    await stopMonitoring(key);
    if (!sameSession(ours)) return false;
  }
  patchTarget(key, (s) => ({
    config: {
      folder,
      target_id: s.target.id,
      target_type: s.target.type,
      target_name: s.target.title,
      folderId: s.target.folderId,
      includeSubdirs,
    },
    requiresReauthorization: authorization?.requiresReauthorization ?? s.requiresReauthorization,
    accessBookmarkStale: authorization?.accessBookmarkStale ?? s.accessBookmarkStale,
  }));
  return restart;
}

// ---- start, stop, pause, resume ----

function stillCurrent(key: TargetKey, operationId: string, folder: string): boolean {
  const s = getTargetState(key);
  return !!s && s.operationId === operationId && !!s.config && s.config.folder === folder;
}

// Per key, the start that the program's watcher belongs to: the latest start, until a stop, a
// pause or a failure gives it up. The watcher id is the target id, so one watcher serves every
// start of a target: a start the page gave up on may stop it only while it is still that start's.
const watcherOwners = new Map<TargetKey, string>();
// The status a stop or pause recorded when it took the target from a running start.
const takenAs = new Map<TargetKey, MonitorStatus>();

const ownsWatcher = (key: TargetKey, operationId: string) => watcherOwners.get(key) === operationId;
function giveUpWatcher(key: TargetKey, operationId: string) {
  if (ownsWatcher(key, operationId)) watcherOwners.delete(key);
}

/**
 * A start whose answer no longer applies. Another start now owns the watcher: left alone. The
 * target is still meant to be watched in this folder (its state was read again meanwhile): the
 * watcher is the one it relies on, so it is taken. Otherwise (stopped, paused, removed or moved
 * while starting) nobody else relies on it and it is stopped.
 */
async function settleSuperseded(key: TargetKey, operationId: string, folder: string, watcherId: string, recordedActive: boolean): Promise<boolean> {
  const owner = watcherOwners.get(key);
  if (owner && owner !== operationId) return false;
  const s = getTargetState(key);
  if (owner && s && s.status === 'active' && !s.operationId && s.config?.folder === folder) {
    patchTarget(key, { scanKey: watcherId, phase: 'complete', phaseMessage: tr('Monitoramento ativo'), syncProgress: null });
    return true;
  }
  giveUpWatcher(key, operationId);
  await invoke('stop_monitor', { targetId: watcherId }).catch(logFailure('stop_monitor'));
  // This start may have recorded "active" after the stop or pause recorded its own status.
  const wanted = takenAs.get(key);
  if (recordedActive && wanted && getTargetState(key)) {
    await invoke('update_monitor_status', { id: key, status: wanted, lastError: null }).catch(logFailure('update_monitor_status'));
  }
  patchTarget(key, (t) => (t.operationId === operationId ? { phase: phaseFromStatus(t.status), phaseMessage: null, operationId: null } : null));
  return false;
}

export async function startMonitoring(targetKey?: TargetKey, options: StartOptions = {}): Promise<boolean> {
  const silent = options.silent ?? false;
  const verifyInServer = options.verifyInServer ?? true;
  const key = resolveKey(targetKey);
  if (!key) {
    if (!silent) toast.error(tr('Selecione um álbum ou evento primeiro'));
    return false;
  }
  // A second click while a start runs is ignored.
  if (useMonitorStore.getState().isStarting[key]) return false;
  const t = getTargetState(key);
  if (!t?.config) {
    if (!silent) toast.error(tr('Configure a pasta antes de iniciar'));
    return false;
  }
  const folder = t.config.folder;
  const ours = session;
  const operationId = crypto.randomUUID();
  const startText = tr('Iniciando monitoramento: {{folder}}', { folder });
  setStarting(key, true);
  watcherOwners.set(key, operationId);
  takenAs.delete(key);
  patchTarget(key, { phase: 'starting', phaseMessage: startText, syncProgress: null, operationId });
  addEvent('info', startText, undefined, undefined, key);
  try {
    let watcherId: string;
    try {
      watcherId = await invoke<string>('start_monitor', {
        targetId: t.target.id,
        targetType: t.target.type,
        targetName: displayName(t.target),
        folderPath: folder,
        includeSubdirs: t.config.includeSubdirs ?? false,
        verifyInServer,
      });
      if (!sameSession(ours)) return false;
      if (!stillCurrent(key, operationId, folder)) return await settleSuperseded(key, operationId, folder, watcherId, false);
      try {
        await invoke('update_monitor_status', { id: key, status: 'active', lastError: null });
      } catch (err) {
        if (!sameSession(ours)) return false;
        if (ownsWatcher(key, operationId)) {
          giveUpWatcher(key, operationId);
          await invoke('stop_monitor', { targetId: watcherId }).catch(logFailure('stop_monitor'));
        }
        throw new Error(tr('Erro ao persistir status no banco: {{detail}}', { detail: getErrorMessage(err, 'Erro desconhecido') }));
      }
    } catch (err) {
      if (!sameSession(ours)) return false;
      const text = String(getErrorMessage(err, 'Erro ao iniciar monitoramento'));
      const s = getTargetState(key);
      if (!s || s.operationId !== operationId) return false;
      giveUpWatcher(key, operationId);
      addEvent('error', tr('Erro ao iniciar monitoramento'), text, undefined, key);
      if (!silent) toast.error(tr('Erro ao iniciar monitoramento: {{error}}', { error: text }));
      await invoke('update_monitor_status', { id: key, status: 'stopped', lastError: text }).catch(logFailure('update_monitor_status'));
      if (!sameSession(ours)) return false;
      patchTarget(key, { status: 'stopped', scanKey: null, phase: 'error', phaseMessage: text, syncProgress: null, operationId: null });
      return false;
    }
    if (!sameSession(ours)) return false;
    if (!stillCurrent(key, operationId, folder)) return await settleSuperseded(key, operationId, folder, watcherId, true);
    patchTarget(key, {
      status: 'active',
      scanKey: watcherId,
      phase: 'complete',
      phaseMessage: tr('Monitoramento ativo'),
      syncProgress: null,
      operationId: null,
    });
    if (!silent) toast.success(tr('Monitoramento iniciado: {{target}}', { target: displayName(t.target) }));
    return true;
  } finally {
    const s = getTargetState(key);
    if (sameSession(ours) && (!s?.operationId || s.operationId === operationId)) {
      setStarting(key, false);
      // What the page now shows as watched is read back from the program.
      void checkWatched();
    }
  }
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

// A stop or a pause takes the target from a start still waiting for the program: that start
// then stops the watcher it gets (this one has no watcher id to stop yet).
function takeOwnership(key: TargetKey, status: MonitorStatus) {
  watcherOwners.delete(key);
  takenAs.set(key, status);
  patchTarget(key, (s) => (s.operationId ? { operationId: null } : null));
}

async function stopWatcher(t: MonitorTargetState) {
  if (!t.scanKey) return;
  await invoke('stop_monitor', { targetId: t.scanKey }).catch(logFailure('stop_monitor'));
}

const STOPPED: Partial<MonitorTargetState> = { scanKey: null, phase: 'idle', phaseMessage: null, syncProgress: null, operationId: null };

export async function stopMonitoring(targetKey?: TargetKey): Promise<void> {
  const key = resolveKey(targetKey);
  const t = key ? getTargetState(key) : undefined;
  if (!key || !t) return;
  const ours = session;
  takeOwnership(key, 'stopped');
  // Counted before the watcher stops: a stopped monitoring answers zeros.
  const count = await countPendingUploads(t.target.id);
  if (!sameSession(ours)) return;
  await stopWatcher(t);
  if (!sameSession(ours)) return;
  if (count > 0) {
    toast.warning(tr('Monitoramento parado. {{count}} arquivo(s) pendente(s) permanecerá(ão) na fila.', { count }), {
      description: tr('Use a aba "Fila" para gerenciar os arquivos pendentes.'),
      duration: 6000,
    });
    addEvent('warning', tr('Monitoramento parado com {{count}} arquivo(s) pendente(s)', { count }), tr('Use a aba Fila para limpar ou retomar uploads'), undefined, key);
  } else {
    addEvent('info', tr('Monitoramento parado'), undefined, undefined, key);
    toast.info(tr('Monitoramento parado: {{target}}', { target: displayName(t.target) }));
  }
  await invoke('update_monitor_status', { id: key, status: 'stopped', lastError: null }).catch(logFailure('update_monitor_status'));
  if (!sameSession(ours)) return;
  patchTarget(key, { ...STOPPED, status: 'stopped' });
}

export async function pauseMonitoring(targetKey?: TargetKey): Promise<void> {
  const key = resolveKey(targetKey);
  const t = key ? getTargetState(key) : undefined;
  if (!key || !t) return;
  const ours = session;
  takeOwnership(key, 'paused');
  await stopWatcher(t);
  if (!sameSession(ours)) return;
  await invoke('update_monitor_status', { id: key, status: 'paused', lastError: null }).catch(logFailure('update_monitor_status'));
  if (!sameSession(ours)) return;
  patchTarget(key, { ...STOPPED, status: 'paused' });
  addEvent('info', tr('Monitoramento pausado'), undefined, undefined, key);
  toast.info(tr('Monitoramento pausado: {{target}}', { target: displayName(t.target) }));
}

export async function resumeMonitoring(targetKey?: TargetKey): Promise<void> {
  const key = resolveKey(targetKey);
  if (!key) return;
  const t = getTargetState(key);
  if (!t?.config) {
    toast.error(tr('Configuração perdida. Reinicie o monitoramento'));
    return;
  }
  addEvent('info', tr('Retomando monitoramento'), undefined, undefined, key);
  await startMonitoring(key);
}

export const useMonitorStore = create<MonitorStore>(() => ({
  activeTargets: new Map(),
  currentTargetKey: null,
  isStarting: {},
  ...mirrorOf(new Map(), null),
  getTargetKey,
  addTarget,
  removeTarget,
  switchTarget,
  setFolder,
  startMonitoring,
  stopMonitoring,
  pauseMonitoring,
  resumeMonitoring,
  addEvent,
  clearEvents,
  handleMonitoringProgress,
  handleSyncError,
  getAllTargets,
  getTargetState,
}));

// A sign-out, or another user's sign-in, ends the former user's monitorings in the page; a fresh
// record of the same user (the background refresh) changes nothing.
owner = ownerOf(useAuthStore.getState().user);
useAuthStore.subscribe((state) => {
  const next = ownerOf(state.user);
  if (next === owner) return;
  owner = next;
  resetMonitorStore();
});
