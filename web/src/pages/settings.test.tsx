import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { toast } from 'sonner';
import i18n from '@/i18n';
import { clearAutoFolderCache } from '@/hooks/useAutoFolder';
import * as shell from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { useDevModeStore } from '@/store/devModeStore';
import Settings, { readNotificationChoices } from './Settings';

const ok = { valid: true, flags: { exists: true, is_directory: true, readable: true, writable: true } };
const gone = { valid: false, error: 'Pasta não existe', flags: { exists: false, is_directory: false, readable: false, writable: false } };

type Calls = [string, Record<string, unknown>][];
function backEnd(prefs: Record<string, string>, overrides: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const calls: Calls = [];
  vi.spyOn(shell, 'invoke').mockImplementation(async (name: string, args?: Record<string, unknown>) => {
    const a = args ?? {};
    calls.push([name, a]);
    if (overrides[name]) return overrides[name](a) as never;
    switch (name) {
      case 'get_preference':
        return (prefs[a.key as string] ?? null) as never;
      case 'validate_auto_folder':
        return ok as never;
      case 'get_system_info':
        return { os: 'linux', os_version: '6.1', arch: 'x86_64', hostname: 'h' } as never;
      case 'get_database_path':
        return { path: '/d/orvane.db', directory: '/d', exists: true, dir_exists: true, size_bytes: 1048576, size_mb: 1 } as never;
      case 'set_notification_batch_window_secs':
        return a.batchWindowSecs as never;
      default:
        return null as never;
    }
  });
  const writes = () => calls.filter((c) => c[0] === 'set_preference').map((c) => [c[1].key, c[1].value]);
  return { calls, writes };
}

function mount() {
  return render(
    <MemoryRouter>
      <Settings />
    </MemoryRouter>,
  );
}

async function loaded() {
  mount();
  await waitFor(() => expect((screen.getByTestId('auto-folder-enabled') as HTMLInputElement).disabled).toBe(false));
  await screen.findByText('Linux');
}

const stored = (key: string) => JSON.parse(localStorage.getItem(key) ?? 'null');

