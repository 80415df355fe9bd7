import { invoke } from '@/lib/shell';
import { logger } from '@/utils/logging';
import { apiClient } from './api';
import * as T from './target.service';
import { ALBUM_CONFIG, type AlbumEntity, type AlbumInfo, type AlbumListFilters, type PaginationParams, type TargetDetails } from '@/types/target.types';

const C = ALBUM_CONFIG;

async function getAll(): Promise<AlbumEntity[]> {
  try {
    const body = await apiClient.get<unknown>(C.baseUrl);
    const list = T.readList<AlbumEntity>(body, '⚠️ Resposta vazia da API de álbuns', '⚠️ Formato inesperado da API de álbuns:');
    await T.saveTargetsToCache(list, 'album');
    return list;
  } catch (err) {
    logger.error(' Erro ao buscar álbuns:', { error: err });
    throw err;
  }
}

export const albumService = {
  createAlbum: (tipo = 0) => invoke<AlbumInfo>('create_album', { tipo }),
  cloneAlbum: (albumId: string) => invoke<AlbumInfo>('clone_album', { albumId }),
  getPaginated: (pagination: Partial<PaginationParams>, filters: AlbumListFilters = {}, signal?: AbortSignal) =>
    T.getPaginatedTargets<AlbumEntity>(C, '', pagination, { ...filters }, signal),
  getCompartilhados: (pagination: Partial<PaginationParams>, filters: AlbumListFilters = {}, signal?: AbortSignal) =>
    T.getPaginatedTargets<AlbumEntity>(C, '/compartilhados', pagination, { ...filters }, signal),
  getAll,
  getById: (id: string) => T.getDetails<TargetDetails>(C, id),
  async refreshAlbumCache(id: string) {
    try {
      await T.getDetails<TargetDetails>(C, id);
    } catch (err) {
      logger.error(`❌ Erro ao atualizar cache do álbum ${id}:`, { error: err });
      throw err;
    }
  },
  getRecent: async (limit = 5) => T.newestFirst(await getAll(), 'data_cadastro').slice(0, limit),
  search: async (query: string) => T.searchTargets(await getAll(), query),
  filterByStatus: async (status: number | null) => T.filterByStatus(await getAll(), status),
  getEstatisticas: (id: string) => T.getEstatisticas(C, id),
  getPhotos: (id: string, page?: number, perPage?: number, folderId?: number | null) => T.getPhotos(C, id, page, perPage, folderId),
  getVideos: (id: string, page?: number, perPage?: number, folderId?: number | null) => T.getVideos(C, id, page, perPage, folderId),
  deletePhoto: (id: string, photoId: number) => T.deletePhoto(C, id, photoId),
  deleteVideo: (id: string, videoId: number) => T.deleteVideo(C, id, videoId),
  deleteMediaBatch: (id: string, photoIds?: number[], videoIds?: number[]) => T.deleteMediaBatch(C, id, photoIds, videoIds),
  getFotoFolders: (id: string) => T.getFotoFolders(C, id),
  getVideoFolders: (id: string) => T.getVideoFolders(C, id),
  createPhotoFolder: (id: string, name: string, parentId?: number) => T.createPhotoFolder(C, id, name, parentId),
  createPhotoFoldersBulk: (id: string, names: string[], parentId?: number) => T.createPhotoFoldersBulk(C, id, names, parentId),
  createVideoFolder: (id: string, name: string, parentId?: number) => T.createVideoFolder(C, id, name, parentId),
  createVideoFoldersBulk: (id: string, names: string[], parentId?: number) => T.createVideoFoldersBulk(C, id, names, parentId),
};
