// Sign-ins seen from several tabs and browser profiles: what each tab shows, how often it loads,
// and what the program and the service were asked meanwhile.
import { control, pageInvoke, waitFor } from './common.mjs';
import { programSql } from '../program/common.mjs';

export async function signOut(page) {
  await page.getByRole('button', { name: 'Menu do usuário' }).click();
  await page.getByRole('menuitem', { name: 'Sair' }).click();
  await page.getByTestId('login-form').waitFor();
}

// Full loads of `page` from now on (a client-side route change is none).
export function countLoads(page) {
  const loads = { n: 0 };
  page.on('load', () => loads.n++);
  return loads;
}

// The name the page's header shows for the signed-in user.
export async function userShown(page) {
  await page.getByTestId('app-header').waitFor();
  const name = page.getByTestId('user-name');
  if ((await name.count()) === 0) return null;
  return (await name.first().innerText()).trim();
}

export const storedToken = async (page) => (await pageInvoke(page, 'get_token', {})).ok ?? null;

export const watching = async (page, targetId) => ((await pageInvoke(page, 'get_active_monitors', {})).ok ?? []).includes(targetId);

export async function databaseOf(page) {
  const user = JSON.parse(await page.evaluate(() => localStorage.getItem('orvane_user')));
  return (await pageInvoke(page, 'get_database_path', { userId: String(user.id) })).ok?.path ?? '';
}

export const doneCount = (dbFile) => programSql(dbFile, "SELECT COUNT(*) AS n FROM uploads WHERE status = 'done'")[0].n;

export async function waitDone(dbFile, n, what) {
  await waitFor(() => doneCount(dbFile) >= n, what, 300_000, 500);
}

// The sign-outs the service was asked for since its request log was last cleared.
export const serviceLogouts = async (svc) => ((await control(svc, 'GET', 'requests')) ?? []).filter((r) => r.server === 'api' && r.method === 'POST' && r.path.endsWith('/logout'));
