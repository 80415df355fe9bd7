import { useCallback, useEffect, useState } from 'react';
import { toast } from 'sonner';
import { create } from 'zustand';
import i18n, { hasTranslation } from '@/i18n';
import { invoke } from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { addTarget, getTargetKey, setFolder, startMonitoring } from '@/store/monitorStore';
import {
  AUTO_FOLDER_PREFERENCE_KEYS as KEYS,
  DEFAULT_AUTO_FOLDER_SETTINGS,
  DEFAULT_AUTO_FOLDER_VALIDATION,
  type AutoFolderSettings,
  type AutoFolderValidationState,
  type FolderValidationResult,
} from '@/types/settings.types';
import type { TargetType } from '@/types/target.types';
import { getErrorMessage, tError } from '@/utils/errorMessage';

export interface AutoFolderTarget {
  type: TargetType;
  id: string;
  title: string;
  folderId?: number;
}

// One cache for every user of the hook, valid for one signed-in user.
interface AutoFolderCache {
  userId: string | null;
  settings: AutoFolderSettings | null;
  validation: AutoFolderValidationState;
  loading: Promise<AutoFolderSettings | null> | null;
  lastValidatedPath: string | null;
}

const freshCache = (userId: string | null = null): AutoFolderCache => ({
  userId,
  settings: null,
  validation: DEFAULT_AUTO_FOLDER_VALIDATION,
  loading: null,
  lastValidatedPath: null,
});

let cache = freshCache();

/** What the target lists read of the cache, so that rows need not load the setting themselves. */
export const useAutoFolderMirror = create<{ settings: AutoFolderSettings; isValid: boolean }>(() => ({
  settings: DEFAULT_AUTO_FOLDER_SETTINGS,
  isValid: false,
}));

function publish() {
  useAutoFolderMirror.setState({ settings: cache.settings ?? DEFAULT_AUTO_FOLDER_SETTINGS, isValid: cache.validation.isValid });
}

export function clearAutoFolderCache() {
  cache = freshCache();
  publish();
}

const tr = (key: string, options?: Record<string, unknown>) => i18n.t(key, options);

async function validateIntoCache(folderPath: string, showToast: boolean): Promise<AutoFolderValidationState> {
  if (!folderPath) {
    cache.validation = DEFAULT_AUTO_FOLDER_VALIDATION;
    cache.lastValidatedPath = null;
    publish();
    return cache.validation;
  }
  if (!showToast && folderPath === cache.lastValidatedPath) return cache.validation;
  try {
    const result = await invoke<FolderValidationResult>('validate_auto_folder', { folderPath });
    cache.validation = { isValid: !!result?.valid, isValidating: false, lastValidation: Date.now(), validationResult: result };
    cache.lastValidatedPath = folderPath;
    if (showToast && !result?.valid) {
      const reason = result?.error ? (hasTranslation(result.error) ? tr(result.error) : result.error) : tr('Erro desconhecido');
      toast.error(tr('Pasta inválida: {{reason}}', { reason }));
    }
  } catch (err) {
    cache.validation = {
      isValid: false,
      isValidating: false,
      lastValidation: Date.now(),
      validationResult: { valid: false, error: getErrorMessage(err), flags: { exists: false, is_directory: false, readable: false, writable: false } },
    };
    cache.lastValidatedPath = folderPath;
    if (showToast) toast.error(tError(err, tr('Erro ao validar pasta')));
  }
  publish();
  return cache.validation;
}

async function readSettings(): Promise<AutoFolderSettings> {
  const enabled = await invoke<string | null>('get_preference', { key: KEYS.ENABLED });
  const path = await invoke<string | null>('get_preference', { key: KEYS.PATH });
  const subdirs = await invoke<string | null>('get_preference', { key: KEYS.INCLUDE_SUBDIRS });
  return {
    enabled: enabled === 'true',
    folderPath: path ?? '',
    // Never written counts as on.
    includeSubdirs: subdirs == null ? true : subdirs === 'true',
  };
}

/** Links a target to the automatic folder and starts its monitoring. */
export async function applyAutoFolderToTarget(target: AutoFolderTarget, includeSubdirs?: boolean, fallback?: AutoFolderSettings): Promise<boolean> {
  const current = cache.settings ?? fallback ?? DEFAULT_AUTO_FOLDER_SETTINGS;
  if (!current.enabled || !current.folderPath) {
    toast.error(tr('Pasta automática não configurada'));
    return false;
  }
  if (!cache.validation.isValid) {
    toast.error(tr('Pasta automática inválida. Verifique as configurações.'));
    return false;
  }
  // One root for every target, applied as it is: no folder is made per target.
  const flag = includeSubdirs ?? current.includeSubdirs ?? true;
  try {
    await addTarget(target);
    const key = getTargetKey(target);
    await setFolder(current.folderPath, flag, key);
    // A start that fails has already said why.
    if (!(await startMonitoring(key))) return false;
    toast.success(tr('Monitoramento iniciado com a pasta automática.'));
    return true;
  } catch (err) {
    toast.error(tError(err, tr('Erro ao iniciar monitoramento com a pasta automática')));
    return false;
  }
}

