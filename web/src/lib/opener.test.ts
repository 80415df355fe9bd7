import { afterEach, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { LOCAL_SITE_URL, loadRuntimeConfig, PUBLIC_SITE_URL, publicSiteUrl } from '@/config/app.config';
import { siteBase } from '@/components/ui/SiteButton';
import { recoverPasswordUrl } from '@/pages/Login';
import { NO_FILE_MANAGER_TEXT, openDashboard, openExternalUrl, TAB_BLOCKED_TEXT } from './opener';

interface Call {
  name: string;
  args: Record<string, unknown>;
}

// The program's answers: `dashboard` the address (or a failure text as `{fail}`).
function fakeBackEnd(dashboard: string | { fail: string } = 'https://painel.exemplo/dashboard/checkin?token=t') {
  const calls: Call[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init?: RequestInit) => {
      const name = decodeURIComponent(String(url).split('/ipc/')[1] ?? '');
      calls.push({ name, args: JSON.parse(String(init?.body ?? '{}')) });
      if (name === 'plugin:opener|dashboard_address')
        return typeof dashboard === 'string' ? new Response(JSON.stringify(dashboard)) : new Response(JSON.stringify(dashboard.fail), { status: 400 });
      return new Response('null');
    }),
  );
  return calls;
}

// A tab as window.open gives it: where it was sent, whether it was closed.
function fakeTabs(blocked = false) {
  const tabs: { opener: unknown; location: { href: string }; closed: boolean; close: () => void }[] = [];
  vi.spyOn(window, 'open').mockImplementation(() => {
    if (blocked) return null;
    const tab = { opener: window as unknown, location: { href: 'about:blank' }, closed: false, close: () => (tab.closed = true) };
    tabs.push(tab);
    return tab as unknown as Window;
  });
  return tabs;
}

const useTransport = (transport: string) => loadRuntimeConfig(async () => new Response(JSON.stringify({ transport })));

describe('links to the web service', () => {
  afterEach(async () => {
    vi.unstubAllGlobals();
    await loadRuntimeConfig(async () => new Response('{}'));
  });

  it('in a browser (headless) open in a new tab of it, cut from the page; the program opens nothing', async () => {
    await useTransport('loopback');
    const calls = fakeBackEnd();
    const tabs = fakeTabs();
    await openExternalUrl('https://orvane.com.br/album/festa');
    await openDashboard('/albums/abc');
    expect(tabs.map((t) => [t.location.href, t.opener])).toEqual([
      ['https://orvane.com.br/album/festa', null],
      ['https://painel.exemplo/dashboard/checkin?token=t', null],
    ]);
    expect(calls).toEqual([{ name: 'plugin:opener|dashboard_address', args: { path: '/albums/abc' } }]);
  });

  it('in a browser, a dashboard address the program refuses closes the tab and rejects with its text', async () => {
    await useTransport('loopback');
    fakeBackEnd({ fail: 'Token não encontrado. Faça login novamente.' });
    const tabs = fakeTabs();
    await expect(openDashboard('/checkin')).rejects.toBe('Token não encontrado. Faça login novamente.');
    expect(tabs.map((t) => t.closed)).toEqual([true]);
  });

  it('in a browser that blocks the tab, they reject with the reason', async () => {
    await useTransport('loopback');
    const calls = fakeBackEnd();
    fakeTabs(true);
    await expect(openExternalUrl('https://orvane.com.br')).rejects.toBe(TAB_BLOCKED_TEXT);
    await expect(openDashboard('/checkin')).rejects.toBe(TAB_BLOCKED_TEXT);
    expect(calls).toEqual([]);
  });

  it("in the window they go to the desktop's opener through the program", async () => {
    await useTransport('window');
    const calls = fakeBackEnd();
    const tabs = fakeTabs();
    await openExternalUrl('https://orvane.com.br');
    await openDashboard('/checkin');
    expect(calls).toEqual([
      { name: 'open_url', args: { url: 'https://orvane.com.br' } },
      { name: 'open_dashboard_checkin', args: { path: '/checkin' } },
    ]);
    expect(tabs).toEqual([]);
  });

  it("the program's refusal to show a file's folder headless is the page's own text", () => {
    const hooks = readFileSync(resolve(__dirname, '../../../src/interface/system/hooks.hpp'), 'utf8');
    const text = /kNoFileManagerText\s*=\s*"((?:\\.|[^"\\])*)"/.exec(hooks)?.[1];
    expect(text).toBe(NO_FILE_MANAGER_TEXT);
  });
});

// The program names the site's address in config.json when it has one (the demo of `make run`:
// the reference service); without it the page keeps the addresses it was built with.
describe("the site's address", () => {
  afterEach(async () => {
    vi.unstubAllEnvs();
    await loadRuntimeConfig(async () => new Response('{}'));
  });

  const DEMO = 'http://127.0.0.1:4321';
  it.each([
    // config.json's siteUrl, a production build?, then siteBase() and publicSiteUrl()
    ['http://127.0.0.1:4321', true, DEMO, DEMO],
    ['http://127.0.0.1:4321//', true, DEMO, DEMO],
    ['  http://127.0.0.1:4321  ', false, DEMO, DEMO],
    [undefined, true, PUBLIC_SITE_URL, PUBLIC_SITE_URL],
    ['', true, PUBLIC_SITE_URL, PUBLIC_SITE_URL],
    ['javascript:alert(1)', true, PUBLIC_SITE_URL, PUBLIC_SITE_URL],
    ['nem um endereço', true, PUBLIC_SITE_URL, PUBLIC_SITE_URL],
    [42, true, PUBLIC_SITE_URL, PUBLIC_SITE_URL],
    // A development build without a run-time address keeps its local site.
    [undefined, false, LOCAL_SITE_URL, PUBLIC_SITE_URL],
  ])('siteUrl %j, production build %s: the links go to %s (the sign-in page to %s)', async (siteUrl, production, site, pub) => {
    vi.stubEnv('PROD', production);
    await loadRuntimeConfig(async () => new Response(JSON.stringify({ apiUrl: 'http://127.0.0.1:4321', siteUrl })));
    expect([siteBase(), publicSiteUrl()]).toEqual([site, pub]);
    expect(recoverPasswordUrl('demo@orvane.local')).toBe(`${pub}/entrar?email=demo%40orvane.local&step=login&forgotPassword=true`);
  });

  it('a config.json that cannot be read keeps the production site', async () => {
    vi.stubEnv('PROD', true);
    await loadRuntimeConfig(async () => new Response(JSON.stringify({ siteUrl: DEMO })));
    expect(siteBase()).toBe(DEMO);
    await loadRuntimeConfig(async () => {
      throw new TypeError('Failed to fetch');
    });
    expect([siteBase(), publicSiteUrl()]).toEqual([PUBLIC_SITE_URL, PUBLIC_SITE_URL]);
  });

  it('"Ver no Site" opens the album on the address the program named', async () => {
    await loadRuntimeConfig(async () => new Response(JSON.stringify({ transport: 'loopback', siteUrl: DEMO })));
    const tabs = fakeTabs();
    await openExternalUrl(`${siteBase()}/album/festa-1a2b`);
    expect(tabs.map((t) => t.location.href)).toEqual([`${DEMO}/album/festa-1a2b`]);
  });
});
