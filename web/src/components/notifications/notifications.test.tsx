import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router-dom';
import i18n from '@/i18n';
import * as shell from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { useNotificationStore } from '@/store/notificationStore';
import type { BackendNotification, Notification, NotificationData } from '@/types/notification.types';
import NotificationCenter, { filterNotifications, groupNotifications } from './NotificationCenter';
import { formatFileSize } from './NotificationDetailsPopup';

let seq = 0;
function note(type: string, data: Partial<NotificationData> = {}, extra: Partial<Notification> = {}): Notification {
  seq += 1;
  return {
    id: `n${seq}`,
    type,
    target_id: 't1',
    read_at: null,
    created_at: '2026-03-01 10:00:00',
    data: { title: 'título', message: 'mensagem', count: 1, target_name: 'Festa', ...data },
    ...extra,
  };
}

const asRow = (n: Notification): BackendNotification => ({ ...n, data: JSON.stringify(n.data) });

function commands(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return vi.spyOn(shell, 'invoke').mockImplementation(async (name: string, args?: Record<string, unknown>) => {
    const h = handlers[name];
    return (h ? h(args ?? {}) : null) as never;
  });
}

function mount(list: Notification[]) {
  useNotificationStore.setState({ notifications: list, unreadCount: list.filter((n) => !n.read_at).length, isLoading: false, showHidden: false });
  return render(
    <MemoryRouter>
      <NotificationCenter />
    </MemoryRouter>,
  );
}

const rows = () => screen.queryAllByTestId('notification-row');
const noFilters = { showOnlyUnread: false, typeFilters: new Set<string>(), dateFrom: '', dateTo: '', searchQuery: '', clientSearch: true };

beforeEach(() => {
  useAuthStore.setState({
    isAuthenticated: true,
    user: { id: 1, nome: 'Ana', email: 'a@b.c', moeda: 'BRL', is_pro: false, tipo: 'f', created_at: '', updated_at: '' },
  });
});
afterEach(() => vi.restoreAllMocks());

