import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import * as shell from '@/lib/shell';
import { VirtualizedList } from '@/components/ui/VirtualizedList';
import { EMPTY_MONITOR_STATS, type MonitorStats as Stats } from '@/hooks/useMonitorStats';
import { useMonitoringFilesPaginated } from '@/hooks/useMonitoringFilesPaginated';
import { modeCount, showsGlobalQueueNotice } from '@/pages/Target/MonitoringTab';
import { getFileManagerName } from './fileManagerName';
import { MonitorStats, activeCount } from './MonitorStats';
import i18n from '@/i18n';
import { MonitoringFilesTable, folderTooltip, statusBadge } from './MonitoringFilesTable';

const stats = (over: Partial<Stats>): Stats => ({ ...EMPTY_MONITOR_STATS, ...over });

describe('monitoring view helpers', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'Finder'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Explorer'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'gerenciador de arquivos'],
  ])('%s names the file manager %s', (ua, name) => {
    expect(getFileManagerName(ua)).toBe(name);
  });

  it.each([
    [{ root_path: '/fotos', subfolder: 'a/b' }, '/fotos/a/b'],
    [{ root_path: '/fotos', subfolder: '' }, '/fotos'],
    [{ root_path: null, subfolder: 'a' }, 'a'],
    [{ root_path: null, subfolder: null }, 'Raiz'],
  ])('folder tooltip of %j is %s', (item, text) => {
    expect(folderTooltip(item, 'Raiz')).toBe(text);
  });

  it('labels statuses, unknown ones as themselves', () => {
    expect(statusBadge('hidden_file')).toEqual(['Arquivo oculto', 'destructive']);
    expect(statusBadge('in_server')).toEqual(['No servidor', 'secondary']);
    expect(statusBadge('duplicated')).toEqual(['duplicated', 'outline']);
  });

  it('counts this monitoring’s active files and shows the global-queue notice only while it waits behind others', () => {
    const waiting = stats({ filesDiscovered: 4 });
    expect(showsGlobalQueueNotice(waiting, { pending: 3, uploading: 1 })).toBe(true);
    expect(showsGlobalQueueNotice(waiting, { pending: 0, uploading: 0 })).toBe(false);
    expect(showsGlobalQueueNotice({ ...waiting, filesPendingFolder: 1 }, { pending: 3, uploading: 0 })).toBe(false);
    expect(showsGlobalQueueNotice({ ...waiting, filesUploaded: 1 }, { pending: 3, uploading: 0 })).toBe(false);
    expect(showsGlobalQueueNotice(stats({}), { pending: 3, uploading: 0 })).toBe(false);
    const s = stats({ filesPreparing: 1, filesEnqueued: 2, filesSending: 3, filesDiscovered: 9, filesIgnored: 4, filesUploaded: 5, filesFailed: 6 });
    expect(activeCount(s)).toBe(6);
    expect((['discovered', 'ignored', 'enqueued', 'uploading', 'active', 'uploaded', 'failed'] as const).map((m) => modeCount(m, s))).toEqual([9, 4, 2, 3, 6, 5, 6]);
  });
});

describe('MonitorStats', () => {
  it('opens a table on click or Enter/Space only for a card with files, and highlights the current mode', () => {
    const onIgnored = vi.fn();
    const onFailed = vi.fn();
    const onActive = vi.fn();
    render(
      <MonitorStats
        compact
        stats={stats({ filesIgnored: 2, bytesIgnored: 2048, filesFailed: 0 })}
        activeMode="ignored"
        onIgnoredClick={onIgnored}
        onFailedClick={onFailed}
        onActiveClick={onActive}
      />,
    );
    const ignored = screen.getByTestId('monitor-card-Ignorados');
    expect(ignored.getAttribute('data-active')).toBe('true');
    expect(ignored.textContent).toContain('2 KB');
    fireEvent.click(ignored);
    fireEvent.keyDown(ignored, { key: 'Enter' });
    fireEvent.keyDown(ignored, { key: ' ' });
    expect(onIgnored).toHaveBeenCalledTimes(3);
    const failed = screen.getByTestId('monitor-card-Falhados');
    fireEvent.click(failed);
    fireEvent.keyDown(failed, { key: 'Enter' });
    expect(onFailed).not.toHaveBeenCalled();
    expect(failed.getAttribute('tabindex')).toBeNull();
    // A card without a handler is inert even with files.
    expect(screen.getByTestId('monitor-card-Descobertos').getAttribute('role')).toBeNull();
  });

  it('leaves the ignored card out when asked', () => {
    render(<MonitorStats stats={EMPTY_MONITOR_STATS} showIgnored={false} />);
    expect(screen.queryByTestId('monitor-card-Ignorados')).toBeNull();
    expect(screen.getAllByTestId('monitor-card-count')).toHaveLength(4);
  });
});

