import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { toast } from 'sonner';
import { AutoFolderSettingsLoader } from '@/components/AppHooks';
import * as shell from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { clearAutoFolderCache, useAutoFolder } from './useAutoFolder';

const ok = { valid: true, flags: { exists: true, is_directory: true, readable: true, writable: true } };
const gone = { valid: false, error: 'Pasta não existe', flags: { exists: false, is_directory: false, readable: false, writable: false } };

function backEnd(prefs: Record<string, string>, valid: (path: string) => boolean) {
  const invoke = vi.spyOn(shell, 'invoke').mockImplementation(async (name: string, args?: Record<string, unknown>) => {
    if (name === 'get_preference') return (prefs[(args ?? {}).key as string] ?? null) as never;
    if (name === 'validate_auto_folder') return (valid((args ?? {}).folderPath as string) ? ok : gone) as never;
    return null as never;
  });
  return () => invoke.mock.calls.filter((c) => c[0] === 'validate_auto_folder').map((c) => (c[1] as { folderPath: string }).folderPath);
}

// What App mounts once the user's database is open, with the settings page to land on.
function start(extra?: React.ReactNode) {
  return render(
    <MemoryRouter initialEntries={['/albums']}>
      <AutoFolderSettingsLoader />
      {extra}
      <Routes>
        <Route path="/albums" element={<p>albums page</p>} />
        <Route path="/settings" element={<p>settings page</p>} />
      </Routes>
    </MemoryRouter>,
  );
}

type ConsoleSpy = { mock: { calls: unknown[][] } };
const startupLines = (log: ConsoleSpy) => log.mock.calls.filter((c) => String(c[0]).startsWith('[AutoFolder]'));

describe('automatic folder check at start-up', () => {
  let log: ConsoleSpy;
  beforeEach(() => {
    clearAutoFolderCache();
    useAuthStore.setState({
      isAuthenticated: true,
      user: { id: 7, nome: 'Ana', email: 'a@b.c', moeda: 'BRL', is_pro: false, tipo: 'f', created_at: '', updated_at: '' },
    });
    log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
  });
  afterEach(() => useAuthStore.setState({ isAuthenticated: false, user: null }));

  it('a reachable folder is checked once, logged as OK, and raises no warning', async () => {
    const warning = vi.spyOn(toast, 'warning').mockReturnValue(1);
    const validated = backEnd({ auto_folder_enabled: 'true', auto_folder_path: '/fotos' }, () => true);
    start();
    await waitFor(() => expect(startupLines(log)).toEqual([['[AutoFolder] Validação ao iniciar: OK', '/fotos']]));
    // The load already validated the path; the start-up check reuses that answer.
    expect(validated()).toEqual(['/fotos']);
    expect(warning).not.toHaveBeenCalled();
  });

  it('an unreachable folder warns for 6 s with an action that opens the settings', async () => {
    const warning = vi.spyOn(toast, 'warning').mockReturnValue(1);
    const error = vi.spyOn(toast, 'error').mockReturnValue(1);
    backEnd({ auto_folder_enabled: 'true', auto_folder_path: '/sumiu' }, () => false);
    start();
    await waitFor(() => expect(warning).toHaveBeenCalledTimes(1));
    expect(startupLines(log)).toEqual([['[AutoFolder] Validação ao iniciar: FALHOU', '/sumiu']]);
    const [text, options] = warning.mock.calls[0] as [string, { duration: number; action: { label: string; onClick: () => void } }];
    expect(text).toBe('Pasta automática está inacessível. Verifique as configurações.');
    expect(options.duration).toBe(6000);
    expect(options.action.label).toBe('Configurações');
    // The hook's own "Pasta inválida" toast stays off at start-up.
    expect(error).not.toHaveBeenCalled();
    act(() => options.action.onClick());
    expect(screen.getByText('settings page')).toBeTruthy();
  });

  it.each([
    ['switched off', { auto_folder_enabled: 'false', auto_folder_path: '/fotos' }],
    ['without a path', { auto_folder_enabled: 'true', auto_folder_path: '' }],
  ])('a folder %s is not checked', async (_, prefs) => {
    const warning = vi.spyOn(toast, 'warning').mockReturnValue(1);
    const validated = backEnd(prefs, () => false);
    const getPreference = vi.mocked(shell.invoke);
    start();
    await waitFor(() => expect(getPreference.mock.calls.filter((c) => c[0] === 'get_preference')).toHaveLength(3));
    await act(async () => undefined);
    expect(validated()).toEqual([]);
    expect(startupLines(log)).toEqual([]);
    expect(warning).not.toHaveBeenCalled();
  });

  it('a path saved later on the settings page is checked again', async () => {
    vi.spyOn(toast, 'warning').mockReturnValue(1);
    vi.spyOn(toast, 'success').mockReturnValue(1);
    backEnd({ auto_folder_enabled: 'true', auto_folder_path: '/fotos' }, (p) => p !== '/sumiu');
    let save: ReturnType<typeof useAutoFolder>['saveSettings'] | null = null;
    function SettingsPage() {
      save = useAutoFolder().saveSettings;
      return null;
    }
    start(<SettingsPage />);
    await waitFor(() => expect(startupLines(log)).toHaveLength(1));
    await act(async () => {
      await save!({ enabled: true, folderPath: '/outra', includeSubdirs: true });
    });
    await waitFor(() => expect(startupLines(log).at(-1)).toEqual(['[AutoFolder] Validação ao iniciar: OK', '/outra']));
  });
});
