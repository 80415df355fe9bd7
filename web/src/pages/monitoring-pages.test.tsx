import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import * as shell from '@/lib/shell';
import { useDevModeStore } from '@/store/devModeStore';
import SystemLogs from './SystemLogs';
import Monitorings, { monitoringStatusLabel } from './Monitorings';

vi.mock('@/components/ui/AppHeader', () => ({ AppHeader: () => null }));

describe('pages', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    useDevModeStore.setState({ isActive: false });
  });

  it('sends /system-logs to /settings without developer mode', () => {
    useDevModeStore.setState({ isActive: false });
    render(
      <MemoryRouter initialEntries={['/system-logs']}>
        <Routes>
          <Route path="/system-logs" element={<SystemLogs />} />
          <Route path="/settings" element={<p>settings page</p>} />
        </Routes>
      </MemoryRouter>,
    );
    expect(screen.getByText('settings page')).toBeTruthy();
  });

  it('labels only active monitorings as active and offers no stop for a paused one', async () => {
    expect([monitoringStatusLabel('active'), monitoringStatusLabel('paused'), monitoringStatusLabel('stopped')]).toEqual(['🟢 Ativo', '⚪ Parado', '⚪ Parado']);
    const row = (id: number, status: string) => ({
      id,
      target_id: `t${id}`,
      target_type: 'album',
      target_name: `Album ${id}`,
      folder_path: `/fotos/${id}`,
      include_subdirs: true,
      status,
      total_files_discovered: 3,
      total_files_uploaded: 1,
      created_at: '',
      updated_at: '',
    });
    // t3 is recorded active, but the program does not watch it.
    const watched = ['t1'];
    vi.spyOn(shell, 'invoke').mockImplementation(async (cmd: string) =>
      (cmd === 'get_active_monitors' ? watched : [row(1, 'active'), row(2, 'paused'), row(3, 'active')]) as never,
    );
    render(
      <MemoryRouter>
        <Monitorings />
      </MemoryRouter>,
    );
    await waitFor(() => expect(screen.getByText('🟢 Ativo')).toBeTruthy());
    expect(screen.getByTestId('monitoring-status-t2').textContent).toBe('⚪ Parado');
    expect(screen.getByTestId('monitoring-status-t3').textContent).toBe('⚪ ParadoO programa não está monitorando esta pasta');
    // The recorded status still offers its stop.
    expect(screen.getAllByLabelText('Parar monitoramento')).toHaveLength(2);
  });
});