describe('shown list', () => {
  it('a period ending on a day keeps that day up to its last millisecond, local time', () => {
    const day = (h: number, m: number, s: number, ms: number) => new Date(2026, 2, 1, h, m, s, ms).toISOString().replace('T', ' ').replace('Z', '');
    const list = [
      note('completed', {}, { created_at: day(0, 0, 0, 0) }),
      note('completed', {}, { created_at: day(23, 59, 59, 999) }),
      note('completed', {}, { created_at: new Date(2026, 2, 2, 0, 0, 0, 0).toISOString().replace('T', ' ').replace('Z', '') }),
      note('completed', {}, { created_at: new Date(2026, 1, 28, 23, 59, 59, 999).toISOString().replace('T', ' ').replace('Z', '') }),
      note('completed', {}, { created_at: 'nunca' }),
    ];
    const shown = filterNotifications(list, { ...noFilters, dateFrom: '2026-03-01', dateTo: '2026-03-01' });
    expect(shown.map((n) => n.id)).toEqual([list[0].id, list[1].id, list[4].id]);
  });

  it('combines the read state, the kinds and the visible texts', () => {
    const list = [
      note('error', { error_details: 'Disco cheio' }),
      note('completed', { preview: ['praia.jpg'], count: 1 }, { read_at: '2026-03-01 11:00:00' }),
      note('discovered', { files: [{ name: 'IMG_001.JPG', size: 1, path: '/f/IMG_001.JPG' }] }),
    ];
    expect(filterNotifications(list, { ...noFilters, showOnlyUnread: true }).map((n) => n.type)).toEqual(['error', 'discovered']);
    expect(filterNotifications(list, { ...noFilters, typeFilters: new Set(['completed', 'error']) }).map((n) => n.type)).toEqual(['error', 'completed']);
    expect(filterNotifications(list, { ...noFilters, searchQuery: ' PRAIA ' }).map((n) => n.type)).toEqual(['completed']);
    expect(filterNotifications(list, { ...noFilters, searchQuery: 'img_001' }).map((n) => n.type)).toEqual(['discovered']);
    expect(filterNotifications(list, { ...noFilters, searchQuery: 'disco' }).map((n) => n.type)).toEqual(['error']);
    // Full-text results in force: the query is not applied again on the client.
    expect(filterNotifications(list, { ...noFilters, searchQuery: 'zzz', clientSearch: false })).toHaveLength(3);
  });

  it('groups by target id in order of first appearance, two targets of one name apart', () => {
    const list = [note('completed', { target_name: 'Festa' }, { target_id: 'a' }), note('error', {}, { target_id: null }), note('completed', { target_name: 'Festa' }, { target_id: 'b' }), note('invalid', {}, { target_id: 'a' })];
    const groups = groupNotifications(list, 'Sem álbum/evento');
    expect(groups.map((g) => [g.key, g.name, g.items.length])).toEqual([
      ['a', 'Festa', 2],
      ['sem-target', 'Festa', 1],
      ['b', 'Festa', 1],
    ]);
    expect(groupNotifications([note('error', { target_name: '' }, { target_id: null })], 'Sem álbum/evento')[0].name).toBe('Sem álbum/evento');
  });

  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [2048, '2 KB'],
    [1536 * 1024, '1.5 MB'],
    [1048575, '1024 KB'],
    [3 * 1024 ** 3, '3 GB'],
    [2048 * 1024 ** 3, '2048 GB'],
  ])('file size %s shows as %s', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe('notification center page', () => {
  afterEach(async () => {
    await i18n.changeLanguage('pt');
  });

  it('shows the empty state with its two ways out', () => {
    commands();
    mount([]);
    expect(screen.getByText('Nenhuma notificação')).toBeTruthy();
    expect(screen.getByText('Fazer Upload')).toBeTruthy();
    expect(screen.getByText('Configurar Monitoramento')).toBeTruthy();
  });

  it('lists rows in the interface language; kind badges count the whole history while a filter narrows', () => {
    commands();
    const list = [note('completed', { count: 3, preview: ['a.jpg', 'b.jpg'] }), note('error', { error_details: 'Disco cheio' }), note('completed', { count: 1 }, { read_at: '2026-03-01 11:00:00' })];
    mount(list);
    expect(screen.getByText('3 arquivos enviados para Festa')).toBeTruthy();
    expect(screen.getByText('a.jpg, b.jpg... e mais 1')).toBeTruthy();
    expect(screen.getByText('Arquivos: a.jpg, b.jpg e mais 1')).toBeTruthy();
    expect(screen.getByTestId('notifications-summary').textContent).toBe('2 não lida(s) • 3 de 3 exibidas');
    fireEvent.click(screen.getByTestId('kind-filter-error'));
    expect(rows()).toHaveLength(1);
    expect(screen.getByTestId('kind-filter-completed').textContent).toBe('Concluídos (2)');
    expect(screen.getByTestId('kind-filter-error').textContent).toBe('Erros (1)');
    expect(screen.getByTestId('kind-filter-discovered').textContent).toBe('Descobertos (0)');
    expect(screen.getByTestId('notifications-summary').textContent).toContain('1 de 3 exibidas');
    fireEvent.click(screen.getByText('Limpar (1)'));
    fireEvent.click(screen.getByText('Apenas Não Lidas'));
    expect(rows()).toHaveLength(2);
  });

  it('in English, searches on the client against the English texts and never calls the full-text search', async () => {
    const invoke = commands();
    await act(() => i18n.changeLanguage('en'));
    mount([note('discovered', { count: 4 }), note('completed', { count: 2 })]);
    vi.useFakeTimers();
    try {
      fireEvent.change(screen.getByTestId('notification-search'), { target: { value: 'detected' } });
      expect(rows()).toHaveLength(1);
      expect(screen.getByText('4 files detected for Festa')).toBeTruthy();
      // Well past the wait of the Portuguese search.
      await act(() => vi.advanceTimersByTimeAsync(1000));
    } finally {
      vi.useRealTimers();
    }
    expect(invoke.mock.calls.some((c) => c[0] === 'search_notifications')).toBe(false);
  });

  it('in Portuguese, waits 300 ms, then shows the full-text results', async () => {
    const hit = note('invalid', { count: 2, target_name: 'Praia' });
    const invoke = commands({ search_notifications: () => [asRow(hit)] });
    mount([note('discovered'), note('completed')]);
    const searches = () => invoke.mock.calls.filter((c) => c[0] === 'search_notifications').length;
    vi.useFakeTimers();
    try {
      fireEvent.change(screen.getByTestId('notification-search'), { target: { value: 'foto ' } });
      await act(() => vi.advanceTimersByTimeAsync(299));
      expect(searches()).toBe(0);
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(searches()).toBe(1);
    } finally {
      vi.useRealTimers();
    }
    await waitFor(() => expect(screen.getByText('1 resultado(s) encontrado(s) (busca FTS5)')).toBeTruthy());
    expect(invoke.mock.calls.filter((c) => c[0] === 'search_notifications')).toEqual([['search_notifications', { query: 'foto ', limit: 100 }]]);
    expect(rows()).toHaveLength(1);
    expect(screen.getByText('2 arquivos inválidos para Praia')).toBeTruthy();
  });

  it('a search answer that arrives after the field was cleared does not replace the list', async () => {
    let answer: (v: unknown) => void = () => undefined;
    commands({ search_notifications: () => new Promise((r) => (answer = r)) });
    mount([note('discovered'), note('completed')]);
    fireEvent.change(screen.getByTestId('notification-search'), { target: { value: 'foto' } });
    await screen.findByTestId('search-spinner');
    fireEvent.change(screen.getByTestId('notification-search'), { target: { value: '' } });
    await act(async () => answer([asRow(note('invalid'))]));
    expect(rows()).toHaveLength(2);
    expect(screen.queryByText(/busca FTS5\)/)).toBeNull();
  });

  it('a failed full-text search falls back to the client-side search', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    commands({
      search_notifications: () => {
        throw 'fts indisponível';
      },
    });
    mount([note('discovered', { count: 5 }), note('completed', { count: 2 })]);
    fireEvent.change(screen.getByTestId('notification-search'), { target: { value: 'detectados' } });
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Erro na busca FTS5:', 'fts indisponível'));
    expect(rows()).toHaveLength(1);
  });

  it('the grouped view starts closed and opens a group on a click', () => {
    commands();
    mount([note('completed', { target_name: 'Festa' }, { target_id: 'a' }), note('error', { target_name: 'Praia' }, { target_id: 'b' })]);
    fireEvent.click(screen.getByText('Agrupar'));
    const groups = screen.getAllByTestId('notification-group');
    expect(groups.map((g) => within(g).getByText(/Festa|Praia/).textContent)).toEqual(['Festa', 'Praia']);
    expect(rows()).toHaveLength(0);
    fireEvent.click(groups[1]);
    expect(rows()).toHaveLength(1);
    expect(screen.getByText('Lista')).toBeTruthy();
  });

  it('the hidden-kinds switch reloads 100 of any state with the opposite value', async () => {
    const invoke = commands({ get_notifications: () => [] });
    mount([note('completed')]);
    fireEvent.click(screen.getByText('Habilitadas'));
    await waitFor(() => expect(invoke).toHaveBeenCalledWith('get_notifications', { limit: 200, onlyUnread: false }));
    expect(useNotificationStore.getState().showHidden).toBe(true);
  });

  it('clearing asks first and reports a failure with its text', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const ask = vi.spyOn(shell, 'confirm').mockResolvedValue(true);
    commands({
      clear_all_notifications: () => {
        throw 'banco bloqueado';
      },
      get_notifications: () => [],
    });
    const { toast } = await import('sonner');
    const error = vi.spyOn(toast, 'error').mockReturnValue(1);
    mount([note('completed')]);
    fireEvent.click(screen.getByText('Limpar Tudo'));
    await waitFor(() => expect(error).toHaveBeenCalledWith('banco bloqueado'));
    expect(ask).toHaveBeenCalledWith('Tem certeza que deseja limpar todas as notificações?', {
      title: 'Limpar Notificações',
      kind: 'warning',
      okLabel: 'Sim, Limpar',
      cancelLabel: 'Cancelar',
    });
  });
});

