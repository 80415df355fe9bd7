import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { loadRuntimeConfig } from '@/config/app.config';
import { CHOOSER_ANSWER_EVENT, CHOOSER_EVENT, emitLocal, resetEventsForTests, type ChooserRequest, type FolderEntry } from '@/lib/shell';
import { BROWSER_FILES_TEXT, useTargetHandlers, type TargetService } from '@/pages/Target/hooks/useTargetHandlers';
import { ChooserHost } from './ChooserHost';
import { ServerChooser } from './ServerChooser';

const entry = (path: string, kind: 'dir' | 'file', extra: Partial<FolderEntry> = {}): FolderEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  isDirectory: kind === 'dir',
  isFile: kind === 'file',
  isSymlink: false,
  isHidden: false,
  readable: true,
  size: kind === 'file' ? 2048 : 0,
  ...extra,
});

// The program's machine as the back end's listing answers it.
const FOLDERS: Record<string, FolderEntry[]> = {
  '/home/ana': [entry('/home/ana/Fotos', 'dir'), entry('/home/ana/Trancada', 'dir', { readable: false })],
  '/home/ana/Fotos': [
    entry('/home/ana/Fotos/a.jpg', 'file'),
    entry('/home/ana/Fotos/b.jpg', 'file'),
    entry('/home/ana/Fotos/c.jpeg', 'file'),
    entry('/home/ana/Fotos/d.jpg', 'file', { readable: false }),
  ],
};

interface Call {
  name: string;
  args: Record<string, unknown>;
}

function fakeBackEnd() {
  const calls: Call[] = [];
  const fetchMock = vi.fn(async (url: string, init?: RequestInit) => {
    const name = decodeURIComponent(String(url).split('/ipc/')[1] ?? '');
    const args = JSON.parse(String(init?.body ?? '{}')) as Record<string, unknown>;
    calls.push({ name, args });
    if (name === 'plugin:dialog|browse') {
      const path = (args.path as string | undefined) || '/home/ana';
      if (path === '/home/ana/notas.txt') return new Response(JSON.stringify({ code: 'not_directory', path, detail: '' }), { status: 400 });
      if (path === 'relativo') return new Response(JSON.stringify({ code: 'not_absolute', path, detail: '' }), { status: 400 });
      const parent = path === '/' ? null : path.slice(0, path.lastIndexOf('/')) || '/';
      return new Response(JSON.stringify({ path, parent, home: '/home/ana', entries: FOLDERS[path] ?? [] }), { status: 200 });
    }
    return new Response('null', { status: 200 });
  });
  vi.stubGlobal('fetch', fetchMock);
  return calls;
}

const filesRequest: ChooserRequest = {
  id: 7,
  directory: false,
  multiple: true,
  title: 'Selecionar arquivos para upload',
  filters: [
    { name: 'Fotos', extensions: ['jpg', 'jpeg'] },
    { name: 'Vídeos', extensions: ['mp4', 'mov'] },
  ],
  start: '/home/ana',
};
const folderRequest: ChooserRequest = { id: 8, directory: true, multiple: false, title: 'Selecionar pasta para monitoramento', filters: [], start: '/home/ana' };

const rows = () => screen.getAllByTestId('server-chooser-entry');
const row = (name: string) => rows().find((r) => r.dataset.name === name)!;

