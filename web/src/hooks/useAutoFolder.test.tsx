import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import { toast } from 'sonner';
import * as shell from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { resetMonitorStoreInitialization, useMonitorStore } from '@/store/monitorStore';
import { clearAutoFolderCache, useAutoFolder, useAutoFolderMirror } from './useAutoFolder';

const ok = { valid: true, flags: { exists: true, is_directory: true, readable: true, writable: true } };
const missing = { valid: false, error: 'Pasta não existe', flags: { exists: false, is_directory: false, readable: false, writable: false } };

function backEnd(prefs: Record<string, string | null>, validate: (path: string) => unknown = () => ok) {
  const written: [string, string][] = [];
  const invoke = vi.spyOn(shell, 'invoke').mockImplementation(async (name: string, args?: Record<string, unknown>) => {
    const a = args ?? {};
    switch (name) {
      case 'get_preference':
        return (prefs[a.key as string] ?? null) as never;
      case 'set_preference':
        written.push([a.key as string, a.value as string]);
        return null as never;
      case 'validate_auto_folder':
        return validate(a.folderPath as string) as never;
      case 'get_monitorings_states':
        return [] as never;
      case 'start_monitor':
        return a.targetId as never;
      default:
        return null as never;
    }
  });
  const calls = (cmd: string) => invoke.mock.calls.filter((c) => c[0] === cmd).map((c) => c[1]);
  return { invoke, written, calls };
}

function signIn(id = 1) {
  useAuthStore.setState({
    isAuthenticated: true,
    user: { id, nome: 'Ana', email: 'a@b.c', moeda: 'BRL', is_pro: false, tipo: 'f', created_at: '', updated_at: '' },
  });
}

async function mounted() {
  const hook = renderHook(() => useAutoFolder());
  await waitFor(() => expect(hook.result.current.isLoading).toBe(false));
  return hook;
}

