import { describe, expect, it } from 'vitest';
import { queryClient } from './App';
import { useAuthStore } from '@/store/authStore';
import type { UserEntity } from '@/types/auth.types';

const person = (id: number, nome: string) => ({ id, nome, email: `${nome}@example.com` }) as UserEntity;

describe('query cache and the signed-in user', () => {
  it("drops the former user's lists on a user change and on sign-out, keeps them on a refresh", () => {
    useAuthStore.setState({ user: person(1, 'ana'), isAuthenticated: true });
    queryClient.setQueryData(['albums'], ['album of ana']);

    useAuthStore.setState({ user: { ...person(1, 'ana'), nome: 'Ana' } });
    expect(queryClient.getQueryData(['albums'])).toEqual(['album of ana']);

    useAuthStore.setState({ user: person(2, 'bia') });
    expect(queryClient.getQueryData(['albums'])).toBeUndefined();

    queryClient.setQueryData(['albums'], ['album of bia']);
    useAuthStore.setState({ user: null, isAuthenticated: false });
    expect(queryClient.getQueryData(['albums'])).toBeUndefined();
  });
});