describe('details dialog', () => {
  it('a duplicate without files shows no location, without asking the back end', async () => {
    const invoke = commands();
    mount([note('duplicate', { files: [] })]);
    fireEvent.click(rows()[0]);
    const dialog = await screen.findByTestId('notification-details');
    expect(within(dialog).getByText('Arquivos Duplicados')).toBeTruthy();
    expect(within(dialog).getByText('Nenhuma localização encontrada')).toBeTruthy();
    expect(invoke.mock.calls.some((c) => c[0] === 'get_duplicate_locations')).toBe(false);
    // Opening the dialog is not reading the notification.
    expect(useNotificationStore.getState().notifications[0].read_at).toBeNull();
  });

  it('a duplicate with a file looks its checksum up, then where it already is', async () => {
    const invoke = commands({
      get_file_checksum_info_by_path: () => ({ file_id: 1, file_name: 'a.jpg', checksum: '0123456789abcdef0123', file_size: 10, discovered_at: '', full_path: '/f/a.jpg' }),
      get_duplicate_locations: () => [
        { target_id: 'x', target_name: 'Festa', target_type: 'album', location: 'server', file_path: null, uploaded_at: null },
        { target_id: 'y', target_name: null, target_type: 'evento', location: 'local_queue', file_path: '/f/a.jpg', uploaded_at: null },
      ],
    });
    mount([note('duplicate', { files: [{ name: 'a.jpg', size: 2048, path: '/f/a.jpg' }] })]);
    fireEvent.click(rows()[0]);
    const list = await screen.findByTestId('duplicate-locations');
    expect(invoke).toHaveBeenCalledWith('get_duplicate_locations', { fileName: 'a.jpg', checksum: '0123456789abcdef0123' });
    expect(screen.getByText('0123456789abcdef...')).toBeTruthy();
    expect(within(list).getByText('Festa')).toBeTruthy();
    expect(within(list).getByText('Já está no servidor • Álbum')).toBeTruthy();
    expect(within(list).getByText('y')).toBeTruthy();
    expect(within(list).getByText('Na fila de upload • Evento')).toBeTruthy();
  });

  it('an error whose files were not queued is titled as ignored files and shows the generic view', async () => {
    commands();
    mount([note('error', { message: 'Arquivo não foi enfileirado', count: 2, files: [{ name: 'x.jpg', size: 1536, path: '/f/x.jpg' }] })]);
    fireEvent.click(rows()[0]);
    const dialog = await screen.findByTestId('notification-details');
    expect(within(dialog).getByText('Arquivos Ignorados')).toBeTruthy();
    expect(within(dialog).getByText('Arquivo não foi enfileirado')).toBeTruthy();
    expect(within(dialog).getByText('Arquivos (2):')).toBeTruthy();
    expect(within(dialog).getByText('1.5 KB')).toBeTruthy();
  });

  // jsdom has no layout: the width and word checks are the browser tests'; here, the rules that
  // give them. `break-all` would split ordinary words at line ends; `overflow-wrap: anywhere`
  // breaks inside a run only when it cannot fit its line.
  it('a message wraps between words, a long name breaks inside the card and its details, and is cut in a file line with its full name in the title', async () => {
    const long = `IMG_${'0123456789_'.repeat(21)}.jpg`;
    const message = `${long}, lista de convidados.txt`;
    const wrapsAnywhere = (el: HTMLElement) => !!el.closest('.wrap-anywhere');
    const splitsWords = (el: HTMLElement) => !!el.closest('.break-all');
    commands();
    mount([note('completed', { message, preview: [long, 'lista de convidados.txt'], files: [{ name: long, size: 2048, path: `/f/${long}` }] })]);
    const texts = [screen.getByTestId('notification-message'), screen.getByText(`Arquivos: ${long}, lista de convidados.txt`), screen.getByText(/para Festa$/)];
    for (const el of texts) {
      expect(splitsWords(el), el.textContent ?? '').toBe(false);
      expect(wrapsAnywhere(el), el.textContent ?? '').toBe(true);
    }
    fireEvent.click(rows()[0]);
    const dialog = await screen.findByTestId('notification-details');
    expect(dialog.className).toContain('grid-cols-[minmax(0,1fr)]');
    const shown = within(dialog).getByText(message, { selector: 'p' });
    expect(splitsWords(shown)).toBe(false);
    expect(wrapsAnywhere(shown)).toBe(true);
    const description = within(dialog).getByText('Álbum/Evento: Festa');
    expect(splitsWords(description) || !wrapsAnywhere(description)).toBe(false);
    const line = within(dialog).getByTitle(long);
    expect(line.textContent).toBe(long);
    expect(line.className).toContain('truncate');
  });

  it('an invalid batch lists the target invalid files with their total', async () => {
    const invoke = commands({
      get_files_by_status: () => [
        { file_id: 1, file_path: '/f/a.txt', file_name: 'a.txt', target_id: 't1', target_name: 'Festa', status: 'invalid_extension', file_extension: 'txt', file_size: 1024, created_at: '' },
        { file_id: 2, file_path: '/f/LEIAME', file_name: 'LEIAME', target_id: 't1', target_name: 'Festa', status: 'invalid_extension', file_extension: null, file_size: 1024, created_at: '' },
      ],
    });
    mount([note('invalid', { count: 2 })]);
    fireEvent.click(rows()[0]);
    const dialog = await screen.findByTestId('notification-details');
    expect(within(dialog).getByText('Arquivos com Extensão Inválida')).toBeTruthy();
    await within(dialog).findByText('2 arquivo(s) com extensão não suportada');
    expect(within(dialog).getByText('Total: 2 KB')).toBeTruthy();
    expect(within(dialog).getByText('Sem extensão • 1 KB')).toBeTruthy();
    expect(within(dialog).getByText('LEIAME').getAttribute('title')).toBe('LEIAME');
    expect(invoke).toHaveBeenCalledWith('get_files_by_status', { targetId: 't1', status: 'invalid_extension', limit: 100 });
    fireEvent.click(within(dialog).getAllByTitle('Abrir no Finder')[0]);
    await waitFor(() => expect(invoke).toHaveBeenCalledWith('open_file_location', { path: '/f/a.txt' }));
  });
});

