// Reading the stored token from the back end (`get_token`), shared by the web client and the
// sign-in service. Two kinds of rejection mean there is no token to sign in with: none is stored
// ("não encontrado"), or the stored file cannot be read as a token (its own texts below) — the
// next sign-in replaces it. Any other is a failure that can pass (the program restarting, a read
// that failed) and says nothing about the session, so it is read again a few times.
import { getErrorMessage } from '@/utils/errorMessage';

/** Waits before the second and the third attempt. */
export const TOKEN_READ_WAITS_MS = [100, 300];

/** The texts the token store fails with when the stored file holds no usable token. */
const UNREADABLE_TOKEN_TEXTS = ['Erro ao descriptografar token', 'Token inválido', 'Token criptografado muito curto', 'Token vazio após normalização'];

export function rejectionText(value: unknown): string {
  return getErrorMessage(value, '');
}

export function isNoTokenStored(reason: unknown): boolean {
  return rejectionText(reason).includes('não encontrado');
}

export function isUnreadableToken(reason: unknown): boolean {
  const text = rejectionText(reason);
  return UNREADABLE_TOKEN_TEXTS.some((t) => text.includes(t));
}

/** What the program holds: a token, none, or a file that is no token. */
export type StoredToken = { kind: 'token'; token: string } | { kind: 'none' } | { kind: 'unreadable' };

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Answers the first read that succeeds; rejects with the last rejection, at once for one that cannot pass. */
export async function readTokenRetrying<T>(read: () => Promise<T>, wait: (ms: number) => Promise<void> = sleep): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await read();
    } catch (err) {
      if (isNoTokenStored(err) || isUnreadableToken(err) || attempt >= TOKEN_READ_WAITS_MS.length) throw err;
      await wait(TOKEN_READ_WAITS_MS[attempt]);
    }
  }
}

/** The stored token as the program answers it; rejects only with a failure that can pass. */
export async function readStoredToken(read: () => Promise<unknown>, wait?: (ms: number) => Promise<void>): Promise<StoredToken> {
  try {
    const token = await readTokenRetrying(read, wait);
    return typeof token === 'string' && token !== '' ? { kind: 'token', token } : { kind: 'none' };
  } catch (err) {
    if (isNoTokenStored(err)) return { kind: 'none' };
    if (isUnreadableToken(err)) return { kind: 'unreadable' };
    throw err;
  }
}
