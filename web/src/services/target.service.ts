import { AxiosError } from 'axios';
import { invoke } from '@/lib/shell';
import { logger } from '@/utils/logging';
import { parseSqliteDate } from '@/utils/date.utils';
import { apiClient } from './api';
import {
  ZERO_MONEY,
  type AlbumStatisticsEntity,
  type ApiPaginatedResponse,
  type FolderEntity,
  type MoneyValue,
  type PaginatedResponse,
  type PaginationParams,
  type PhotoEntity,
  type TargetConfig,
  type TargetEntity,
  type TargetType,
  type VideoEntity,
} from '@/types/target.types';

function isCancel(err: unknown): boolean {
  return (
    (err instanceof AxiosError && err.code === 'ERR_CANCELED') ||
    (!!err && typeof err === 'object' && (err as { code?: unknown }).code === 'ERR_CANCELED') ||
    (err instanceof Error && err.name === 'CanceledError')
  );
}

export function normalizeParams(params: Record<string, unknown>): Record<string, unknown> {
  return Object.fromEntries(Object.entries(params).filter(([, v]) => v !== undefined && v !== null && v !== ''));
}

export function nonEmptyData<T>(body: unknown): T {
  if (body && typeof body === 'object' && 'data' in body) {
    const data = (body as { data: unknown }).data;
    if (data !== null && data !== undefined && !(typeof data === 'object' && Object.keys(data as object).length === 0)) return data as T;
  }
  return body as T;
}

export function toCents(money: Partial<MoneyValue> | undefined | null): number {
  const n = money && typeof money.default === 'number' ? money.default : 0;
  return Math.round(n * 100);
}

export function getEmptyStatistics(): AlbumStatisticsEntity {
  return {
    venda_total_album: { ...ZERO_MONEY },
    venda_total_album_geral: { ...ZERO_MONEY },
    has_comissao: false,
    ticket_medio: { ...ZERO_MONEY },
    numero_fotos_vendidas: 0,
    numero_videos_vendidos: 0,
    total_visitas: 0,
    total_videos: 0,
    total_fotos: 0,
    total_vendas: 0,
    total_pastas_fotos: 0,
    total_pastas_videos: 0,
  };
}

const COUNT_KEYS = [
  'total_fotos',
  'total_videos',
  'total_vendas',
  'numero_fotos_vendidas',
  'numero_videos_vendidos',
  'total_visitas',
  'total_pastas_fotos',
  'total_pastas_videos',
] as const;

export async function saveTargetsToCache(targets: TargetEntity[], type: TargetType): Promise<void> {
  await Promise.all(
    targets.map((t) =>
      invoke('ensure_target_exists', { targetId: t.id, targetType: type, targetName: t.title || 'Sem título', slug: t.slug ?? null }).catch((err) =>
        logger.info(`⚠️ Erro ao salvar target ${t.id}:`, { error: String(err) }),
      ),
    ),
  );
}

export async function getPaginatedTargets<T extends TargetEntity>(
  config: TargetConfig,
  endpoint: string,
  pagination: Partial<PaginationParams> = {},
  filters: Record<string, unknown> = {},
  signal?: AbortSignal,
): Promise<ApiPaginatedResponse<T>> {
  const { order, search, ...rest } = filters;
  const params = normalizeParams({
    page: pagination.page ?? 1,
    perPage: pagination.perPage ?? 24,
    order: order ?? 'data_desc',
    search,
    ...rest,
  });
  try {
    const body = await apiClient.get<Partial<ApiPaginatedResponse<T>> | null>(config.baseUrl + (endpoint || ''), params, { signal });
    const data = Array.isArray(body?.data) ? body!.data : [];
    await saveTargetsToCache(data, config.type);
    return { data, meta: body?.meta ?? {}, success: body?.success, message: body?.message };
  } catch (err) {
    if (!isCancel(err)) logger.error(`❌ Erro ao buscar ${config.type} paginados:`, { error: err });
    throw err;
  }
}

export function readList<T>(body: unknown, empty: string, unexpected: string): T[] {
  if (body === null || body === undefined || body === '') {
    logger.info(empty);
    return [];
  }
  const list = body && typeof body === 'object' && 'data' in body ? (body as { data: unknown }).data : body;
  if (!Array.isArray(list)) {
    logger.info(unexpected, { body });
    return [];
  }
  return list as T[];
}