describe('VirtualizedList', () => {
  const restore: (() => void)[] = [];
  beforeEach(() => {
    for (const [prop, value] of [
      ['clientHeight', 400],
      ['clientWidth', 800],
      // What a drawn row measures: its estimated height.
      ['offsetHeight', 72],
    ] as const) {
      const original = Object.getOwnPropertyDescriptor(HTMLElement.prototype, prop);
      Object.defineProperty(HTMLElement.prototype, prop, { configurable: true, get: () => value });
      restore.push(() => original && Object.defineProperty(HTMLElement.prototype, prop, original));
    }
  });
  afterEach(() => restore.splice(0).forEach((r) => r()));

  it('draws only the rows in view plus the overscan for 5,000 items', async () => {
    const items = Array.from({ length: 5000 }, (_, i) => `evento ${i}`);
    render(<VirtualizedList items={items} estimateSize={72} renderItem={(e) => <div data-testid="row">{e}</div>} />);
    await waitFor(() => expect(screen.getAllByTestId('row').length).toBeGreaterThan(0));
    const drawn = screen.getAllByTestId('row').length;
    // 400 px / 72 px is 6 rows in view, plus 5 below (none above at the top).
    expect(drawn).toBeGreaterThanOrEqual(6);
    expect(drawn).toBeLessThanOrEqual(6 + 2 * 5);
    expect(screen.getByText('evento 0')).toBeTruthy();
    expect(screen.queryByText('evento 4999')).toBeNull();
    const inner = screen.getByTestId('virtualized-list').firstElementChild as HTMLElement;
    expect(inner.style.height).toBe(`${5000 * 72}px`);
  });

  it('shows its empty message instead of a list', () => {
    const { rerender } = render(<VirtualizedList items={[]} renderItem={() => null} />);
    expect(screen.getByText('Nenhum item encontrado')).toBeTruthy();
    rerender(<VirtualizedList items={[]} renderItem={() => null} emptyMessage="Nenhum log registrado" />);
    expect(screen.getByText('Nenhum log registrado')).toBeTruthy();
    expect(screen.queryByTestId('virtualized-list')).toBeNull();
  });
});

describe('useMonitoringFilesPaginated', () => {
  afterEach(() => vi.restoreAllMocks());

  const page = (p: number, pages: number) => ({ items: [], total: pages * 10, page: p, per_page: 10, total_pages: pages });

  function setup(targetId = 't1') {
    const spy = vi.spyOn(shell, 'invoke').mockImplementation(async (_cmd: string, args?: Record<string, unknown>) => {
      const params = (args as { params: { page: number } }).params;
      return page(params.page, 3) as never;
    });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const hook = renderHook(() => useMonitoringFilesPaginated(targetId, 'discovered', { perPage: 10 }), { wrapper });
    const sent = () => spy.mock.calls.map((c) => (c[1] as { params: Record<string, unknown> }).params);
    return { hook, spy, sent, client };
  }

  it('asks for the page, filters and size, and every filter change goes back to page 1', async () => {
    const { hook, sent } = setup();
    await waitFor(() => expect(hook.result.current.totalPages).toBe(3));
    expect(sent()[0]).toEqual({ target_id: 't1', mode: 'discovered', page: 1, per_page: 10, order_by: 'created_at', order_dir: 'DESC' });
    act(() => hook.result.current.nextPage());
    await waitFor(() => expect(hook.result.current.currentPage).toBe(2));
    act(() => hook.result.current.goToPage(3));
    await waitFor(() => expect(hook.result.current.currentPage).toBe(3));
    act(() => hook.result.current.nextPage()); // already on the last page
    act(() => hook.result.current.setFilters({ search: 'IMG', status: 'hidden_file' }));
    await waitFor(() => expect(sent().at(-1)).toMatchObject({ page: 1, search: 'IMG', status: 'hidden_file' }));
    act(() => hook.result.current.setFilters({ search: undefined }));
    await waitFor(() => expect(sent().at(-1)).not.toHaveProperty('search'));
    act(() => hook.result.current.goToPage(2));
    await waitFor(() => expect(hook.result.current.currentPage).toBe(2));
    act(() => hook.result.current.setPerPage(100));
    await waitFor(() => expect(sent().at(-1)).toMatchObject({ page: 1, per_page: 100, status: 'hidden_file' }));
    act(() => hook.result.current.clearFilters());
    await waitFor(() => expect(sent().at(-1)).toEqual({ target_id: 't1', mode: 'discovered', page: 1, per_page: 100, order_by: 'created_at', order_dir: 'DESC' }));
    expect(sent().map((p) => p.page)).not.toContain(4);
    act(() => hook.result.current.goToPage(0));
    expect(hook.result.current.filters).toEqual({ order_by: 'created_at', order_dir: 'DESC' });
  });

  it('keeps a page fresh for 30 s: going back to it asks nothing, refresh asks again', async () => {
    const { hook, spy } = setup();
    await waitFor(() => expect(hook.result.current.totalPages).toBe(3));
    act(() => hook.result.current.goToPage(2));
    await waitFor(() => expect(hook.result.current.currentPage).toBe(2));
    act(() => hook.result.current.goToPage(1));
    await waitFor(() => expect(hook.result.current.currentPage).toBe(1));
    expect(spy).toHaveBeenCalledTimes(2);
    await act(() => hook.result.current.refresh());
    expect(spy).toHaveBeenCalledTimes(3);
  });

  it('asks nothing without a target', async () => {
    const { hook, spy } = setup('');
    await new Promise((r) => setTimeout(r, 50));
    expect(spy).not.toHaveBeenCalled();
    expect(hook.result.current.items).toEqual([]);
    expect(hook.result.current.totalPages).toBe(0);
  });
});

