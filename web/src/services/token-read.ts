// Reading the stored token from the back end (`get_token`), shared by the web client and the
// sign-in service. Only a rejection saying "não encontrado" means no token is stored; any other
// is the program's own failure (a user's work ending, a backup file it could not read) and says
// nothing about the session, so it is read again a few times before it is given up.

/** Waits before the second and the third attempt. */
export const TOKEN_READ_WAITS_MS = [100, 300];

export function rejectionText(value: unknown): string {
  return typeof value === 'string' ? value : value instanceof Error ? value.message : JSON.stringify(value);
}

export function isNoTokenStored(reason: unknown): boolean {
  return rejectionText(reason).includes('não encontrado');
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Answers the first read that succeeds; rejects with the last rejection, at once for "no token stored". */
export async function readTokenRetrying<T>(read: () => Promise<T>, wait: (ms: number) => Promise<void> = sleep): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await read();
    } catch (err) {
      if (isNoTokenStored(err) || attempt >= TOKEN_READ_WAITS_MS.length) throw err;
      await wait(TOKEN_READ_WAITS_MS[attempt]);
    }
  }
}
