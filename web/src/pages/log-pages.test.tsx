import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { toast } from 'sonner';
import * as shell from '@/lib/shell';
import { useDevModeStore } from '@/store/devModeStore';
import Logs from './Logs';
import SystemLogs from './SystemLogs';

vi.mock('@/components/ui/AppHeader', () => ({ AppHeader: () => null }));

const page = (items: unknown[] = []) => ({ items, total: items.length, page: 1, per_page: 50, total_pages: items.length ? 1 : 0 });

function backEnd(cleanup: (name: string) => unknown) {
  return vi.spyOn(shell, 'invoke').mockImplementation(async (name: string) => {
    if (name === 'query_logs_paginated' || name === 'query_system_logs_paginated') return page() as never;
    if (name === 'get_event_types') return ['upload.completed'] as never;
    if (name.startsWith('cleanup_old')) return cleanup(name) as never;
    return null as never;
  });
}

function show(ui: React.ReactNode) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter>{ui}</MemoryRouter>
    </QueryClientProvider>,
  );
}

const pages = [
  {
    name: 'business log',
    ui: () => <Logs />,
    listing: 'query_logs_paginated',
    command: 'cleanup_old_logs',
    title: 'Limpar Logs Antigos',
    question: 'Deseja remover logs com mais de 30 dias? Esta ação não pode ser desfeita.',
    removed: '7 logs antigos removidos',
    consoleText: 'Erro ao limpar logs:',
    fallback: 'Erro ao limpar logs',
  },
  {
    name: 'system log',
    ui: () => <SystemLogs />,
    listing: 'query_system_logs_paginated',
    command: 'cleanup_old_system_logs',
    title: 'Limpar System Logs Antigos',
    question: 'Deseja remover system logs com mais de 30 dias? Esta acao nao pode ser desfeita.',
    removed: '7 system logs antigos removidos',
    consoleText: 'Erro ao limpar system logs:',
    fallback: 'Erro ao limpar system logs',
  },
];

describe.each(pages)('$name page clean-up', (p) => {
  beforeEach(() => useDevModeStore.setState({ isActive: true }));
  afterEach(() => useDevModeStore.setState({ isActive: false }));

  const listings = (invoke: ReturnType<typeof backEnd>) => invoke.mock.calls.filter((c) => c[0] === p.listing).length;

  it('asks first and does nothing when the user declines', async () => {
    const invoke = backEnd(() => 7);
    const ask = vi.spyOn(shell, 'confirm').mockResolvedValue(false);
    show(p.ui());
    fireEvent.click(await screen.findByText('Limpar Antigos'));
    await waitFor(() => expect(ask).toHaveBeenCalledTimes(1));
    expect(ask).toHaveBeenCalledWith(p.question, { title: p.title, kind: 'warning', okLabel: 'Sim, Limpar', cancelLabel: 'Cancelar' });
    expect(invoke.mock.calls.some((c) => c[0] === p.command)).toBe(false);
  });

  it('removes rows older than 30 days, toasts the count and reads the page again', async () => {
    const invoke = backEnd(() => 7);
    vi.spyOn(shell, 'confirm').mockResolvedValue(true);
    const success = vi.spyOn(toast, 'success').mockReturnValue(1);
    show(p.ui());
    await waitFor(() => expect(listings(invoke)).toBe(1));
    fireEvent.click(screen.getByText('Limpar Antigos'));
    await waitFor(() => expect(success).toHaveBeenCalledWith(p.removed));
    expect(invoke).toHaveBeenCalledWith(p.command, { days: 30 });
    await waitFor(() => expect(listings(invoke)).toBe(2));
  });

  it('a failed clean-up shows the failure and leaves the page as it was', async () => {
    const invoke = backEnd(() => {
      throw { Database: 'disco cheio' };
    });
    vi.spyOn(shell, 'confirm').mockResolvedValue(true);
    const error = vi.spyOn(toast, 'error').mockReturnValue(1);
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    show(p.ui());
    await waitFor(() => expect(listings(invoke)).toBe(1));
    fireEvent.click(screen.getByText('Limpar Antigos'));
    await waitFor(() => expect(error).toHaveBeenCalledTimes(1));
    expect(logged).toHaveBeenCalledWith(p.consoleText, { Database: 'disco cheio' });
    expect(listings(invoke)).toBe(1);
  });
});

