import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import * as shell from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { useSystemAlertStore } from '@/store/systemAlertStore';
import type { UserEntity } from '@/types/auth.types';
import { AuthGuard } from './auth/AuthGuard';
import { SearchAndOrderBar } from './albums/SearchAndOrderBar';
import { folderName, shortPath } from './albums/PastaLocalCell';
import { MediaGallery } from './media/MediaGallery';
import { checkEntries } from './upload/fileEntries';
import { TOP_BANNERS_HEIGHT_VAR, TopBanners } from './TopBanners';

describe('search bar', () => {
  afterEach(() => vi.useRealTimers());

  it('reports a burst of typing once, after 500 ms; retyping the same text reports nothing', () => {
    vi.useFakeTimers();
    const onSearch = vi.fn();
    const { rerender } = render(<SearchAndOrderBar filters={{}} onSearchChange={onSearch} onOrderChange={() => undefined} searchPlaceholder="Busque pelo título do álbum" />);
    const field = screen.getByTestId('target-search');
    for (const v of ['a', 'ab', 'abc']) {
      fireEvent.change(field, { target: { value: v } });
      act(() => vi.advanceTimersByTime(100));
    }
    expect(onSearch).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(500));
    expect(onSearch.mock.calls).toEqual([['abc']]);
    rerender(<SearchAndOrderBar filters={{ search: 'abc' }} onSearchChange={onSearch} onOrderChange={() => undefined} searchPlaceholder="Busque pelo título do álbum" />);
    fireEvent.change(field, { target: { value: '' } });
    act(() => vi.advanceTimersByTime(200));
    fireEvent.change(field, { target: { value: 'abc' } });
    act(() => vi.advanceTimersByTime(600));
    expect(onSearch).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Buscar por álbum')).toBeTruthy();
  });
});

describe('folder cell and format check', () => {
  it('names folders by their last segment and shortens long paths', () => {
    expect(folderName('C:\\Users\\ana\\Fotos')).toBe('Fotos');
    expect(folderName('/home/ana/fotos/')).toBe('fotos');
    const p = '/' + 'x'.repeat(49);
    expect(shortPath(p)).toBe('...' + p.slice(-40));
  });

  it('keeps accepted files and names the refused ones in a page event', () => {
    const seen = vi.fn();
    window.addEventListener('file-validation-error', (e) => seen((e as CustomEvent).detail));
    const valid = checkEntries([
      { name: 'a.png', type: 'application/octet-stream', __filePath: '/t/a.png' },
      { name: 'b.jpg', type: 'application/octet-stream', __filePath: '/t/b.jpg' },
    ]);
    expect(valid.map((v) => v.__filePath)).toEqual(['/t/b.jpg']);
    expect(seen).toHaveBeenCalledWith({ message: 'Formato não suportado: a.png', files: ['a.png'] });
  });
});

describe('gallery', () => {
  const photos = (n: number) => Array.from({ length: n }, (_, i) => ({ id: i + 1, nome: `p${i}`, created_at: '2024-01-01 10:00:00' }));

  it('is a plain grid up to 100 entries and virtualised above, with few tiles mounted', () => {
    const { rerender } = render(<MediaGallery photos={photos(100)} videos={[]} />);
    expect(screen.queryByTestId('gallery-virtual')).toBeNull();
    expect(screen.getAllByTestId('media-item')).toHaveLength(100);
    rerender(<MediaGallery photos={photos(500)} videos={[]} />);
    expect(screen.getByTestId('gallery-virtual')).toBeTruthy();
    expect(screen.queryAllByTestId('media-item').length).toBeLessThanOrEqual(40);
  });

  it('gives each tile its full name as its title (the tile itself is cut to its square)', () => {
    const long = `IMG_${'0123456789_'.repeat(21)}.jpg`;
    render(<MediaGallery photos={[{ id: 1, nome: long, created_at: '2024-01-01 10:00:00' }]} videos={[]} />);
    const tile = screen.getByTestId('media-item');
    expect(tile.getAttribute('title')).toBe(long);
    expect(tile.className).toContain('overflow-hidden');
  });

  it('shows the loaded and total counts and the paging note', () => {
    render(<MediaGallery photos={photos(100)} videos={[]} totalPhotos={250} onPageChangePhotos={() => undefined} />);
    expect(screen.getByText('Para ver mais itens, selecione a aba "Fotos" ou "Vídeos" para navegar pelas páginas.')).toBeTruthy();
    expect(screen.getByText('Fotos: página 1 de 3 (250 total)')).toBeTruthy();
  });
});

