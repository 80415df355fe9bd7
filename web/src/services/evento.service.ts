import { invoke } from '@/lib/shell';
import { logger } from '@/utils/logging';
import { apiClient } from './api';
import * as T from './target.service';
import { EVENTO_CONFIG, type AlbumInfo, type EventEntity, type EventoListFilters, type PaginationParams, type TargetDetails } from '@/types/target.types';

const C = EVENTO_CONFIG;

async function getMeusEventos(): Promise<EventEntity[]> {
  try {
    const body = await apiClient.get<unknown>(`${C.baseUrl}/meus-eventos`, { page: 1 });
    return T.readList<EventEntity>(body, '⚠️ Resposta vazia da API de meus eventos', '⚠️ Formato inesperado da API de meus eventos:');
  } catch (err) {
    logger.error(' Erro ao buscar meus eventos:', { error: err });
    return [];
  }
}

async function getEventosParticipantes(): Promise<EventEntity[]> {
  try {
    const body = await apiClient.get<unknown>(`${C.baseUrl}/eventos-participantes`);
    return T.readList<EventEntity>(body, '⚠️ Resposta vazia da API de eventos participantes', '⚠️ Formato inesperado da API de eventos participantes:');
  } catch (err) {
    logger.error(' Erro ao buscar eventos participantes:', { error: err });
    return [];
  }
}

async function getAll(): Promise<EventEntity[]> {
  const [mine, joined] = await Promise.all([getMeusEventos(), getEventosParticipantes()]);
  const seen = new Set<string>();
  const list = [...mine, ...joined].filter((e) => (seen.has(e.id) ? false : (seen.add(e.id), true)));
  await T.saveTargetsToCache(list, 'evento');
  return list;
}

export const eventoService = {
  cloneEvento: (eventoId: string) => invoke<AlbumInfo>('clone_evento', { eventoId }),
  getMeusEventosPaginated: (pagination: Partial<PaginationParams>, filters: EventoListFilters = {}, signal?: AbortSignal) =>
    T.getPaginatedTargets<EventEntity>(C, '/meus-eventos', pagination, { ...filters }, signal),
  getEventosParticipantesPaginated: (pagination: Partial<PaginationParams>, filters: EventoListFilters = {}, signal?: AbortSignal) =>
    T.getPaginatedTargets<EventEntity>(C, '/eventos-participantes', pagination, { ...filters }, signal),
  getMeusEventos,
  getEventosParticipantes,
  getAll,
  getById: (id: string) => T.getDetails<TargetDetails>(C, id),
  async refreshEventCache(id: string) {
    try {
      await T.getDetails<TargetDetails>(C, id);
    } catch (err) {
      logger.error(`❌ Erro ao atualizar cache do evento ${id}:`, { error: err });
      throw err;
    }
  },
  getRecent: async (limit = 5) => T.newestFirst(await getAll(), 'data_inicio').slice(0, limit),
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
