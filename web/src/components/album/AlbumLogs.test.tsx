import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import * as shell from '@/lib/shell';
import i18n from '@/i18n';
import AlbumLogsTab from './AlbumLogsTab';

interface Row {
  id: string;
  target_id: string;
  level: string;
  event_type: string;
  message: string;
}

// A business log of two albums, filtered and paged the way query_logs_paginated does it.
function logOf(counts: Record<string, number>) {
  const rows: Row[] = [];
  for (const [target, n] of Object.entries(counts))
    for (let i = 0; i < n; i++)
      rows.push({
        id: `${target}-${i}`,
        target_id: target,
        level: i % 10 === 0 ? 'error' : 'info',
        event_type: i % 2 ? 'upload.completed' : 'monitoring.started',
        message: `${target} evento ${i}`,
      });
  const requests: Record<string, unknown>[] = [];
  const invoke = vi.spyOn(shell, 'invoke').mockImplementation(async (name: string, args?: Record<string, unknown>) => {
    if (name === 'get_event_types') return ['monitoring.started', 'upload.completed'] as never;
    if (name !== 'query_logs_paginated') return null as never;
    const p = (args as { params: Record<string, unknown> }).params;
    requests.push(p);
    const match = rows.filter(
      (r) =>
        (p.target_id === undefined || r.target_id === p.target_id) &&
        (p.level === undefined || r.level === p.level) &&
        (p.event_type === undefined || r.event_type === p.event_type) &&
        (p.search === undefined || r.message.includes(String(p.search))),
    );
    const page = Number(p.page);
    const per = Number(p.per_page);
    const items = match.slice((page - 1) * per, page * per).map((r) => ({
      ...r,
      details: null,
      target_name: null,
      file_id: null,
      file_path: `/fotos/${r.id}.jpg`,
      file_name: null,
      upload_id: null,
      monitoring_id: null,
      notification_id: null,
      created_at: '2026-03-01 10:00:00',
    }));
    return { items, total: match.length, page, per_page: per, total_pages: Math.ceil(match.length / per) } as never;
  });
  return { invoke, requests };
}

function show(ui: React.ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const wrap = (node: React.ReactNode) => <QueryClientProvider client={client}>{node}</QueryClientProvider>;
  const view = render(wrap(ui));
  return { ...view, rerender: (node: React.ReactNode) => view.rerender(wrap(node)) };
}

const shownMessages = () => screen.getAllByTestId('album-log-row').map((r) => within(r).getByTitle(/evento/).textContent);

describe('AlbumLogs', () => {
  it('lists only its target, pages through 300 rows and keeps the target through filters and clearing', async () => {
    const { requests } = logOf({ A: 300, B: 40 });
    show(<AlbumLogsTab albumId="A" targetType="album" albumName="Casamento" />);
    await screen.findByText('Logs do Álbum (300)');
    expect(screen.getByText('Casamento')).toBeTruthy();
    expect(requests[0]).toMatchObject({ target_id: 'A', page: 1, per_page: 50 });
    expect(shownMessages()).toHaveLength(50);
    expect(shownMessages().every((m) => m?.startsWith('A '))).toBe(true);

    expect(screen.getByText('Página 1 de 6')).toBeTruthy();
    expect((screen.getByText('Anterior') as HTMLButtonElement).disabled).toBe(true);
    for (let p = 2; p <= 6; p++) {
      fireEvent.click(screen.getByText('Próxima'));
      await screen.findByText(`Página ${p} de 6`);
    }
    expect((screen.getByText('Próxima') as HTMLButtonElement).disabled).toBe(true);
    expect(shownMessages()[0]).toBe('A evento 250');

    fireEvent.click(screen.getByText('Filtros'));
    fireEvent.change(screen.getByLabelText('Nível'), { target: { value: 'error' } });
    fireEvent.click(screen.getByText('Aplicar Filtros'));
    await screen.findByText('Logs do Álbum (30)');
    expect(requests.at(-1)).toMatchObject({ target_id: 'A', level: 'error', page: 1 });
    // 30 rows fit on one page: no paging controls.
    expect(screen.queryByTestId('album-logs-paging')).toBeNull();
    expect(within(screen.getByText('Filtros').closest('button')!).getByText('1')).toBeTruthy();

    fireEvent.click(screen.getByText('Filtros'));
    fireEvent.click(screen.getByText('Limpar'));
    await screen.findByText('Logs do Álbum (300)');
    expect(requests.at(-1)).toEqual({ page: 1, per_page: 50, target_id: 'A' });
    expect(requests.every((r) => r.target_id === 'A')).toBe(true);
  });

  it('offers "Limpar Filtros" on an empty filtered result and shows the same empty view on a failure', async () => {
    const { invoke } = logOf({ A: 3 });
    show(<AlbumLogsTab albumId="A" targetType="evento" />);
    await screen.findByText('Logs do Evento (3)');
    fireEvent.click(screen.getByText('Filtros'));
    fireEvent.change(screen.getByPlaceholderText('Buscar em mensagem...'), { target: { value: 'nada' } });
    fireEvent.click(screen.getByText('Aplicar Filtros'));
    await screen.findByText('Nenhum log encontrado');
    fireEvent.click(screen.getByText('Limpar Filtros'));
    await screen.findByText('Logs do Evento (3)');

    invoke.mockRejectedValue({ Database: 'Database não inicializado. Faça login primeiro.' });
    fireEvent.click(screen.getByText('Atualizar'));
    await screen.findByText('Nenhum log encontrado');
    expect(screen.getByText('Logs do Evento (0)')).toBeTruthy();
    expect(screen.queryByText('Limpar Filtros')).toBeNull();
  });

  it('moving to another target shows that target alone, from its first page', async () => {
    const { requests } = logOf({ A: 120, B: 7 });
    const view = show(<AlbumLogsTab albumId="A" targetType="album" />);
    await screen.findByText('Logs do Álbum (120)');
    fireEvent.click(screen.getByText('Próxima'));
    await screen.findByText('Página 2 de 3');
    view.rerender(<AlbumLogsTab albumId="B" targetType="album" />);
    await screen.findByText('Logs do Álbum (7)');
    expect(shownMessages().every((m) => m?.startsWith('B '))).toBe(true);
    expect(requests.at(-1)).toMatchObject({ target_id: 'B', page: 1 });
  });

  it('groups the total with the digits of the interface language', async () => {
    logOf({ A: 1234 });
    await act(() => i18n.changeLanguage('en'));
    try {
      show(<AlbumLogsTab albumId="A" targetType="album" />);
      await screen.findByText('Page 1 of 25');
      await waitFor(() => expect(screen.getByTestId('album-logs-heading').textContent).toContain('1,234'));
    } finally {
      await act(() => i18n.changeLanguage('pt'));
    }
  });
});
