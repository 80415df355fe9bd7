import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render, screen } from '@testing-library/react';
import { AxiosError } from 'axios';
import { TOKEN_READ_FAILED, apiClient } from '@/services/api';
import { authService } from '@/services/auth.service';
import { useAuthStore } from '@/store/authStore';
import type { UserEntity } from '@/types/auth.types';
import { ServiceUnreachable } from './ServiceUnreachable';

const user = { id: 7, nome: 'Ana', email: 'ana@example.com' } as UserEntity;
const PROGRAM_TITLE = 'O programa não conseguiu ler a sessão salva';
const SERVICE_TITLE = 'Não foi possível conectar ao serviço do Orvane';

// The start-up check, without a cached user, that cannot settle: the screen in place of the page
// says what it waits for. A token the program failed to read is the program's own failure, not
// the service's; either way nothing is removed or revoked and the check tries again.
describe('the screen of a start-up check that cannot settle', () => {
  let commands: string[];
  let requests: string[];
  let tokenReads: 'fail' | 'ok';
  let userAnswer: 'fail' | 'ok';
  const realAdapter = apiClient.http.defaults.adapter;

  beforeEach(() => {
    useAuthStore.setState({ user: null, isAuthenticated: false, isLoading: false, authChecked: false, error: null, unreachable: false });
    commands = [];
    requests = [];
    tokenReads = 'ok';
    userAnswer = 'ok';
    vi.stubGlobal('fetch', async (url: string) => {
      const name = decodeURIComponent(String(url).split('/ipc/')[1]);
      commands.push(name);
      if (name !== 'get_token') return new Response('', { status: 200 });
      if (tokenReads === 'fail') return new Response('"Sessão do usuário encerrada; requisição não enviada"', { status: 400 });
      return new Response('"tok"', { status: 200 });
    });
    apiClient.http.defaults.adapter = async (config) => {
      requests.push(`${config.method?.toUpperCase()} ${config.url}`);
      if (userAnswer === 'fail') {
        throw new AxiosError('Request failed', 'ERR_BAD_RESPONSE', config, {}, { data: {}, status: 503, statusText: '', headers: {}, config } as never);
      }
      return { data: { data: user }, status: 200, statusText: 'OK', headers: {}, config };
    };
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
  });
  afterEach(() => {
    apiClient.http.defaults.adapter = realAdapter;
    apiClient.updateTokenCache(null);
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it.each([
    ['the program keeps failing to read the stored token', () => (tokenReads = 'fail'), 'session-unread', PROGRAM_TITLE, SERVICE_TITLE],
    [
      'GET /user left unsent, its token read failed',
      () =>
        vi
          .spyOn(authService, 'getUser')
          .mockRejectedValueOnce({ message: 'Falha ao obter token: Sessão do usuário encerrada', code: TOKEN_READ_FAILED }),
      'session-unread',
      PROGRAM_TITLE,
      SERVICE_TITLE,
    ],
    ['the service answers GET /user with 503', () => (userAnswer = 'fail'), 'service-unreachable', SERVICE_TITLE, PROGRAM_TITLE],
  ] as [string, () => void, string, string, string][])('%s', async (_what, fault, testId, title, notTitle) => {
    fault();
    const logout = vi.spyOn(authService, 'logout');
    const check = useAuthStore.getState().checkAuth();
    await vi.waitFor(() => expect(useAuthStore.getState().unreachable).toBe(true), { timeout: 10_000 });

    render(<ServiceUnreachable />);
    expect(screen.getByTestId(testId)).toBeTruthy();
    expect(screen.getByRole('heading').textContent).toBe(title);
    expect(screen.queryByText(notTitle)).toBeNull();
    expect(screen.getByText('Tentando novamente...')).toBeTruthy();
    expect(logout).not.toHaveBeenCalled();
    expect(commands).not.toContain('delete_token');
    expect(requests).not.toContain('POST logout');

    // The fault passes: "Tentar agora" signs in from the stored token.
    tokenReads = 'ok';
    userAnswer = 'ok';
    screen.getByRole('button', { name: 'Tentar agora' }).click();
    await check;
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: true, user: { id: 7 }, unreachable: false });
  });
});