export async function getEstatisticas(config: TargetConfig, id: string): Promise<AlbumStatisticsEntity> {
  try {
    const body = await apiClient.get<unknown>(`${config.baseUrl}/${id}/estatisticas`);
    const s = (nonEmptyData<Partial<AlbumStatisticsEntity>>(body) ?? {}) as Partial<AlbumStatisticsEntity>;
    const stats: Record<string, unknown> = {};
    for (const k of COUNT_KEYS) stats[k] = typeof s[k] === 'number' ? s[k] : 0;
    stats.has_comissao = s.has_comissao === true;
    stats.venda_total_cents = toCents(s.venda_total_album);
    stats.venda_total_geral_cents = toCents(s.venda_total_album_geral);
    stats.ticket_medio_cents = toCents(s.ticket_medio);
    invoke('sync_target_stats', { targetId: id, stats }).catch((err) => logger.info('⚠️ Erro ao sincronizar stats:', { error: String(err) }));
    const out = getEmptyStatistics();
    return {
      ...out,
      ...Object.fromEntries(COUNT_KEYS.map((k) => [k, stats[k] as number])),
      has_comissao: stats.has_comissao as boolean,
      venda_total_album: s.venda_total_album ?? out.venda_total_album,
      venda_total_album_geral: s.venda_total_album_geral ?? out.venda_total_album_geral,
      ticket_medio: s.ticket_medio ?? out.ticket_medio,
    };
  } catch (err) {
    logger.error(` Erro ao buscar estatísticas do ${config.type} ${id}:`, { error: err });
    return getEmptyStatistics();
  }
}

function mediaPath(config: TargetConfig, id: string, kind: 'fotos' | 'videos', folderId?: number | null) {
  return `${config.baseUrl}/${id}/${kind}/listar` + (folderId !== undefined && folderId !== null ? `/${folderId}` : '');
}

const nowIso = () => new Date().toISOString();

export function toPhotoSync(p: PhotoEntity) {
  return {
    id: p.id,
    nome: p.nome,
    mini_url: p.mini_url ?? '',
    med_url: p.med_url ?? '',
    arquivo_url: p.arquivo_url ?? null,
    preco_cents: toCents(p.preco),
    capa_album: p.capa_album ?? false,
    id_pasta: p.id_pasta ? p.id_pasta : null,
    created_at: p.created_at ?? nowIso(),
    updated_at: p.updated_at ?? nowIso(),
  };
}

export function toVideoSync(v: VideoEntity) {
  return {
    id: v.id,
    nome: v.nome as string,
    arquivo_url: v.arquivo_url ?? '',
    thumbnail_url: null,
    preco_cents: toCents(v.preco),
    duracao: null,
    tamanho: 0,
    id_pasta: v.id_pasta ? v.id_pasta : null,
    processing: false,
    created_at: v.created_at ?? nowIso(),
    updated_at: v.updated_at ?? nowIso(),
  };
}

export async function getPhotos(config: TargetConfig, id: string, page = 1, perPage = 500, folderId?: number | null): Promise<PaginatedResponse<PhotoEntity>> {
  try {
    const body = await apiClient.get<Partial<PaginatedResponse<PhotoEntity>> | null>(mediaPath(config, id, 'fotos', folderId), { page, perPage });
    const data = Array.isArray(body?.data) ? body!.data : [];
    if (data.length > 0) {
      invoke('sync_target_photos', { targetId: id, photos: data.map(toPhotoSync) }).catch((err) =>
        logger.info('⚠️ Erro ao sincronizar fotos:', { error: String(err) }),
      );
    }
    return { data, meta: body?.meta ?? {} };
  } catch (err) {
    logger.error(` Erro ao buscar fotos do ${config.type} ${id}:`, { error: err });
    throw err;
  }
}

export async function getVideos(config: TargetConfig, id: string, page = 1, perPage = 100, folderId?: number | null): Promise<PaginatedResponse<VideoEntity>> {
  try {
    const body = await apiClient.get<Partial<PaginatedResponse<VideoEntity>> | null>(mediaPath(config, id, 'videos', folderId), { page, perPage });
    const data = Array.isArray(body?.data) ? body!.data : [];
    if (data.length > 0) {
      const videos = data.filter((v) => typeof v.nome === 'string' && v.nome !== '').map(toVideoSync);
      invoke('sync_target_videos', { targetId: id, videos }).catch((err) => logger.info('⚠️ Erro ao sincronizar vídeos:', { error: String(err) }));
    }
    return { data, meta: body?.meta ?? {} };
  } catch (err) {
    logger.error(' Erro ao buscar vídeos:', { error: err });
    throw err;
  }
}

export async function deleteMediaBatch(config: TargetConfig, id: string, photoIds: number[] = [], videoIds: number[] = []): Promise<void> {
  const body: Record<string, string[]> = {};
  if (photoIds.length > 0) body.fotos = photoIds.map(String);
  if (videoIds.length > 0) body.videos = videoIds.map(String);
  try {
    await apiClient.post(`${config.baseUrl}/${id}/midias/excluir`, body);
  } catch (err) {
    logger.error(' Erro ao deletar mídias:', { error: err });
    throw err;
  }
}

export async function deletePhoto(config: TargetConfig, id: string, photoId: number): Promise<void> {
  try {
    await apiClient.post(`${config.baseUrl}/${id}/midias/excluir`, { fotos: [String(photoId)] });
  } catch (err) {
    logger.error(` Erro ao deletar foto ${photoId}:`, { error: err });
    throw err;
  }
}

export async function deleteVideo(config: TargetConfig, id: string, videoId: number): Promise<void> {
  try {
    await apiClient.post(`${config.baseUrl}/${id}/midias/excluir`, { videos: [String(videoId)] });
  } catch (err) {
    logger.error(' Erro ao deletar vídeo:', { error: err });
    throw err;
  }
}