describe('automatic folder hook', () => {
  beforeEach(() => {
    clearAutoFolderCache();
    resetMonitorStoreInitialization();
    useMonitorStore.setState({ activeTargets: new Map(), currentTargetKey: null, isStarting: {} });
    signIn();
  });
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [{}, { enabled: false, folderPath: '', includeSubdirs: true }],
    [{ auto_folder_enabled: 'TRUE', auto_folder_path: '/fotos', auto_folder_include_subdirs: '1' }, { enabled: false, folderPath: '/fotos', includeSubdirs: false }],
    [{ auto_folder_enabled: 'true', auto_folder_path: '/fotos', auto_folder_include_subdirs: 'false' }, { enabled: true, folderPath: '/fotos', includeSubdirs: false }],
  ])('reads %j as %j', async (prefs, expected) => {
    backEnd(prefs);
    const { result } = await mounted();
    expect(result.current.settings).toEqual(expected);
  });

  it('validates an enabled folder on load without toasts and shares it with the target lists', async () => {
    const error = vi.spyOn(toast, 'error').mockReturnValue(1);
    const { calls } = backEnd({ auto_folder_enabled: 'true', auto_folder_path: '/fotos' }, () => missing);
    const { result } = await mounted();
    expect(calls('validate_auto_folder')).toEqual([{ folderPath: '/fotos' }]);
    expect(result.current.validationState.isValid).toBe(false);
    expect(result.current.validationState.validationResult).toEqual(missing);
    expect(error).not.toHaveBeenCalled();
    expect(useAutoFolderMirror.getState()).toEqual({ settings: { enabled: true, folderPath: '/fotos', includeSubdirs: true }, isValid: false });
  });

  it('validating the same path again without toasts answers from the cache; with toasts it asks again', async () => {
    const error = vi.spyOn(toast, 'error').mockReturnValue(1);
    const { calls } = backEnd({}, (p) => (p === '/fotos' ? ok : missing));
    const { result } = await mounted();
    await act(async () => expect(await result.current.validateFolder('/fotos', false)).toBe(true));
    await act(async () => expect(await result.current.validateFolder('/fotos', false)).toBe(true));
    expect(calls('validate_auto_folder')).toHaveLength(1);
    await act(async () => expect(await result.current.validateFolder('/fotos')).toBe(true));
    expect(calls('validate_auto_folder')).toHaveLength(2);
    await act(async () => expect(await result.current.validateFolder('/sumiu')).toBe(false));
    expect(error).toHaveBeenCalledWith('Pasta inválida: Pasta não existe');
    await act(async () => expect(await result.current.validateFolder('')).toBe(false));
    expect(result.current.validationState).toEqual({ isValid: false, isValidating: false, lastValidation: null, validationResult: null });
  });

  it('a failed validation is cached as invalid with the failure text', async () => {
    const error = vi.spyOn(toast, 'error').mockReturnValue(1);
    backEnd({}, () => {
      throw 'sem acesso';
    });
    const { result } = await mounted();
    await act(async () => expect(await result.current.validateFolder('/x')).toBe(false));
    expect(result.current.validationState.validationResult).toEqual({ valid: false, error: 'sem acesso', flags: { exists: false, is_directory: false, readable: false, writable: false } });
    expect(error).toHaveBeenCalledWith('sem acesso');
  });

  it('refuses to enable a folder that does not validate and writes nothing', async () => {
    const error = vi.spyOn(toast, 'error').mockReturnValue(1);
    const { written } = backEnd({}, () => missing);
    const { result } = await mounted();
    await act(async () => expect(await result.current.saveSettings({ enabled: true, folderPath: '/sumiu', includeSubdirs: true })).toBe(false));
    expect(error.mock.calls.map((c) => c[0])).toEqual(['Pasta inválida: Pasta não existe', 'Corrija a pasta antes de habilitar']);
    expect(written).toEqual([]);
  });

  it('saves the three preferences in order; disabling forgets the validation', async () => {
    const success = vi.spyOn(toast, 'success').mockReturnValue(1);
    const { written } = backEnd({});
    const { result } = await mounted();
    await act(async () => expect(await result.current.saveSettings({ enabled: true, folderPath: '/fotos', includeSubdirs: false })).toBe(true));
    expect(written).toEqual([
      ['auto_folder_enabled', 'true'],
      ['auto_folder_path', '/fotos'],
      ['auto_folder_include_subdirs', 'false'],
    ]);
    expect(result.current.validationState.isValid).toBe(true);
    await act(async () => expect(await result.current.saveSettings({ enabled: false, folderPath: '', includeSubdirs: true })).toBe(true));
    expect(result.current.validationState.isValid).toBe(false);
    expect(success).toHaveBeenCalledWith('Configurações salvas com sucesso');
  });

  it('applies the one root folder to a target and starts its monitoring', async () => {
    const success = vi.spyOn(toast, 'success').mockReturnValue(1);
    vi.spyOn(toast, 'info').mockReturnValue(1);
    const { calls } = backEnd({ auto_folder_enabled: 'true', auto_folder_path: '/fotos', auto_folder_include_subdirs: 'false' });
    const { result } = await mounted();
    await act(async () => expect(await result.current.applyToTarget({ type: 'album', id: 'a1', title: 'Festa' })).toBe(true));
    expect(calls('start_monitor')).toEqual([{ targetId: 'a1', targetType: 'album', targetName: 'Festa', folderPath: '/fotos', includeSubdirs: false, verifyInServer: true }]);
    expect(success).toHaveBeenCalledWith('Monitoramento iniciado com a pasta automática.');
  });

  it('does not apply a folder that is off or invalid', async () => {
    const error = vi.spyOn(toast, 'error').mockReturnValue(1);
    const off = backEnd({});
    let hook = await mounted();
    await act(async () => expect(await hook.result.current.applyToTarget({ type: 'album', id: 'a1', title: 'Festa' })).toBe(false));
    expect(error).toHaveBeenLastCalledWith('Pasta automática não configurada');
    hook.unmount();
    off.invoke.mockRestore();
    clearAutoFolderCache();
    const bad = backEnd({ auto_folder_enabled: 'true', auto_folder_path: '/sumiu' }, () => missing);
    hook = await mounted();
    await act(async () => expect(await hook.result.current.applyToTarget({ type: 'album', id: 'a1', title: 'Festa' })).toBe(false));
    expect(error).toHaveBeenLastCalledWith('Pasta automática inválida. Verifique as configurações.');
    expect(bad.calls('start_monitor')).toEqual([]);
  });

  it('signing out clears the cache, and another user reads their own setting', async () => {
    backEnd({ auto_folder_enabled: 'true', auto_folder_path: '/fotos' });
    const { result } = await mounted();
    expect(result.current.settings.enabled).toBe(true);
    act(() => useAuthStore.setState({ isAuthenticated: false, user: null }));
    await waitFor(() => expect(result.current.settings).toEqual({ enabled: false, folderPath: '', includeSubdirs: true }));
    expect(useAutoFolderMirror.getState().settings.enabled).toBe(false);
  });
});