describe('MonitoringFilesTable', () => {
  afterEach(async () => {
    vi.restoreAllMocks();
    await i18n.changeLanguage('pt');
  });

  const file = { file_id: 3, target_id: 't1', file_path: '/fotos/dia 1/IMG_1.jpg', file_name: 'IMG_1.jpg', media_type: 'photo', file_size: 2048, status: 'valid', created_at: '2026-03-01 10:00:00' };

  async function table(opened: (path: string) => Promise<unknown>) {
    const spy = vi.spyOn(shell, 'invoke').mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'open_file_location') return (await opened((args as { path: string }).path)) as never;
      return { items: [file], total: 1, page: 1, per_page: 50, total_pages: 1 } as never;
    });
    const { toast } = await import('sonner');
    const error = vi.spyOn(toast, 'error').mockReturnValue(1);
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={client}>
        <MonitoringFilesTable targetId="t1" mode="discovered" isVisible />
      </QueryClientProvider>,
    );
    await waitFor(() => expect(screen.getByText('IMG_1.jpg')).toBeTruthy());
    return { spy, error };
  }

  // jsdom has no layout: the width check is the browser test's; here, the rule that gives it.
  it('wraps a long name inside its cell and keeps it whole in its title, the folder cut inside its own', async () => {
    await table(async () => null);
    const name = screen.getByTestId('monitoring-file-name');
    expect(name.getAttribute('title')).toBe('IMG_1.jpg');
    expect(name.className.split(' ')).toEqual(expect.arrayContaining(['break-all', 'min-w-0']));
    expect(name.className).not.toContain('truncate');
    const folder = screen.getByText('Raiz');
    expect(folder.className.split(' ')).toEqual(expect.arrayContaining(['truncate', 'max-w-[180px]']));
    expect(folder.closest('td')?.getAttribute('title')).toBe('Raiz');
  });

  it('opens the row\'s file in the file manager', async () => {
    const { spy, error } = await table(async () => null);
    fireEvent.click(screen.getByTitle('Abrir no Finder'));
    await waitFor(() => expect(spy).toHaveBeenCalledWith('open_file_location', { path: '/fotos/dia 1/IMG_1.jpg' }));
    expect(error).not.toHaveBeenCalled();
  });

  it.each([
    ['pt', { kind: 'NotFound', message: 'Arquivo não encontrado: /fotos/dia 1/IMG_1.jpg' }, 'Abrir no Finder', 'Arquivo não encontrado: /fotos/dia 1/IMG_1.jpg'],
    ['pt', {}, 'Abrir no Finder', 'Erro ao abrir no Finder'],
    ['en', null, 'Show in file manager', 'Error opening in file manager'],
    ['en', 'Erro ao abrir pasta', 'Show in file manager', 'Failed to open folder'],
  ])('in %s a failure %j of the button titled %s toasts %s', async (lng, failure, title, text) => {
    await i18n.changeLanguage(lng);
    const { error } = await table(async () => Promise.reject(failure));
    fireEvent.click(screen.getByTitle(title));
    await waitFor(() => expect(error).toHaveBeenCalledWith(text));
  });
});
