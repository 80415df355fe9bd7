export type TargetType = 'album' | 'evento';

export interface TargetConfig {
  type: TargetType;
  baseUrl: string;
}

export const ALBUM_CONFIG: TargetConfig = { type: 'album', baseUrl: '/albuns' };
export const EVENTO_CONFIG: TargetConfig = { type: 'evento', baseUrl: '/events' };

export interface MoneyValue {
  default: number;
  formatted: string;
  currency: string;
}

export const ZERO_MONEY: MoneyValue = { default: 0, formatted: 'R$ 0,00', currency: 'BRL' };

export interface DateValue {
  default?: string;
  formatted?: string;
}

export interface AlbumEntity {
  id: string;
  title?: string;
  slug?: string;
  categoria?: string;
  local?: string;
  capa?: string;
  status?: number;
  status_desc?: string;
  data_cadastro?: DateValue;
  is_owner?: boolean | null;
  is_admin?: boolean | null;
  is_subscribed?: boolean | null;
  subscription_status?: number | string | null;
}

export interface EventEntity extends AlbumEntity {
  data_inicio?: DateValue;
}

export type TargetEntity = AlbumEntity | EventEntity;

export interface PhotoEntity {
  id: number;
  nome: string;
  mini_url?: string;
  med_url?: string;
  arquivo_url?: string;
  preco?: MoneyValue;
  capa_album?: boolean;
  id_pasta?: number | null;
  created_at?: string;
  updated_at?: string;
}

export interface VideoEntity {
  id: number;
  nome?: string;
  arquivo_url?: string;
  thumbnail_url?: string;
  preco?: MoneyValue;
  duracao?: number | null;
  tamanho?: number;
  id_pasta?: number | null;
  processing?: boolean;
  created_at?: string;
  updated_at?: string;
}

export interface TargetDetails {
  id: string;
  title?: string;
  slug?: string;
  capa?: string;
  url_qrcode?: string | null;
  fotos?: PhotoEntity[];
  videos?: VideoEntity[];
  is_owner?: boolean | null;
  is_admin?: boolean | null;
  is_subscribed?: boolean | null;
  subscription_status?: number | string | null;
}

/** The details of an album and of an event, as the target page reads them. */
export type AlbumDetalhes = TargetDetails;
export type EventoDetalhes = TargetDetails;

export interface AlbumStatisticsEntity {
  venda_total_album: MoneyValue;
  venda_total_album_geral: MoneyValue;
  has_comissao: boolean;
  ticket_medio: MoneyValue;
  numero_fotos_vendidas: number;
  numero_videos_vendidos: number;
  total_visitas: number;
  total_videos: number;
  total_fotos: number;
  total_vendas: number;
  total_pastas_fotos: number;
  total_pastas_videos: number;
}

export interface PaginationMeta {
  current_page?: number;
  last_page?: number;
  per_page?: number;
  total?: number;
}

export interface ApiPaginatedResponse<T> {
  data: T[];
  meta: PaginationMeta;
  success?: boolean;
  message?: string;
}

export interface PaginatedResponse<T> {
  data: T[];
  meta: PaginationMeta;
}

export interface PaginationParams {
  page: number;
  perPage: number;
}

export type OrderOption = 'data_desc' | 'data_asc' | 'titulo_asc' | 'titulo_desc';

export interface AlbumListFilters {
  order?: OrderOption;
  search?: string;
  tipo?: string;
  status?: string;
}

export interface EventoListFilters {
  order?: OrderOption;
  search?: string;
}

export interface AlbumInfo {
  id: string;
  title: string | null;
  slug: string;
  categoria: string | null;
}

export interface FolderEntity {
  id: number;
  nome: string;
  id_pai: number | null;
  tipo: number;
  ordem: number;
  quantidade_arquivos: number;
  synced_at?: string | null;
  local_path?: string | null;
}

export interface CachedTarget {
  id: string;
  type: string;
  name: string;
  slug: string | null;
}
