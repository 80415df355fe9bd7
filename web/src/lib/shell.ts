// Page side of the shell: command calls, events and the dialog/opener plug-ins. Works the same
// under the window transport (orvane://app/) and the loopback transport (http://127.0.0.1).

import {
  ACCESS_REFUSED_TEXT,
  PROGRAM_GONE_TEXT,
  isSecretRefusal,
  programState,
  reportRefused,
  reportUnreachable,
} from './connection';

export type EventHandler<T = unknown> = (event: { event: string; payload: T }) => void;
export type UnlistenFn = () => void;

interface EventMessage {
  event: string;
  payload: unknown;
}

declare global {
  interface Window {
    __ORVANE_EVENT__?: (message: EventMessage) => void;
  }
}

// The page's client-side routes change its path, so addresses are taken from the app's root
// (orvane://app/ or http://127.0.0.1:PORT/), not from the current route.
export function appUrl(relative: string): string {
  if (typeof location === 'undefined') return relative;
  return `${location.protocol}//${location.host}/${relative}`;
}

function ipcUrl(name: string): string {
  return appUrl('ipc/' + encodeURIComponent(name));
}

/** Calls a back-end command; rejects with exactly the value the command failed with. */
export async function invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  let response: Response;
  try {
    response = await fetch(ipcUrl(name), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
    });
  } catch (err) {
    // Over loopback a call that reaches nothing means the program is gone (or restarting).
    if (!isWindowTransport()) {
      await reportUnreachable();
      if (programState() === 'gone') throw PROGRAM_GONE_TEXT;
    }
    throw err instanceof Error ? err.message : String(err);
  }
  const text = await response.text();
  if (!isWindowTransport() && isSecretRefusal(response.status, text)) {
    reportRefused();
    throw ACCESS_REFUSED_TEXT;
  }
  if (response.ok) {
    if (text === '') return null as T;
    return JSON.parse(text) as T;
  }
  let value: unknown = text;
  if (text !== '') {
    try {
      value = JSON.parse(text);
    } catch {
      value = text;
    }
  }
  throw value;
}

// ---- events ----

const handlers = new Map<string, Set<EventHandler>>();

function dispatch(message: EventMessage) {
  if (!message || typeof message.event !== 'string') return;
  const set = handlers.get(message.event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler({ event: message.event, payload: message.payload });
    } catch (err) {
      console.error('Erro no handler do evento', message.event, err);
    }
  }
}

function isWindowTransport(): boolean {
  return typeof location !== 'undefined' && location.protocol === 'orvane:';
}

let socket: WebSocket | null = null;
let socketReady: Promise<void> | null = null;
let reconnectDelay = 250;