describe('route guard on a fresh load', () => {
  const user: UserEntity = { id: 1, nome: 'Ana', email: '', moeda: 'BRL', is_pro: false, tipo: 'f', created_at: '', updated_at: '' };
  const mountGuard = () =>
    render(
      <MemoryRouter initialEntries={['/queues']}>
        <Routes>
          <Route
            path="/queues"
            element={
              <AuthGuard isDbReady dbError={null}>
                <div data-testid="queues-page" />
              </AuthGuard>
            }
          />
          <Route path="/" element={<div data-testid="root-page" />} />
        </Routes>
      </MemoryRouter>,
    );
  afterEach(() => useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, authChecked: false, error: null }));

  it('waits for the first session check instead of leaving the route', () => {
    useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, authChecked: false, error: null });
    mountGuard();
    expect(screen.queryByTestId('root-page')).toBeNull();
    act(() => useAuthStore.setState({ user, isAuthenticated: true, authChecked: true }));
    expect(screen.getByTestId('queues-page')).toBeTruthy();
  });

  it("stops its monitoring retries once its user signs out, before the next user's database opens", async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const invoke = vi.spyOn(shell, 'invoke').mockRejectedValue('Database não inicializado');
    try {
      useAuthStore.setState({ user, isAuthenticated: true, isLoading: false, authChecked: true, error: null });
      mountGuard();
      await act(async () => undefined);
      expect(invoke.mock.calls.filter((c) => c[0] === 'get_monitorings_states')).toHaveLength(1);
      act(() => useAuthStore.setState({ user: null, isAuthenticated: false }));
      act(() => useAuthStore.setState({ user: { ...user, id: 2, nome: 'Bia' }, isAuthenticated: true }));
      await act(async () => {
        await vi.advanceTimersByTimeAsync(5000);
      });
      expect(invoke.mock.calls.filter((c) => c[0] === 'get_monitorings_states')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
      vi.restoreAllMocks();
    }
  });

  it('sends a checked signed-out session to the sign-in page', () => {
    useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, authChecked: true, error: null });
    mountGuard();
    expect(screen.getByTestId('root-page')).toBeTruthy();
  });
});

describe('top banners', () => {
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    useSystemAlertStore.setState({ diskFull: false });
  });

  // jsdom has no layout: the browser test measures the page under the banners; here, the height
  // the container publishes as the banners come and go.
  it('shows the disk-full alert while the flag is up and publishes the banners\' height for the page', async () => {
    let onDiskFull: shell.EventHandler | undefined;
    vi.spyOn(shell, 'listen').mockImplementation(async (event, handler) => {
      if (event === 'system:disk_full') onDiskFull = handler;
      return () => undefined;
    });
    vi.spyOn(shell, 'invoke').mockImplementation(async () => false as never);
    const observers: (() => void)[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private cb: () => void) {}
        observe() {
          observers.push(this.cb);
        }
        disconnect() {}
      },
    );
    // 36 px for each banner shown inside the container.
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const height = this.dataset.testid === 'top-banners' ? 36 * this.children.length : 0;
      return { top: 0, left: 0, right: 0, bottom: height, width: 0, height, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
    });
    const published = () => document.documentElement.style.getPropertyValue(TOP_BANNERS_HEIGHT_VAR);
    const resized = () => act(() => observers.forEach((cb) => cb()));

    const { unmount } = render(<TopBanners />);
    await vi.waitFor(() => expect(onDiskFull).toBeDefined());
    expect(published()).toBe('0px');
    act(() => onDiskFull!({ event: 'system:disk_full', payload: { active: true } }));
    const banner = screen.getByTestId('disk-full');
    expect([banner.getAttribute('role'), banner.getAttribute('aria-live')]).toEqual(['alert', 'assertive']);
    expect(banner.textContent).toContain('Disco cheio');
    expect(banner.parentElement?.dataset.testid).toBe('top-banners');
    resized();
    expect(published()).toBe('36px');
    act(() => onDiskFull!({ event: 'system:disk_full', payload: { active: false } }));
    expect(screen.queryByTestId('disk-full')).toBeNull();
    resized();
    expect(published()).toBe('0px');
    unmount();
    expect(published()).toBe('');
  });
});
