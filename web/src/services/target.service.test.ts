import { beforeEach, describe, expect, it, vi } from 'vitest';
import * as shell from '@/lib/shell';
import { apiClient } from './api';
import { albumService } from './album.service';
import { eventoService } from './evento.service';
import { normalizeParams, toCents } from './target.service';
import { canAccessTarget, getAccessDeniedReason } from '@/utils/targetAccess';

describe('target services', () => {
  let invoke: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    invoke = vi.spyOn(shell, 'invoke').mockResolvedValue(null);
  });

  it('sends no empty filter, the default order and records every listed target', async () => {
    const get = vi.spyOn(apiClient, 'get').mockResolvedValue({ data: [{ id: 'a1', title: 'T' }, { id: 'a2' }], meta: { total: 2 } });
    const page = await albumService.getPaginated({ page: 1, perPage: 24 }, { search: '', status: '', tipo: undefined });
    expect(get.mock.calls[0][0]).toBe('/albuns');
    expect(get.mock.calls[0][1]).toEqual({ page: 1, perPage: 24, order: 'data_desc' });
    expect(page.data).toHaveLength(2);
    expect(invoke).toHaveBeenCalledWith('ensure_target_exists', { targetId: 'a2', targetType: 'album', targetName: 'Sem título', slug: null });
    expect(normalizeParams({ search: '  ' })).toEqual({ search: '  ' });
  });

  it('an answer without data is an empty page', async () => {
    vi.spyOn(apiClient, 'get').mockResolvedValue({});
    await expect(eventoService.getMeusEventosPaginated({}, {})).resolves.toEqual({ data: [], meta: {}, success: undefined, message: undefined });
  });

  it('rounds statistics amounts to cents and never fails', async () => {
    vi.spyOn(apiClient, 'get').mockResolvedValueOnce({ data: { total_fotos: 3, venda_total_album: { default: 19.9 } } }).mockRejectedValueOnce({ message: 'x' });
    const s = await albumService.getEstatisticas('a1');
    expect(s.total_fotos).toBe(3);
    expect(toCents({ default: 19.9 })).toBe(1990);
    expect(invoke).toHaveBeenCalledWith('sync_target_stats', { targetId: 'a1', stats: expect.objectContaining({ venda_total_cents: 1990, total_videos: 0, has_comissao: false }) });
    const empty = await albumService.getEstatisticas('a1');
    expect(empty.ticket_medio.formatted).toBe('R$ 0,00');
    expect(empty.total_fotos).toBe(0);
  });

  it('media paths, cache writes and deletions', async () => {
    const get = vi.spyOn(apiClient, 'get').mockResolvedValue({ data: [] });
    const post = vi.spyOn(apiClient, 'post').mockResolvedValue({});
    await albumService.getPhotos('a1', 1, 500, 0);
    await albumService.getPhotos('a1');
    expect(get.mock.calls.map((c) => c[0])).toEqual(['/albuns/a1/fotos/listar/0', '/albuns/a1/fotos/listar']);
    expect(invoke).not.toHaveBeenCalledWith('sync_target_photos', expect.anything());
    get.mockResolvedValueOnce({ data: [{ id: 1 }, { id: 2, nome: '' }] });
    await eventoService.getVideos('e1');
    expect(invoke).toHaveBeenCalledWith('sync_target_videos', { targetId: 'e1', videos: [] });
    await albumService.deleteMediaBatch('a1', [4, 5]);
    expect(post).toHaveBeenLastCalledWith('/albuns/a1/midias/excluir', { fotos: ['4', '5'] });
    await expect(albumService.createPhotoFoldersBulk('a1', [])).resolves.toEqual([]);
    expect(post).toHaveBeenCalledTimes(1);
    post.mockResolvedValue({ data: { id: 9 } });
    await albumService.createPhotoFoldersBulk('a1', ['x', 'y'], 7);
    expect(post).toHaveBeenLastCalledWith('/albuns/a1/fotos/pastas/7', { nomes: 'x\ny' });
    await albumService.createPhotoFolder('a1', 'z', 0);
    expect(post).toHaveBeenLastCalledWith('/albuns/a1/fotos/pastas', { nomes: 'z' });
  });

  it('details: wrapped or bare for albums, bare for events, refused without id', async () => {
    const get = vi.spyOn(apiClient, 'get');
    get.mockResolvedValueOnce({ data: { id: 'a1', title: 'T' } }).mockResolvedValueOnce({ id: 'a2' }).mockResolvedValueOnce({ data: { id: 'x' } }).mockResolvedValueOnce({ title: 'sem id' });
    await expect(albumService.getById('a1')).resolves.toMatchObject({ id: 'a1' });
    await expect(albumService.getById('a2')).resolves.toMatchObject({ id: 'a2' });
    await expect(eventoService.getById('e1')).rejects.toThrow('Evento retornado pela API não possui campo "id" válido');
    await expect(albumService.getById('a3')).rejects.toThrow('Álbum retornado pela API não possui campo "id" válido');
    expect(invoke).toHaveBeenCalledTimes(2);
  });

  it('merges own and joined events once, own first; a failing half is empty', async () => {
    vi.spyOn(apiClient, 'get').mockImplementation(async (path: string) => {
      if (path.endsWith('meus-eventos')) return { data: [{ id: 'e1', title: 'meu' }, { id: 'e2' }] };
      return [{ id: 'e2', title: 'dup' }, { id: 'e3' }];
    });
    expect((await eventoService.getAll()).map((e) => e.id)).toEqual(['e1', 'e2', 'e3']);
    vi.spyOn(apiClient, 'get').mockRejectedValue({ message: 'down' });
    await expect(eventoService.getAll()).resolves.toEqual([]);
  });
});

describe('access rule', () => {
  it.each([
    [{ is_owner: false, is_admin: false }, true, undefined],
    [{ is_owner: false, is_admin: false, is_subscribed: false, subscription_status: 4 }, false, 'Sua inscrição está marcada como "Faltou". Confirme no painel para liberar o acesso.'],
    [{ is_owner: false, is_admin: false, is_subscribed: false, subscription_status: '3' }, false, 'Sua inscrição neste destino não está confirmada. Confirme no painel para liberar o acesso.'],
    [{ is_owner: false, is_admin: false, is_subscribed: false }, false, 'Você não está inscrito neste destino. Solicite acesso ao organizador.'],
    [{ is_owner: false, is_admin: true, is_subscribed: false }, true, undefined],
  ])('%j', (target, allowed, reason) => {
    expect(canAccessTarget(target)).toBe(allowed);
    expect(getAccessDeniedReason(target)).toBe(reason);
  });
});
