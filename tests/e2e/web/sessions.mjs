// Sign-ins seen from several tabs and browser profiles: what each tab shows, how often it loads,
// and what the program and the service were asked meanwhile.
import { HANG_MS, control, pageInvoke, waitFor } from './common.mjs';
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

// Settles once `page`'s own load has started its monitoring again: its `start_monitor` answered,
// then its "active" status written. Set up before the load; what the page does afterwards is then
// no longer the load's.
export function monitoringRestarted(page, limitMs = HANG_MS) {
  return new Promise((resolve, reject) => {
    let started = false;
    const ipc = (r) => new URL(r.url()).pathname;
    const done = (r) => {
      if (ipc(r) === '/ipc/start_monitor' && r.failure() === null) started = true;
      else if (started && ipc(r) === '/ipc/update_monitor_status' && JSON.parse(r.postData() || '{}').status === 'active') {
        stop();
        resolve();
      }
    };
    const timer = setTimeout(() => {
      stop();
      reject(new Error(`the load's monitoring start not answered and written in ${limitMs / 1000} s`));
    }, limitMs);
    const stop = () => {
      clearTimeout(timer);
      page.off('requestfinished', done);
    };
    page.on('requestfinished', done);
  });
}

// The token a request of `page` to the service carried, from its next request matching `what`.
export async function carriedToken(page, what) {
  const request = await page.waitForRequest(what);
  const header = (await request.allHeaders()).authorization ?? '';
  return header.startsWith('Bearer ') ? header.slice(7) : null;
}

// What the service answers GET /user with `token`: its status.
export async function userStatusWith(svc, token) {
  const r = await fetch(new URL('user', svc.apiUrl.replace(/\/*$/, '/')), { headers: { Authorization: `Bearer ${token}`, Accept: 'application/json' } });
  return r.status;
}
