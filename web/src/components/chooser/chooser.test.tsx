import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { ReactNode } from 'react';
import { toast } from 'sonner';
import { BROWSER_FILES_REFUSED_EVENT, BROWSER_FILES_TEXT } from '@/components/upload/browserFiles';
import { DropZone } from '@/components/upload/DropZone';
import { PageDropGuard } from '@/components/upload/PageDropGuard';
import { loadRuntimeConfig } from '@/config/app.config';
import i18n, { dictionaries } from '@/i18n';
import { CHOOSER_ANSWER_EVENT, CHOOSER_EVENT, emitLocal, resetEventsForTests, type ChooserRequest, type FolderEntry } from '@/lib/shell';
import { useTargetHandlers, type TargetService } from '@/pages/Target/hooks/useTargetHandlers';
import { ChooserHost } from './ChooserHost';
import { BACK_END_TITLES, ServerChooser } from './ServerChooser';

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
  '/home/ana': [entry('/home/ana/Fotos', 'dir'), entry('/home/ana/Mudou', 'dir'), entry('/home/ana/Trancada', 'dir', { readable: false })],
  '/home/ana/Fotos': [
    entry('/home/ana/Fotos/a.jpg', 'file'),
    entry('/home/ana/Fotos/b.jpg', 'file'),
    entry('/home/ana/Fotos/c.jpeg', 'file'),
    entry('/home/ana/Fotos/d.jpg', 'file', { readable: false }),
  ],
};