function eventsUrl(): string {
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/events`;
}

function connect(): Promise<void> {
  if (socketReady) return socketReady;
  // Without the launch secret the socket is refused as every call is: nothing to wait for.
  if (programState() === 'refused') return Promise.resolve();
  socketReady = new Promise<void>((resolve) => {
    let settled = false;
    const ws = new WebSocket(eventsUrl());
    socket = ws;
    ws.onopen = () => {
      reconnectDelay = 250;
      settled = true;
      resolve();
    };
    ws.onmessage = (ev) => {
      try {
        dispatch(JSON.parse(typeof ev.data === 'string' ? ev.data : '') as EventMessage);
      } catch {
        // a frame that is not an event is dropped
      }
    };
    ws.onclose = () => {
      socket = null;
      socketReady = null;
      if (!settled) {
        settled = true;
        resolve();
      }
      // Closed by the program's end, or no program to open it: checked before the page says so.
      void reportUnreachable();
      const delay = reconnectDelay;
      reconnectDelay = Math.min(reconnectDelay * 2, 5000);
      setTimeout(() => {
        if (handlers.size > 0) void connect();
      }, delay);
    };
  });
  return socketReady;
}

function ensureTransport(): Promise<void> {
  if (isWindowTransport()) {
    window.__ORVANE_EVENT__ = dispatch;
    return Promise.resolve();
  }
  if (typeof WebSocket === 'undefined') return Promise.resolve();
  return connect();
}

/** Subscribes to a back-end event; resolves with the function that undoes it. */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const h = handler as EventHandler;
  set.add(h);
  await ensureTransport();
  return () => {
    const current = handlers.get(event);
    if (!current) return;
    current.delete(h);
    if (current.size === 0) handlers.delete(event);
  };
}

/**
 * Over loopback, one call before the page is drawn: a browser without the launch secret learns it
 * at once (and shows why, not a sign-in form that fails), a page without its program too.
 */
export async function checkProgramAccess(): Promise<void> {
  if (isWindowTransport()) return;
  try {
    await invoke('plugin:app|version');
  } catch {
    // the connection state says what went wrong
  }
}

/**
 * Subscribes like `listen`, then tells the back end through the event plug-in, which sends what it
 * held for this event until a page listened (a link the program was started with).
 */
export async function listenHeld<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const unlisten = await listen(event, handler);
  try {
    await invoke('plugin:event|listen', { event, handler: 0 });
  } catch (err) {
    console.error('Erro ao registrar listener de', event, err);
  }
  return unlisten;
}

/** For tests and the window transport: delivers one event to the page's handlers. */
export function emitLocal(event: string, payload: unknown) {
  dispatch({ event, payload });
}

/** Test hook: forgets every handler and closes the socket. */
export function resetEventsForTests() {
  handlers.clear();
  if (socket) socket.onclose = null;
  socket?.close();
  socket = null;
  socketReady = null;
}

// ---- dialog plug-in ----

export type DialogKind = 'info' | 'warning' | 'error';

export interface MessageDialogOptions {
  title?: string;
  kind?: DialogKind;
  okLabel?: string;
  cancelLabel?: string;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  title?: string;
  defaultPath?: string;
}

export function ask(message: string, options: MessageDialogOptions = {}): Promise<boolean> {
  return invoke<boolean>('plugin:dialog|ask', { message, ...options });
}

export function confirm(message: string, options: MessageDialogOptions = {}): Promise<boolean> {
  return invoke<boolean>('plugin:dialog|confirm', { message, ...options });
}

export function message(text: string, options: MessageDialogOptions = {}): Promise<void> {
  return invoke<void>('plugin:dialog|message', { message: text, ...options });
}

export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>('plugin:dialog|open', { options });
}

export function save(options: OpenDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', { options });
}

// ---- the page's own chooser (headless) ----
// Without the window there is no native dialog, and the browser may run on another machine: the
// back end asks the page to show its chooser, which browses the program's machine.

export const CHOOSER_EVENT = 'shell:chooser';
export const CHOOSER_ANSWER_EVENT = 'shell:chooser-answer';

/** One chooser the back end asks for: a folder, or one or several files. */
export interface ChooserRequest {
  id: number;
  directory: boolean;
  multiple: boolean;
  title: string;
  filters: DialogFilter[];
  start: string;
}

export interface FolderEntry {
  name: string;
  path: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
  isHidden: boolean;
  readable: boolean;
  size: number;
}

export interface FolderListing {
  path: string;
  parent: string | null;
  home: string;
  entries: FolderEntry[];
}

export type BrowseRefusalCode = 'not_absolute' | 'outside_scope' | 'not_found' | 'not_directory' | 'unreadable';

/** Why a folder was not listed. */
export interface BrowseRefusal {
  code: BrowseRefusalCode;
  path: string;
  detail: string;
}

export function isBrowseRefusal(value: unknown): value is BrowseRefusal {
  return typeof value === 'object' && value !== null && typeof (value as BrowseRefusal).code === 'string' && typeof (value as BrowseRefusal).path === 'string';
}

/** Lists a folder of the program's machine; no path: the home folder. Rejects with a `BrowseRefusal`. */
export function browseFolder(args: { path?: string; hidden?: boolean; extensions?: string[] }): Promise<FolderListing> {
  return invoke<FolderListing>('plugin:dialog|browse', args);
}

/** The page's answer to a chooser request; `null`: cancelled. */
export function answerChooser(id: number, paths: string[] | null): Promise<void> {
  return invoke<void>('plugin:event|emit', { event: CHOOSER_ANSWER_EVENT, payload: { id, paths } });
}

// ---- the page's own message dialogs (headless) ----
// The questions the native dialog would ask ("ask", "confirm", "message"), asked by the page.

export const MESSAGE_EVENT = 'shell:message';
export const MESSAGE_ANSWER_EVENT = 'shell:message-answer';

/** One question the back end asks; empty labels take the native dialog's ("OK", "Cancelar"). */
export interface MessageRequest {
  id: number;
  command: 'ask' | 'confirm' | 'message';
  message: string;
  title: string;
  kind: string;
  okLabel: string;
  cancelLabel: string;
  /** Whether it has a cancel button (ask and confirm). */
  cancel: boolean;
}

/** The page's answer to a question: whether OK was chosen. */
export function answerMessage(id: number, yes: boolean): Promise<void> {
  return invoke<void>('plugin:event|emit', { event: MESSAGE_ANSWER_EVENT, payload: { id, yes } });
}

// ---- opener plug-in ----

export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url });
}

export function openPath(path: string): Promise<void> {
  return invoke<void>('plugin:opener|open_path', { path });
}

export function revealItemInDir(path: string): Promise<void> {
  return invoke<void>('plugin:opener|reveal_item_in_dir', { path });
}

// ---- native file drop ----

export const FILE_DROP_EVENT = 'shell:file-drop';

export function onFileDrop(handler: (paths: string[]) => void): Promise<UnlistenFn> {
  return listen<{ paths?: unknown }>(FILE_DROP_EVENT, ({ payload }) => {
    const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p): p is string => typeof p === 'string') : [];
    handler(paths);
  });
}

// Under the window transport events may arrive before any listener: route them from the start.
if (isWindowTransport()) window.__ORVANE_EVENT__ = dispatch;