describe('the page chooser', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    resetEventsForTests();
  });

  it('picks several readable files of the program machine, listed by the accepted extensions', async () => {
    const calls = fakeBackEnd();
    const onDone = vi.fn();
    render(<ServerChooser request={filesRequest} onDone={onDone} />);
    await waitFor(() => expect(row('Fotos')).toBeTruthy());
    expect(calls[0]).toEqual({ name: 'plugin:dialog|browse', args: { path: '/home/ana', hidden: false, extensions: ['jpg', 'jpeg', 'mp4', 'mov'] } });
    expect(screen.getByText('Formatos aceitos: jpg, jpeg, mp4, mov')).toBeTruthy();
    // A folder the user may not read is shown as such and cannot be opened.
    expect(within(row('Trancada')).getByText('Sem permissão')).toBeTruthy();
    expect((row('Trancada') as HTMLButtonElement).disabled).toBe(true);

    fireEvent.click(row('Fotos'));
    await waitFor(() => expect(row('a.jpg')).toBeTruthy());
    expect((screen.getByLabelText('Caminho da pasta') as HTMLInputElement).value).toBe('/home/ana/Fotos');
    expect((row('d.jpg') as HTMLButtonElement).disabled).toBe(true);
    const choose = screen.getByRole('button', { name: 'Selecionar' }) as HTMLButtonElement;
    expect(choose.disabled).toBe(true);
    for (const name of ['a.jpg', 'b.jpg', 'c.jpeg']) fireEvent.click(row(name));
    fireEvent.click(row('b.jpg'));
    fireEvent.click(row('b.jpg'));
    expect(screen.getByText('3 arquivo(s) selecionado(s)')).toBeTruthy();
    fireEvent.click(choose);
    expect(onDone).toHaveBeenCalledWith(['/home/ana/Fotos/a.jpg', '/home/ana/Fotos/c.jpeg', '/home/ana/Fotos/b.jpg']);
  });

  it('walks folders by path field, up and hidden entries, says why a path is refused, and chooses the folder shown', async () => {
    const calls = fakeBackEnd();
    const onDone = vi.fn();
    render(<ServerChooser request={folderRequest} onDone={onDone} />);
    await waitFor(() => expect(row('Fotos')).toBeTruthy());
    expect(calls[0].args).toEqual({ path: '/home/ana', hidden: false });

    const field = screen.getByLabelText('Caminho da pasta');
    fireEvent.change(field, { target: { value: '/home/ana/notas.txt' } });
    fireEvent.submit(field.closest('form')!);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Este caminho não é uma pasta: /home/ana/notas.txt'));
    expect((screen.getByRole('button', { name: 'Selecionar esta pasta' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'relativo' } });
    fireEvent.submit(field.closest('form')!);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Digite o caminho completo da pasta, começando por /: relativo'));

    fireEvent.change(field, { target: { value: '/home/ana/Fotos' } });
    fireEvent.submit(field.closest('form')!);
    await waitFor(() => expect(row('a.jpg')).toBeTruthy());
    expect(screen.queryByRole('alert')).toBeNull();
    // Files are shown but only folders can be chosen here.
    expect((row('a.jpg') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Pasta acima' }));
    await waitFor(() => expect(row('Trancada')).toBeTruthy());
    fireEvent.click(screen.getByRole('checkbox'));
    await waitFor(() => expect(calls.at(-1)?.args).toEqual({ path: '/home/ana', hidden: true }));
    fireEvent.click(row('Fotos'));
    await waitFor(() => expect(row('a.jpg')).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: 'Selecionar esta pasta' }));
    expect(onDone).toHaveBeenCalledWith(['/home/ana/Fotos']);
  });

  it('is shown for what the back end asks only when the program runs without its window, and answers it', async () => {
    const calls = fakeBackEnd();
    const { unmount } = render(<ChooserHost enabled={false} />);
    act(() => emitLocal(CHOOSER_EVENT, folderRequest));
    expect(screen.queryByTestId('server-chooser')).toBeNull();
    unmount();

    render(<ChooserHost enabled />);
    await waitFor(() => expect(calls.some((c) => c.name === 'plugin:event|listen' && c.args.event === CHOOSER_EVENT)).toBe(true));
    act(() => {
      emitLocal(CHOOSER_EVENT, folderRequest);
      emitLocal(CHOOSER_EVENT, filesRequest);
    });
    await waitFor(() => expect(screen.getByText('Selecionar pasta para monitoramento')).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: 'Cancelar' }));
    await waitFor(() =>
      expect(calls).toContainEqual({ name: 'plugin:event|emit', args: { event: CHOOSER_ANSWER_EVENT, payload: { id: 8, paths: null } } }),
    );
    // The next one follows; another tab's answer closes it here.
    await waitFor(() => expect(screen.getByText('Selecionar arquivos para upload')).toBeTruthy());
    act(() => emitLocal(CHOOSER_ANSWER_EVENT, { id: 7, paths: ['/x.jpg'] }));
    await waitFor(() => expect(screen.queryByTestId('server-chooser')).toBeNull());
    expect(calls.filter((c) => c.name === 'plugin:event|emit')).toHaveLength(1);
  });
});

describe('files of the browser', () => {
  beforeEach(() => vi.unstubAllGlobals());
  afterEach(async () => {
    await loadRuntimeConfig(async () => new Response('{}', { status: 200 }));
  });

  async function pickWithoutPaths(transport: string) {
    await loadRuntimeConfig(async () => new Response(JSON.stringify({ transport }), { status: 200 }));
    const setUploadError = vi.fn();
    const client = new QueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const { result } = renderHook(
      () =>
        useTargetHandlers({
          targetType: 'album',
          targetId: 'a1',
          details: { id: 'a1', title: 'Festa' } as never,
          service: {} as TargetService,
          selectedFolder: null,
          isUploading: false,
          setAdding: () => undefined,
          setUploadError,
          setDetails: () => undefined,
          setStats: () => undefined,
          setPhotos: () => undefined,
          setVideos: () => undefined,
          setPhotosLoading: () => undefined,
          setVideosLoading: () => undefined,
          replaceSameName: false,
          refreshQueue: () => undefined,
        }),
      { wrapper },
    );
    await act(() => result.current.handleFilesSelected([{ name: 'a.jpg', type: 'image/jpeg' }]));
    return setUploadError;
  }

  it('says that files are chosen with the program chooser when the page is in a browser', async () => {
    const setUploadError = await pickWithoutPaths('loopback');
    expect(setUploadError).toHaveBeenCalledWith(BROWSER_FILES_TEXT);
    // In the window the old refusal stands (no banner).
    const inWindow = await pickWithoutPaths('window');
    expect(inWindow).not.toHaveBeenCalledWith(BROWSER_FILES_TEXT);
  });
});
