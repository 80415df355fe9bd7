import { describe, expect, it, vi } from 'vitest';
import { queryClient } from './App';
import { useAuthStore } from '@/store/authStore';
import type { UserEntity } from '@/types/auth.types';

// Every loader that the route table hands to lazyWithRetry, to see which pages load on demand.
const loaders = vi.hoisted(() => [] as Array<() => Promise<{ default: unknown }>>);
vi.mock('@/utils/lazyWithRetry', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/utils/lazyWithRetry')>();
  return {
    ...real,
    lazyWithRetry: (factory: () => Promise<{ default: never }>, maxRetries?: number) => {
      loaders.push(factory);
      return real.lazyWithRetry(factory, maxRetries);
    },
  };
});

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

describe('routes', () => {
  it('load each of the eleven pages, the sign-in page too, on demand with retries', async () => {
    const loaded = new Set(await Promise.all(loaders.map(async (load) => (await load()).default)));
    const pages = await Promise.all([
      import('@/pages/Login'),
      import('@/pages/Albums'),
      import('@/pages/Eventos'),
      import('@/pages/Target/Target'),
      import('@/pages/Monitorings'),
      import('@/pages/Settings'),
      import('@/pages/Logs'),
      import('@/pages/Queues'),
      import('@/components/notifications/NotificationCenter'),
      import('@/pages/Metrics'),
      import('@/pages/SystemLogs'),
    ]);
    for (const page of pages) expect(loaded.has(page.default)).toBe(true);
  });
});

describe('the sign-in page at "/"', () => {
  it('keeps its form, disabled, while a sign-in runs, and a refused one leaves the e-mail', async () => {
    const { render, screen, fireEvent, waitFor } = await import('@testing-library/react');
    const { MemoryRouter } = await import('react-router-dom');
    const { authService } = await import('@/services/auth.service');
    const { RootRoute } = await import('./App');
    let refuse: (err: unknown) => void = () => undefined;
    // The "remember me" check box measures itself; jsdom has no observer of sizes.
    vi.stubGlobal(
      'ResizeObserver',
      class {
        observe() {}
        unobserve() {}
        disconnect() {}
      },
    );
    vi.spyOn(authService, 'clearToken').mockResolvedValue();
    vi.spyOn(authService, 'login').mockImplementation(() => new Promise((_, reject) => (refuse = reject)));
    useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, authChecked: true, error: null });
    render(
      <MemoryRouter>
        <RootRoute />
      </MemoryRouter>,
    );
    // The page loader shows until the sign-in page's code has loaded.
    fireEvent.change(await screen.findByLabelText('Email'), { target: { value: 'ana@example.com' } });
    fireEvent.change(screen.getByLabelText('Senha'), { target: { value: 'errada' } });
    fireEvent.click(screen.getByRole('button', { name: 'Entrar' }));
    await waitFor(() => expect(useAuthStore.getState().isLoading).toBe(true));
    expect(screen.queryByTestId('page-loader')).toBeNull();
    expect((screen.getByLabelText('Email') as HTMLInputElement).disabled).toBe(true);
    expect((screen.getByLabelText('Senha') as HTMLInputElement).disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'Entrando...' })).toBeTruthy();

    refuse({ status: 401, message: 'Unauthorized' });
    await screen.findByText('Credenciais inválidas. Verifique seu email e senha.');
    expect((screen.getByLabelText('Email') as HTMLInputElement).value).toBe('ana@example.com');
    expect((screen.getByLabelText('Email') as HTMLInputElement).disabled).toBe(false);
  });
});
