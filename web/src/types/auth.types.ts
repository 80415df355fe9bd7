export type Currency = 'BRL' | 'USD' | 'EUR';

export interface UserEntity {
  id: number;
  nome: string;
  nome_completo?: string;
  email: string;
  foto?: string;
  avatar?: string;
  img?: string;
  initials?: string;
  moeda: Currency;
  is_pro: boolean;
  tipo: string;
  created_at: string;
  updated_at: string;
}

export interface SafeUserCache {
  id: number;
  nome: string;
  foto?: string;
  avatar?: string;
  initials?: string;
  moeda: Currency;
  is_pro: boolean;
  tipo: string;
}

export interface LoginRequest {
  email: string;
  password: string;
}

export interface LoginResponse {
  token: string;
  user: UserEntity;
}

export type DbStatus = 'idle' | 'initializing' | 'ready' | 'error';