async function cachedFolders(id: string, mediaType: 'photo' | 'video'): Promise<FolderEntity[]> {
  try {
    return await invoke<FolderEntity[]>('get_cached_folders', { targetId: id, mediaType });
  } catch (err) {
    logger.error(mediaType === 'photo' ? ' Erro ao buscar pastas de fotos:' : ' Erro ao buscar pastas de vídeos:', { error: err });
    throw err;
  }
}

export const getFotoFolders = (_config: TargetConfig, id: string) => cachedFolders(id, 'photo');
export const getVideoFolders = (_config: TargetConfig, id: string) => cachedFolders(id, 'video');

function folderPath(config: TargetConfig, id: string, kind: 'fotos' | 'videos', parentId: number) {
  return `${config.baseUrl}/${id}/${kind}/pastas` + (parentId > 0 ? `/${parentId}` : '');
}

async function createFolders(config: TargetConfig, id: string, kind: 'fotos' | 'videos', names: string[], parentId: number, failure: string) {
  try {
    const body = await apiClient.post<{ data?: FolderEntity | FolderEntity[] }>(folderPath(config, id, kind, parentId), { nomes: names.join('\n') });
    return body?.data;
  } catch (err) {
    logger.error(failure, { error: err });
    throw err;
  }
}

export async function createPhotoFolder(config: TargetConfig, id: string, name: string, parentId = 0): Promise<FolderEntity> {
  return (await createFolders(config, id, 'fotos', [name], parentId, ' Erro ao criar pasta de fotos:')) as FolderEntity;
}

export async function createVideoFolder(config: TargetConfig, id: string, name: string, parentId = 0): Promise<FolderEntity> {
  return (await createFolders(config, id, 'videos', [name], parentId, ' Erro ao criar pasta de vídeos:')) as FolderEntity;
}

async function bulk(config: TargetConfig, id: string, kind: 'fotos' | 'videos', names: string[], parentId: number, failure: string) {
  if (names.length === 0) return [];
  const data = await createFolders(config, id, kind, names, parentId, failure);
  if (data === undefined || data === null) return [];
  return Array.isArray(data) ? data : [data];
}

export const createPhotoFoldersBulk = (config: TargetConfig, id: string, names: string[], parentId = 0) =>
  bulk(config, id, 'fotos', names, parentId, ' Erro ao criar pastas de fotos em lote:');
export const createVideoFoldersBulk = (config: TargetConfig, id: string, names: string[], parentId = 0) =>
  bulk(config, id, 'videos', names, parentId, ' Erro ao criar pastas de vídeos em lote:');

export function searchTargets<T extends TargetEntity>(list: T[], query: string): T[] {
  if (!query.trim()) return list;
  const q = query.toLowerCase();
  return list.filter((t) => [t.title, t.categoria, t.local].some((v) => typeof v === 'string' && v.toLowerCase().includes(q)));
}

export function filterByStatus<T extends TargetEntity>(list: T[], status: number | null | undefined): T[] {
  if (status === null || status === undefined) return list;
  return list.filter((t) => t.status === status);
}

export function dateOf(t: TargetEntity, key: 'data_cadastro' | 'data_inicio'): number {
  const v = (t as unknown as Record<string, unknown>)[key] as { default?: string } | undefined;
  return parseSqliteDate(v?.default ?? null)?.getTime() ?? 0;
}

export function newestFirst<T extends TargetEntity>(list: T[], key: 'data_cadastro' | 'data_inicio'): T[] {
  return [...list].sort((a, b) => dateOf(b, key) - dateOf(a, key));
}

export async function getDetails<T extends { id?: string; title?: string; slug?: string }>(config: TargetConfig, id: string): Promise<T> {
  const album = config.type === 'album';
  try {
    const body = await apiClient.get<unknown>(`${config.baseUrl}/${id}`, undefined, { timeout: 30_000 });
    const details = (album ? nonEmptyData<T>(body) : body) as T;
    if (!details || typeof details !== 'object' || !details.id) {
      logger.error(album ? `❌ Álbum ${id} retornado sem ID válido:` : `❌ Evento ${id} retornado sem ID válido:`, { body });
      throw new Error(album ? 'Álbum retornado pela API não possui campo "id" válido' : 'Evento retornado pela API não possui campo "id" válido');
    }
    invoke('ensure_target_exists', {
      targetId: details.id,
      targetType: config.type,
      targetName: details.title || (album ? 'Álbum Novo' : 'Evento Novo'),
      slug: details.slug ?? null,
    }).catch((err) => logger.debug('Falha ao registrar target localmente', { error: String(err) }));
    return details;
  } catch (err) {
    logger.error(album ? `❌ Erro ao buscar álbum ${id}:` : `❌ Erro ao buscar evento ${id}:`, {
      id,
      message: err instanceof Error ? err.message : (err as { message?: string })?.message,
      name: err instanceof Error ? err.name : undefined,
      stack: err instanceof Error ? err.stack : undefined,
      error: err instanceof Error ? undefined : String(JSON.stringify(err)),
      path: `${config.baseUrl}/${id}`,
    });
    throw err;
  }
}