describe('settings page', () => {
  beforeEach(() => {
    clearAutoFolderCache();
    useDevModeStore.setState({ isActive: false });
    useAuthStore.setState({
      isAuthenticated: true,
      user: { id: 7, nome: 'Ana', email: 'ana@b.c', moeda: 'BRL', is_pro: false, tipo: 'f', created_at: '', updated_at: '' },
    });
  });
  afterEach(() => vi.restoreAllMocks());

  it('reads the stored choices, each missing member at its default; an unreadable object keeps the defaults', () => {
    localStorage.setItem('orvane_notifications', 'false');
    localStorage.setItem('orvane_notification_preferences', JSON.stringify({ uploading: true, error: false }));
    expect(readNotificationChoices()).toEqual({
      enabled: false,
      prefs: { discovered: true, enqueued: true, uploading: true, completed: true, error: false, duplicate: false, invalid: true, sound: false, system: true },
    });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    localStorage.setItem('orvane_notification_preferences', '{oops');
    expect(readNotificationChoices().prefs.error).toBe(true);
  });

  it('saving an enabled folder that no longer exists writes the notification choices and nothing else', async () => {
    const error = vi.spyOn(toast, 'error').mockReturnValue(1);
    const success = vi.spyOn(toast, 'success').mockReturnValue(1);
    const { writes } = backEnd(
      { auto_folder_enabled: 'true', auto_folder_path: '/fotos/sumiu' },
      { validate_auto_folder: () => gone },
    );
    await loaded();
    await screen.findByText('Pasta não existe');
    fireEvent.click(screen.getByText('Salvar Configurações'));
    await waitFor(() => expect(error).toHaveBeenCalledWith('Corrija a pasta antes de habilitar'));
    expect(error).toHaveBeenCalledWith('Pasta inválida: Pasta não existe');
    expect(writes()).toEqual([]);
    expect(success).not.toHaveBeenCalled();
    expect(stored('orvane_notifications')).toBe(true);
    expect(stored('orvane_notification_preferences')).toMatchObject({ uploading: false, duplicate: false, completed: true });
  });

  it('the switch is stored at once; while off the choices stay hidden even when opened', async () => {
    backEnd({});
    await loaded();
    fireEvent.click(screen.getByText('Configurar'));
    expect(screen.getByTestId('notification-choices')).toBeTruthy();
    fireEvent.click(screen.getByTestId('notifications-switch'));
    expect(stored('orvane_notifications')).toBe(false);
    expect(localStorage.getItem('orvane_notification_preferences')).toBeNull();
    expect(screen.queryByTestId('notification-choices')).toBeNull();
    expect(screen.getByText('Ocultar')).toBeTruthy();
  });

  it('saves choices, folder, upload behaviours and, in developer mode, the batch window, in that order', async () => {
    useDevModeStore.setState({ isActive: true });
    const success = vi.spyOn(toast, 'success').mockReturnValue(1);
    const { calls, writes } = backEnd({});
    await loaded();
    fireEvent.click(screen.getByText('Configurar'));
    fireEvent.click(within(screen.getByTestId('notification-choices')).getByLabelText('Upload em Progresso'));
    fireEvent.click(screen.getByTestId('auto-folder-enabled'));
    vi.spyOn(shell, 'open').mockResolvedValue('/fotos');
    fireEvent.click(screen.getByText('Selecionar'));
    await screen.findByText('Pasta válida e acessível');
    fireEvent.click(screen.getByLabelText(/Substituir fotos com mesmo nome/));
    await waitFor(() => expect((screen.getByTestId('batch-window-input') as HTMLInputElement).disabled).toBe(false));
    fireEvent.change(screen.getByTestId('batch-window-input'), { target: { value: '45' } });
    fireEvent.click(screen.getByText('Salvar Configurações'));
    await waitFor(() => expect(success).toHaveBeenCalledWith('Configurações salvas com sucesso!'));
    expect(stored('orvane_notification_preferences').uploading).toBe(true);
    expect(writes()).toEqual([
      ['auto_folder_enabled', 'true'],
      ['auto_folder_path', '/fotos'],
      ['auto_folder_include_subdirs', 'true'],
      ['upload_replace_same_name', 'true'],
      ['upload_local_checksum_dedupe', 'false'],
      ['notification_batch_window_secs', '45'],
    ]);
    expect(calls.filter((c) => c[0] === 'set_notification_batch_window_secs').map((c) => c[1])).toEqual([{ batchWindowSecs: 45 }]);
  });

  it('restoring the defaults asks first, resets every part and leaves the language alone', async () => {
    const ask = vi.spyOn(shell, 'confirm').mockResolvedValue(true);
    const success = vi.spyOn(toast, 'success').mockReturnValue(1);
    await i18n.changeLanguage('pt');
    localStorage.setItem('orvane_notifications', 'false');
    localStorage.setItem('orvane_locale', 'pt');
    const { writes } = backEnd({ auto_folder_enabled: 'true', auto_folder_path: '/fotos', upload_replace_same_name: 'true' });
    await loaded();
    fireEvent.click(screen.getByText('Restaurar Padrão'));
    await waitFor(() => expect(success).toHaveBeenCalledWith('Configurações restauradas para o padrão', { duration: 5000 }));
    expect(ask).toHaveBeenCalledWith('Deseja restaurar todas as configurações para os valores padrão?', {
      title: 'Restaurar Configurações',
      kind: 'info',
      okLabel: 'Restaurar',
      cancelLabel: 'Cancelar',
    });
    expect(writes()).toEqual([
      ['auto_folder_enabled', 'false'],
      ['auto_folder_path', ''],
      ['auto_folder_include_subdirs', 'true'],
      ['upload_replace_same_name', 'false'],
      ['upload_local_checksum_dedupe', 'false'],
    ]);
    expect(stored('orvane_notifications')).toBe(true);
    await waitFor(() => expect((screen.getByTestId('auto-folder-enabled') as HTMLInputElement).checked).toBe(false));
    expect(localStorage.getItem('orvane_locale')).toBe('pt');
  });

  it('creates a missing database before showing its facts in developer mode', async () => {
    useDevModeStore.setState({ isActive: true });
    let created = false;
    const { calls } = backEnd(
      {},
      {
        get_database_path: () => ({ path: '/d/orvane.db', directory: '/d', exists: created, dir_exists: true, size_bytes: 2621440, size_mb: 2.5 }),
        init_user_database: () => {
          created = true;
        },
      },
    );
    await loaded();
    const block = await screen.findByTestId('database-info');
    expect(within(block).getByText('Banco Criado · 2.50 MB')).toBeTruthy();
    expect(calls.filter((c) => c[0] === 'init_user_database').map((c) => c[1])).toEqual([{ userId: '7', userName: 'Ana', userEmail: 'ana@b.c' }]);
    fireEvent.click(within(block).getByText('Abrir Pasta'));
    await waitFor(() => expect(calls).toContainEqual(['open_url', { url: '/d' }]));
  });

  it('a failed system query shows N/A and hides the database block', async () => {
    useDevModeStore.setState({ isActive: true });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    backEnd(
      {},
      {
        get_system_info: () => {
          throw 'sem uname';
        },
      },
    );
    mount();
    await waitFor(() => expect(within(screen.getByTestId('system-info')).getAllByText('N/A')).toHaveLength(2));
    expect(screen.queryByTestId('database-info')).toBeNull();
  });
});