describe('log page filters', () => {
  beforeEach(() => useDevModeStore.setState({ isActive: true }));
  afterEach(() => useDevModeStore.setState({ isActive: false }));

  const lastParams = (invoke: ReturnType<typeof backEnd>, listing: string) =>
    (invoke.mock.calls.filter((c) => c[0] === listing).at(-1)?.[1] as { params: Record<string, unknown> }).params;

  it('the business log applies only the filled inputs and clearing drops them', async () => {
    const invoke = backEnd(() => 0);
    show(<Logs />);
    await waitFor(() => expect(lastParams(invoke, 'query_logs_paginated')).toEqual({ page: 1, per_page: 50 }));
    fireEvent.click(screen.getByText('Filtros'));
    fireEvent.change(screen.getByPlaceholderText('Buscar em mensagem...'), { target: { value: 'praia' } });
    fireEvent.click(screen.getByText('Aplicar Filtros'));
    await waitFor(() => expect(lastParams(invoke, 'query_logs_paginated')).toEqual({ page: 1, per_page: 50, search: 'praia' }));
    expect(screen.queryByPlaceholderText('Buscar em mensagem...')).toBeNull();
    fireEvent.click(screen.getByText('Filtros'));
    expect((screen.getByPlaceholderText('Buscar em mensagem...') as HTMLInputElement).value).toBe('praia');
    fireEvent.click(screen.getByText('Limpar'));
    await waitFor(() => expect(lastParams(invoke, 'query_logs_paginated')).toEqual({ page: 1, per_page: 50 }));
  });

  it('the system log sends DEBUG as level 0 and counts it as a filter', async () => {
    const invoke = backEnd(() => 0);
    show(<SystemLogs />);
    await waitFor(() => expect(lastParams(invoke, 'query_system_logs_paginated')).toEqual({ page: 1, per_page: 50 }));
    fireEvent.click(screen.getByText('Filtros'));
    fireEvent.change(screen.getByDisplayValue('Todos'), { target: { value: '0' } });
    fireEvent.change(screen.getByPlaceholderText('Ex: upload-service'), { target: { value: 'upload-service' } });
    fireEvent.click(screen.getByText('Aplicar Filtros'));
    await waitFor(() =>
      expect(lastParams(invoke, 'query_system_logs_paginated')).toEqual({ page: 1, per_page: 50, level: 0, context_service: 'upload-service' }),
    );
    expect(screen.getByText('2')).toBeTruthy();
  });
});

describe('system log detail dialog', () => {
  const row = {
    id: 42,
    timestamp: '2026-03-01 12:00:00',
    level: 3,
    message: 'Falha no envio',
    correlation_id: 'corr-1',
    user_id: '7',
    context_service: 'orvane-uploader',
    context_function: 'send',
    context_file: 'upload.ts',
    context_line: 10,
    error_name: 'TypeError',
    error_message: 'x is undefined',
    error_stack: 'TypeError: x is undefined\n    at send',
    metadata: '{"a":1}',
  } as never;
  let writeText: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  });
  afterEach(() => vi.useRealTimers());

  it('turns each copy button into the check mark for 2000 ms after a successful copy', async () => {
    const { act } = await import('@testing-library/react');
    const { LogDetailModal } = await import('./SystemLogs');
    const success = vi.spyOn(toast, 'success');
    vi.useFakeTimers();
    render(<LogDetailModal row={row} onClose={() => undefined} />);
    const buttons = screen.getAllByRole('button', { name: 'Copiar' });
    expect(buttons).toHaveLength(4);
    const texts = ['corr-1', 'Falha no envio', 'TypeError: x is undefined\n    at send', '{"a":1}'];
    for (const [i, button] of buttons.entries()) {
      await act(async () => {
        fireEvent.click(button);
      });
      expect(writeText).toHaveBeenLastCalledWith(texts[i]);
      expect(button.querySelector('[data-testid="copied-mark"]')).not.toBeNull();
      act(() => vi.advanceTimersByTime(1999));
      expect(button.querySelector('[data-testid="copied-mark"]')).not.toBeNull();
      act(() => vi.advanceTimersByTime(1));
      expect(button.querySelector('[data-testid="copied-mark"]')).toBeNull();
    }
    expect(success).toHaveBeenCalledTimes(4);
    expect(success).toHaveBeenCalledWith('Copiado para a area de transferencia');

    // A failed copy shows nothing.
    writeText.mockRejectedValueOnce(new Error('denied'));
    await act(async () => {
      fireEvent.click(buttons[1]);
    });
    expect(buttons[1].querySelector('[data-testid="copied-mark"]')).toBeNull();
    expect(success).toHaveBeenCalledTimes(4);
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' })],
    ['its close button', () => fireEvent.click(screen.getByRole('button', { name: 'Fechar' }))],
  ])('closes with %s', async (_how, close) => {
    const { LogDetailModal } = await import('./SystemLogs');
    const onClose = vi.fn();
    render(<LogDetailModal row={row} onClose={onClose} />);
    expect(screen.getByRole('dialog')).toBeTruthy();
    close();
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
