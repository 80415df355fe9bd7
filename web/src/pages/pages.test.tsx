import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import * as shell from '@/lib/shell';
import { apiClient } from '@/services/api';
import { useAuthStore } from '@/store/authStore';
import Albums from './Albums';
import Queues from './Queues';
import SelectAlbum from './SelectAlbum';
import Target from './Target/Target';

const albums = [
  { id: 'a1', title: 'Casamento', status: 1, status_desc: 'online', is_owner: true },
  { id: 'a2', title: 'Corrida', status: 1, status_desc: 'online', is_owner: false, is_admin: false, is_subscribed: false },
];

function commands(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return vi.spyOn(shell, 'invoke').mockImplementation(async (name: string, args?: Record<string, unknown>) => {
    if (overrides[name]) return overrides[name](args ?? {});
    if (name === 'get_uploads_stats') return [0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
    if (name === 'get_targets_stats') return [{ target_id: 'a1', discovered: 4, uploaded: 2 }];
    if (name === 'query_uploads_paginated') return { items: [], total: 0, page: 1, per_page: 50, total_pages: 0 };
    if (name === 'get_cached_folders') return [];
    return null;
  });
}

function mount(path: string, element: React.ReactNode, route = '*') {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[path]}>
        <Routes>
          <Route path={route} element={element} />
          <Route path="*" element={<div data-testid="elsewhere" />} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

describe('pages', () => {
  beforeEach(() => {
    useAuthStore.setState({
      isAuthenticated: true,
      user: { id: 1, nome: 'Ana', email: 'a@b.c', moeda: 'BRL', is_pro: false, tipo: 'f', created_at: '', updated_at: '' },
    });
  });

  it('albums list: rows, counts, blocked row', async () => {
    commands();
    vi.spyOn(apiClient, 'get').mockResolvedValue({ data: albums, meta: { current_page: 1, last_page: 1, total: 2, per_page: 24 } });
    mount('/albums', <Albums />);
    await screen.findByText('Casamento');
    await screen.findByText('4');
    expect(screen.getAllByTestId('blocked-badge')).toHaveLength(1);
    fireEvent.click(screen.getByText('Corrida'));
    expect(screen.queryByTestId('elsewhere')).toBeNull();
  });

  it('target page: manual upload tab enqueues the accepted pick', async () => {
    const invoke = commands({ add_manual_upload_items_batch: () => 1 });
    vi.spyOn(shell, 'open').mockResolvedValue(['/m/a.png', '/m/b.jpg']);
    vi.spyOn(apiClient, 'get').mockImplementation(async (p: string) => (p.endsWith('/a1') ? { data: { id: 'a1', title: 'Casamento', is_owner: true } } : { data: [] }));
    mount('/upload/album/a1?tab=upload', <Target />, '/upload/album/:albumId');
    await screen.findByTestId('target-title');
    fireEvent.click(await screen.findByTestId('drop-zone'));
    await waitFor(() => expect(invoke).toHaveBeenCalledWith('add_manual_upload_items_batch', { paths: ['/m/b.jpg'], targetId: 'a1', folderId: null, folderName: null }));
    expect(await screen.findByTestId('upload-error')).toHaveProperty('textContent', 'Formato não suportado: a.png');
  });

  it('queue page sends preparing,pending for status=pending', async () => {
    const invoke = commands();
    vi.spyOn(apiClient, 'get').mockResolvedValue({ data: [] });
    mount('/queues?status=pending', <Queues />);
    await waitFor(() => expect(invoke).toHaveBeenCalledWith('query_uploads_paginated', { params: { page: 1, per_page: 50, status: 'preparing,pending' } }));
    expect((await screen.findByTestId('card-pending')).getAttribute('data-active')).toBe('true');
  });

  it('select-album enqueues the handed-over files and clears the pending key after the answer', async () => {
    localStorage.setItem('orvane_pending_cli_files', JSON.stringify(['/m/x.jpg', '/m/y.jpg']));
    const invoke = commands({ add_manual_upload_items_batch: () => 2 });
    vi.spyOn(apiClient, 'get').mockResolvedValue({ data: albums });
    mount('/select-album', <SelectAlbum />);
    await screen.findByText('/m/x.jpg');
    const select = (await screen.findByTestId('handover-target')) as HTMLSelectElement;
    await waitFor(() => expect(select.options.length).toBeGreaterThan(1));
    fireEvent.change(select, { target: { value: 'album:a1' } });
    expect(localStorage.getItem('orvane_pending_cli_files')).not.toBeNull();
    fireEvent.click(screen.getByTestId('handover-enqueue'));
    await waitFor(() => expect(invoke).toHaveBeenCalledWith('add_manual_upload_items_batch', { paths: ['/m/x.jpg', '/m/y.jpg'], targetId: 'a1', folderId: null, folderName: null }));
    await waitFor(() => expect(localStorage.getItem('orvane_pending_cli_files')).toBeNull());
    const order = invoke.mock.calls.map((c) => c[0]);
    expect(order.indexOf('ensure_target_exists')).toBeLessThan(order.indexOf('add_manual_upload_items_batch'));
    expect(screen.queryByText('Corrida')).toBeNull();
  });
});