describe('long history', () => {
  // jsdom lays nothing out: give every element a height, as a browser would, and a window.
  const ROW_PX = 100;
  const scrollTo = (y: number) =>
    act(() => {
      Object.defineProperty(window, 'scrollY', { value: y, configurable: true });
      window.dispatchEvent(new Event('scroll'));
    });
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockReturnValue(ROW_PX);
    Object.defineProperty(window, 'innerHeight', { value: 800, configurable: true });
    Object.defineProperty(window, 'scrollY', { value: 0, configurable: true });
  });

  const history = (size: number, extra: (i: number) => Partial<Notification> = () => ({})) =>
    Array.from({ length: size }, (_, i) => note('completed', { count: 1, target_name: `Álbum ${i % 3}` }, { id: `h${i}`, target_id: `t${i % 3}`, ...extra(i) }));

  it('draws only the rows in view of 10,000, and the rows further down once scrolled to', () => {
    commands();
    mount(Array.from({ length: 10_000 }, (_, i) => note('completed', { count: 1, target_name: `Festa ${i}` }, { id: `h${i}` })));
    const drawn = rows();
    expect(drawn.length).toBeGreaterThan(0);
    expect(drawn.length).toBeLessThan(40);
    expect(drawn[0].textContent).toContain('1 arquivo enviado para Festa 0');
    expect(screen.getByTestId('notifications-summary').textContent).toBe('10000 não lida(s) • 10000 de 10000 exibidas');
    // Space for the rows not drawn is kept, so the page scrolls over the whole history.
    const space = () => Number.parseInt((screen.getByTestId('notification-list').firstElementChild as HTMLElement).style.height, 10);
    expect(space()).toBeGreaterThanOrEqual(10_000 * ROW_PX);
    scrollTo(space());
    const last = rows();
    expect(last.length).toBeLessThan(40);
    expect(last.at(-1)!.textContent).toContain('1 arquivo enviado para Festa 9999');
    expect(screen.queryByText('1 arquivo enviado para Festa 0')).toBeNull();
  });

  it('filters, the details dialog and the grouped view work over the long history', () => {
    commands();
    mount(history(10_000, (i) => (i === 9_999 ? { type: 'error', data: { title: 'x', message: 'falhou', count: 1, target_name: 'Álbum 0', error_details: 'Disco cheio' } } : {})));
    fireEvent.click(screen.getByTestId('kind-filter-error'));
    expect(rows()).toHaveLength(1);
    fireEvent.click(rows()[0]);
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByText('Erro no Upload')).toBeTruthy();
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    fireEvent.click(screen.getByText('Limpar (1)'));

    fireEvent.click(screen.getByText('Agrupar'));
    const groups = screen.getAllByTestId('notification-group');
    expect(groups.map((g) => g.textContent)).toEqual([
      'Álbum 03334 notificação(ões) • 3334 não lida(s)3334',
      'Álbum 13333 notificação(ões) • 3333 não lida(s)3333',
      'Álbum 23333 notificação(ões) • 3333 não lida(s)3333',
    ]);
    fireEvent.click(groups[1]);
    const opened = rows();
    expect(opened.length).toBeGreaterThan(0);
    expect(opened.length).toBeLessThan(40);
    expect(opened.every((r) => r.textContent!.includes('1 arquivo enviado para Álbum 1'))).toBe(true);
    // The groups after the open one are still reachable further down.
    scrollTo(3_400 * ROW_PX);
    expect(screen.getAllByTestId('notification-group').map((g) => g.textContent!.slice(0, 7))).toContain('Álbum 2');
  });
});