// Paths the listing refuses, with the refusal's code.
const REFUSED: Record<string, string> = {
  '/home/ana/notas.txt': 'not_directory',
  relativo: 'not_absolute',
  '/home/ana/sumiu': 'not_found',
  '/etc': 'outside_scope',
  // Listed as readable, refused once opened: it changed in between.
  '/home/ana/Mudou': 'unreadable',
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
      if (path in REFUSED) return new Response(JSON.stringify({ code: REFUSED[path], path, detail: '' }), { status: 400 });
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

// A page with the drop guard, some text outside the drop zone ("fora"), and the zone; the
// zone's file handler.
function renderPageWithDropZone() {
  const onFiles = vi.fn();
  render(
    <>
      <PageDropGuard />
      <p>fora</p>
      <DropZone onFilesSelected={onFiles} />
    </>,
  );
  return onFiles;
}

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

  it.each([
    ['a path that is a file', '/home/ana/notas.txt', 'Este caminho não é uma pasta: /home/ana/notas.txt'],
    ['a relative path', 'relativo', 'Digite o caminho completo da pasta, começando por /: relativo'],
    ['a folder out of reach', '/etc', 'Esta pasta está fora das pastas que o programa pode ler: /etc'],
    ['a folder it may not read', '/home/ana/Mudou', 'Sem permissão para ler esta pasta: /home/ana/Mudou'],
  ])('after the refusal of %s the readable folder shown can still be chosen', async (_what, typed, refusal) => {
    fakeBackEnd();
    const onDone = vi.fn();
    render(<ServerChooser request={folderRequest} onDone={onDone} />);
    await waitFor(() => expect(row('Fotos')).toBeTruthy());
    const field = screen.getByLabelText('Caminho da pasta');
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.submit(field.closest('form')!);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe(refusal));
    expect(rows().map((r) => r.dataset.name)).toEqual(['Fotos', 'Mudou', 'Trancada']);
    expect(screen.getByText('Pasta: ana')).toBeTruthy();
    // The path field names the folder chosen, not the one refused.
    expect((field as HTMLInputElement).value).toBe('/home/ana');
    const choose = screen.getByRole('button', { name: 'Selecionar esta pasta' }) as HTMLButtonElement;
    expect(choose.disabled).toBe(false);
    fireEvent.click(choose);
    expect(onDone).toHaveBeenCalledWith(['/home/ana']);
  });

  it('opens exactly the folder double-clicked: the second click lands on its listing and opens nothing there', async () => {
    const calls = fakeBackEnd();
    FOLDERS['/home/ana/Fotos'].unshift(entry('/home/ana/Fotos/Viagem', 'dir'));
    FOLDERS['/home/ana/Fotos/Viagem'] = [entry('/home/ana/Fotos/Viagem/praia.jpg', 'file')];
    try {
      const onDone = vi.fn();
      render(<ServerChooser request={folderRequest} onDone={onDone} />);
      await waitFor(() => expect(row('Fotos')).toBeTruthy());
      // A double-click as the browser sends it: two clicks counted 1 and 2, then the dblclick; the
      // folder opened by the first is listed before the second arrives.
      fireEvent.click(row('Fotos'), { detail: 1 });
      await waitFor(() => expect(row('Viagem')).toBeTruthy());
      fireEvent.click(row('Viagem'), { detail: 2 });
      fireEvent.doubleClick(row('Viagem'), { detail: 2 });
      await new Promise((r) => setTimeout(r, 50));
      expect(calls.filter((c) => c.name === 'plugin:dialog|browse').map((c) => c.args.path)).toEqual(['/home/ana', '/home/ana/Fotos']);
      expect((screen.getByLabelText('Caminho da pasta') as HTMLInputElement).value).toBe('/home/ana/Fotos');
      fireEvent.click(screen.getByRole('button', { name: 'Selecionar esta pasta' }));
      expect(onDone).toHaveBeenCalledWith(['/home/ana/Fotos']);
      // From the keyboard (a click counted 0) a folder opens as with one click.
      fireEvent.click(row('Viagem'), { detail: 0 });
      await waitFor(() => expect(row('praia.jpg')).toBeTruthy());
    } finally {
      FOLDERS['/home/ana/Fotos'].shift();
      delete FOLDERS['/home/ana/Fotos/Viagem'];
    }
  });

  it('clears the listing for a path that does not exist, until a folder is shown again', async () => {
    fakeBackEnd();
    const onDone = vi.fn();
    render(<ServerChooser request={folderRequest} onDone={onDone} />);
    await waitFor(() => expect(row('Fotos')).toBeTruthy());
    const field = screen.getByLabelText('Caminho da pasta');
    fireEvent.change(field, { target: { value: '/home/ana/sumiu' } });
    fireEvent.submit(field.closest('form')!);
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Pasta não encontrada neste computador: /home/ana/sumiu'));
    expect(screen.queryAllByTestId('server-chooser-entry')).toEqual([]);
    expect(screen.getByText('Nenhuma pasta aberta')).toBeTruthy();
    expect(screen.queryByText('Esta pasta está vazia')).toBeNull();
    expect(screen.queryByText(/^Pasta: /)).toBeNull();
    expect((screen.getByRole('button', { name: 'Selecionar esta pasta' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Pasta acima' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Pasta pessoal' }));
    await waitFor(() => expect(row('Fotos')).toBeTruthy());
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Selecionar esta pasta' }));
    expect(onDone).toHaveBeenCalledWith(['/home/ana']);
  });

  it('clears the files picked in the folder before when the path asked for does not exist', async () => {
    fakeBackEnd();
    const onDone = vi.fn();
    render(<ServerChooser request={{ ...filesRequest, start: '/home/ana/Fotos' }} onDone={onDone} />);
    await waitFor(() => expect(row('a.jpg')).toBeTruthy());
    fireEvent.click(row('a.jpg'));
    expect(screen.getByText('1 arquivo(s) selecionado(s)')).toBeTruthy();
    const field = screen.getByLabelText('Caminho da pasta');
    fireEvent.change(field, { target: { value: '/home/ana/sumiu' } });
    fireEvent.submit(field.closest('form')!);
    await waitFor(() => expect(screen.getByRole('alert')).toBeTruthy());
    expect(screen.getByText('0 arquivo(s) selecionado(s)')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Selecionar' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('marks a folder that the back end refuses to read once it is opened', async () => {
    fakeBackEnd();
    render(<ServerChooser request={folderRequest} onDone={vi.fn()} />);
    await waitFor(() => expect(row('Mudou')).toBeTruthy());
    expect((row('Mudou') as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(row('Mudou'));
    await waitFor(() => expect(screen.getByRole('alert').textContent).toBe('Sem permissão para ler esta pasta: /home/ana/Mudou'));
    expect((row('Mudou') as HTMLButtonElement).disabled).toBe(true);
    expect(within(row('Mudou')).getByText('Sem permissão')).toBeTruthy();
    expect((row('Fotos') as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ['en', 'Selecionar pasta para monitoramento', 'Select a folder to monitor'],
    ['es', 'Selecionar pasta para monitoramento', 'Seleccionar carpeta para monitorear'],
    ['pt', 'Selecionar pasta para monitoramento', 'Selecionar pasta para monitoramento'],
    // Titles the page passed, translated already, and titles it does not know, as given.
    ['en', 'Select files for upload', 'Select files for upload'],
    ['en', 'Pasta do cliente: {{nome}}', 'Pasta do cliente: {{nome}}'],
  ])('in %s the title %s is shown as %s', async (lng, title, shown) => {
    fakeBackEnd();
    await i18n.changeLanguage(lng);
    render(<ServerChooser request={{ ...folderRequest, title }} onDone={vi.fn()} />);
    await waitFor(() => expect(row('Fotos')).toBeTruthy());
    expect(within(screen.getByTestId('server-chooser')).getByRole('heading').textContent).toBe(shown);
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

// The chooser titles the back end's own code passes, read from its sources.
function titlesInBackEnd(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) titlesInBackEnd(p, out);
    else if (/\.(cpp|hpp)$/.test(name)) {
      const text = readFileSync(p, 'utf8');
      for (const m of text.matchAll(/\bk\w*Title\s*=\s*"((?:\\.|[^"\\])*)"|\btitle\s*=\s*"((?:\\.|[^"\\])+)"/g)) out.push(m[1] ?? m[2]);
    }
  }
  return out;
}

describe('titles the back end asks the chooser with', () => {
  it('are each known to the page and translated in every language', () => {
    const found = [...new Set(titlesInBackEnd(resolve(__dirname, '../../../../src')))].sort();
    expect(found).toContain('Selecionar pasta para monitoramento');
    expect([...BACK_END_TITLES].sort()).toEqual(found);
    for (const lng of ['en', 'es', 'fr', 'it'] as const)
      for (const title of found) expect(dictionaries[lng][title], `${lng}: ${title}`).toBeTruthy();
  });
});

describe('files of the browser', () => {
  beforeEach(() => vi.unstubAllGlobals());
  afterEach(async () => {
    vi.restoreAllMocks();
    await loadRuntimeConfig(async () => new Response('{}', { status: 200 }));
  });

  const useTransport = (transport: string) => loadRuntimeConfig(async () => new Response(JSON.stringify({ transport }), { status: 200 }));

  async function pickWithoutPaths(transport: string) {
    await useTransport(transport);
    const setUploadError = vi.fn();
    const setAdding = vi.fn();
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
          setAdding,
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
    await act(() => result.current.handleFilesSelected([{ name: 'a.jpg', type: 'image/jpeg' }, { name: 'b.jpg', type: 'image/jpeg' }]));
    return { setUploadError, setAdding };
  }

  const toasts = () => ({ info: vi.spyOn(toast, 'info'), error: vi.spyOn(toast, 'error') });
  const texts = (spy: { mock: { calls: unknown[][] } }) => spy.mock.calls.map((c) => c[0]);

  it('says that files are chosen with the program chooser when the page is in a browser, and says nothing else', async () => {
    const shown = toasts();
    const { setUploadError, setAdding } = await pickWithoutPaths('loopback');
    expect(setUploadError).toHaveBeenCalledWith(BROWSER_FILES_TEXT);
    expect(texts(shown.error)).toEqual([BROWSER_FILES_TEXT]);
    expect(shown.info).not.toHaveBeenCalled();
    expect(setAdding).not.toHaveBeenCalled();
    // In the window the old refusal stands (no banner), after the processing note.
    vi.clearAllMocks();
    const inWindow = await pickWithoutPaths('window');
    expect(inWindow.setUploadError).not.toHaveBeenCalledWith(BROWSER_FILES_TEXT);
    expect(texts(shown.info)).toEqual(['Processando 2 arquivo(s)...']);
    expect(texts(shown.error)).toEqual(['Nenhum arquivo válido selecionado']);
  });

  const files = (...names: string[]) => ({ types: ['Files'], files: names.map((n) => new File([new Uint8Array([1])], n)) });

  it('in a browser, drops anywhere keep the page and get the one refusal; the drop zone\'s own drops too, whatever their format', async () => {
    await useTransport('loopback');
    const shown = toasts();
    const refused = vi.fn();
    window.addEventListener(BROWSER_FILES_REFUSED_EVENT, refused);
    const onFiles = renderPageWithDropZone();
    const outside = screen.getByText('fora');
    // fireEvent answers false when the page cancelled the event: the browser does not open the file.
    expect(fireEvent.dragEnter(outside, { dataTransfer: files('a.jpg') })).toBe(false);
    expect(fireEvent.dragOver(outside, { dataTransfer: files('a.jpg') })).toBe(false);
    expect(fireEvent.drop(outside, { dataTransfer: files('a.jpg') })).toBe(false);
    expect(texts(shown.error)).toEqual([BROWSER_FILES_TEXT]);
    expect(refused).toHaveBeenCalledTimes(1);

    const zone = screen.getByTestId('drop-zone');
    expect(fireEvent.dragOver(zone, { dataTransfer: files('b.png', 'c.jpg') })).toBe(false);
    expect(fireEvent.drop(zone, { dataTransfer: files('b.png', 'c.jpg') })).toBe(false);
    fireEvent.change(zone.querySelector('#file-input')!, { target: { files: files('d.png').files } });
    // The same text each time, never the format's; nothing reaches the handler.
    expect(texts(shown.error)).toEqual([BROWSER_FILES_TEXT, BROWSER_FILES_TEXT, BROWSER_FILES_TEXT]);
    expect(refused).toHaveBeenCalledTimes(3);
    expect(onFiles).not.toHaveBeenCalled();
    expect(shown.info).not.toHaveBeenCalled();

    // Dragged text is no file: left to the browser (a field takes it).
    expect(fireEvent.dragOver(outside, { dataTransfer: { types: ['text/plain'], files: [] } })).toBe(true);
    expect(fireEvent.drop(outside, { dataTransfer: { types: ['text/plain'], files: [] } })).toBe(true);
    expect(refused).toHaveBeenCalledTimes(3);
    window.removeEventListener(BROWSER_FILES_REFUSED_EVENT, refused);
  });

  it('in the window, leaves drops outside the zone to the window and checks the zone\'s drops as before', async () => {
    await useTransport('window');
    const shown = toasts();
    const onFiles = renderPageWithDropZone();
    expect(fireEvent.dragOver(screen.getByText('fora'), { dataTransfer: files('a.jpg') })).toBe(true);
    expect(fireEvent.drop(screen.getByText('fora'), { dataTransfer: files('a.jpg') })).toBe(true);
    fireEvent.drop(screen.getByTestId('drop-zone'), { dataTransfer: files('b.png', 'c.jpg') });
    expect(texts(shown.error)).toEqual(['1 arquivo(s) com formato não suportado: b.png']);
    expect(onFiles).toHaveBeenCalledWith([{ name: 'c.jpg', type: '' }]);
  });
});