export function useAutoFolder() {
  const [settings, setSettings] = useState<AutoFolderSettings>(cache.settings ?? DEFAULT_AUTO_FOLDER_SETTINGS);
  const [validationState, setValidationState] = useState<AutoFolderValidationState>(cache.validation);
  const [isLoading, setIsLoading] = useState(true);
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const userId = useAuthStore((s) => (s.user?.id === undefined || s.user?.id === null ? null : String(s.user.id)));

  const validateFolder = useCallback(async (folderPath: string, showToast = true): Promise<boolean> => {
    if (folderPath && (showToast || folderPath !== cache.lastValidatedPath)) {
      setValidationState((v) => ({ ...v, isValidating: true }));
    }
    const state = await validateIntoCache(folderPath, showToast);
    setValidationState(state);
    return state.isValid;
  }, []);

  const loadSettings = useCallback(async (options: { force?: boolean; userId?: string | null } = {}): Promise<AutoFolderSettings | null> => {
    const { force = false, userId: forUser = null } = options;
    if (!forUser) {
      clearAutoFolderCache();
      setSettings(DEFAULT_AUTO_FOLDER_SETTINGS);
      setValidationState(DEFAULT_AUTO_FOLDER_VALIDATION);
      setIsLoading(false);
      return DEFAULT_AUTO_FOLDER_SETTINGS;
    }
    if (cache.userId !== forUser) cache = freshCache(forUser);
    setIsLoading(true);
    try {
      let loaded: AutoFolderSettings | null;
      if (!force && cache.settings) loaded = cache.settings;
      else if (!force && cache.loading) loaded = await cache.loading;
      else {
        const mine = cache;
        const run = (async () => {
          const read = await readSettings();
          if (cache !== mine) return read;
          cache.settings = read;
          if (read.enabled && read.folderPath) await validateIntoCache(read.folderPath, false);
          else {
            cache.validation = DEFAULT_AUTO_FOLDER_VALIDATION;
            cache.lastValidatedPath = null;
          }
          publish();
          return read;
        })();
        mine.loading = run;
        try {
          loaded = await run;
        } finally {
          if (mine.loading === run) mine.loading = null;
        }
      }
      if (loaded) setSettings(loaded);
      setValidationState(cache.validation);
      return loaded;
    } catch (err) {
      console.error('Erro ao carregar configurações de pasta automática:', err);
      return null;
    } finally {
      setIsLoading(false);
    }
  }, []);

  useEffect(() => {
    if (!isAuthenticated || !userId) {
      void loadSettings({ userId: null });
      return;
    }
    void loadSettings({ force: true, userId });
  }, [isAuthenticated, userId, loadSettings]);

  const saveSettings = useCallback(
    async (next: AutoFolderSettings): Promise<boolean> => {
      try {
        if (next.enabled && next.folderPath) {
          if (!(await validateFolder(next.folderPath, true))) {
            toast.error(tr('Corrija a pasta antes de habilitar'));
            return false;
          }
        }
        await invoke('set_preference', { key: KEYS.ENABLED, value: String(next.enabled) });
        await invoke('set_preference', { key: KEYS.PATH, value: next.folderPath });
        await invoke('set_preference', { key: KEYS.INCLUDE_SUBDIRS, value: String(next.includeSubdirs) });
        setSettings(next);
        cache.settings = next;
        if (!next.enabled) {
          cache.validation = DEFAULT_AUTO_FOLDER_VALIDATION;
          cache.lastValidatedPath = null;
          setValidationState(DEFAULT_AUTO_FOLDER_VALIDATION);
        }
        publish();
        toast.success(tr('Configurações salvas com sucesso'));
        return true;
      } catch (err) {
        toast.error(tError(err, tr('Erro ao salvar configurações')));
        return false;
      }
    },
    [validateFolder],
  );

  const applyToTarget = useCallback((target: AutoFolderTarget, includeSubdirs?: boolean) => applyAutoFolderToTarget(target, includeSubdirs, settings), [settings]);

  return { settings, validationState, isLoading, loadSettings, saveSettings, validateFolder, applyToTarget };
}
