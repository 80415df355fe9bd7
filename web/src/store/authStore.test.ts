import { beforeEach, describe, expect, it, vi } from 'vitest';
import { authService } from '@/services/auth.service';
import { deriveLoginMessage, handleAutoLogout, readUserCache, toSafeCache, useAuthStore, USER_CACHE_KEY } from './authStore';
import type { UserEntity } from '@/types/auth.types';

const user: UserEntity = {
  id: 7,
  nome: 'Ana',
  nome_completo: 'Ana Souza',
  email: 'ana@example.com',
  foto: 'f',
  avatar: 'a',
  initials: 'AS',
  moeda: 'BRL',
  is_pro: true,
  tipo: 'fotografo',
  created_at: 'c',
  updated_at: 'u',
};

describe('auth store', () => {
  beforeEach(() => {
    useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, error: null });
  });

  it('caches the user without the e-mail', () => {
    expect(Object.keys(toSafeCache(user)).sort()).toEqual(['avatar', 'foto', 'id', 'initials', 'is_pro', 'moeda', 'nome', 'tipo']);
  });

  it.each([
    ['{broken', null, false],
    ['{"id":1}', null, false],
    ['null', null, true],
    ['{"id":1,"nome":"A"}', { id: 1, nome: 'A', email: '' }, true],
  ])('reads the cache %s', (raw, expected, kept) => {
    localStorage.setItem(USER_CACHE_KEY, raw);
    const got = readUserCache();
    if (expected) expect(got).toMatchObject(expected);
    else expect(got).toBeNull();
    expect(localStorage.getItem(USER_CACHE_KEY) !== null).toBe(kept);
  });

  it.each([
    [new Error('Formato de resposta inesperado da API'), 'Formato de resposta inesperado da API'],
    [{ status: 401, message: 'x' }, 'Credenciais inválidas. Verifique seu email e senha.'],
    [{ code: 'ERR_NETWORK', message: 'y' }, 'Não foi possível conectar ao servidor. Verifique sua internet.'],
    [{ message: 'Muitas requisições. Tente novamente em 60 segundos.' }, 'Muitas requisições. Tente novamente em 60 segundos.'],
    [42, 'Erro ao fazer login'],
  ])('login message %#', (err, message) => {
    expect(deriveLoginMessage(err)).toBe(message);
  });

  it('signs out once for a burst of automatic sign-out events', async () => {
    useAuthStore.setState({ user, isAuthenticated: true });
    const hasToken = vi.spyOn(authService, 'hasToken').mockResolvedValue(false);
    const burst = Array.from({ length: 10 }, () => handleAutoLogout());
    await Promise.all(burst);
    expect(hasToken).toHaveBeenCalledTimes(1);
    expect(useAuthStore.getState().isAuthenticated).toBe(false);
  });

  it('signs in with the answer user and writes the safe cache', async () => {
    vi.spyOn(authService, 'login').mockResolvedValue({ token: 't', user });
    await useAuthStore.getState().login({ email: 'ana@example.com', password: 'x' });
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: { id: 7 } });
    expect(JSON.parse(localStorage.getItem(USER_CACHE_KEY)!)).toEqual(toSafeCache(user));
  });
});
