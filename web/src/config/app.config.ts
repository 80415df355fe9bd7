import { appUrl } from '@/lib/shell';
// Build-time settings, with the web-service address that the program hands over at run time
// (config.json next to index.html) taking precedence over the build's. There the program may
// also name the public site's address (SITE_URL: the demo's reference service), so that the
// page's links to the site stay off the production site.

export { APP_VERSION } from './version';
import { APP_VERSION } from './version';

import endpoints from './endpoints.json';

// The one production address of the web service (the back end and the policy read the same file).
export const DEFAULT_API_URL = endpoints.productionApiUrl;
export const DEFAULT_DASHBOARD_URL = 'https://painel.orvane.com.br';
export const PUBLIC_SITE_URL = 'https://orvane.com.br';
export const LOCAL_SITE_URL = 'http://localhost:3000';

/** The public site: the address the program named at run time, else the production one. */
export function publicSiteUrl(): string {
  return appConfig.siteUrl ?? PUBLIC_SITE_URL;
}

export type AppEnv = 'local' | 'homologacao' | 'production' | string;

function validUrl(name: string, url: string): string {
  try {
    new URL(url);
  } catch {
    throw new Error(`Configuração inválida: ${name} deve ser uma URL válida. Recebido: ${url}`);
  }
  return url;
}

export function deriveEnv(apiUrl: string, explicit?: string): AppEnv {
  if (explicit) return explicit;
  if (apiUrl.includes('localhost')) return 'local';
  if (apiUrl.includes('homologacao')) return 'homologacao';
  return 'production';
}

// Which transport of the shell serves the page: "loopback" when the program runs without its
// window (the page is then in a browser, perhaps on another machine).
export type ShellTransport = 'window' | 'loopback';

interface AppConfig {
  apiUrl: string;
  /** The public site's address given at run time; none: the built-in one. */
  siteUrl?: string;
  transport: ShellTransport;
  dashboardUrl: string;
  env: AppEnv;
  version: string;
  isProduction: boolean;
  isDevelopment: boolean;
}

let runtimeApiUrl: string | undefined;
let runtimeSiteUrl: string | undefined;
let runtimeTransport: ShellTransport = 'window';

function build(): AppConfig {
  const apiUrl = validUrl('VITE_API_URL', runtimeApiUrl || import.meta.env.VITE_API_URL || DEFAULT_API_URL);
  const dashboardUrl = validUrl('VITE_DASHBOARD_URL', import.meta.env.VITE_DASHBOARD_URL || DEFAULT_DASHBOARD_URL);
  return {
    apiUrl,
    siteUrl: runtimeSiteUrl,
    transport: runtimeTransport,
    dashboardUrl,
    env: deriveEnv(apiUrl, import.meta.env.VITE_APP_ENV),
    version: APP_VERSION,
    isProduction: import.meta.env.PROD,
    isDevelopment: import.meta.env.DEV,
  };
}

export let appConfig: AppConfig = build();

// An http(s) address without its trailing slashes (the links append their paths), or none.
function webAddress(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const text = value.trim().replace(/\/+$/, '');
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? text : undefined;
  } catch {
    return undefined;
  }
}

/** Reads config.json once at boot; any failure keeps the build's address. */
export async function loadRuntimeConfig(fetchFn: typeof fetch = fetch): Promise<void> {
  runtimeSiteUrl = undefined;
  try {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), 3000);
    const response = await fetchFn(appUrl('config.json'), { cache: 'no-store', signal: controller.signal });
    clearTimeout(timer);
    if (response.ok) {
      const body = (await response.json()) as { apiUrl?: unknown; siteUrl?: unknown; transport?: unknown };
      if (body.transport === 'loopback' || body.transport === 'window') runtimeTransport = body.transport;
      runtimeSiteUrl = webAddress(body.siteUrl);
      if (typeof body.apiUrl === 'string' && body.apiUrl.trim() !== '') {
        new URL(body.apiUrl);
        runtimeApiUrl = body.apiUrl.trim();
      }
    }
  } catch {
    // no run-time configuration: the build's address stands
  }
  appConfig = build();
  console.log(`📦 App Config [${String(appConfig.env).toUpperCase()}]`, {
    env: appConfig.env,
    apiUrl: appConfig.apiUrl,
    siteUrl: appConfig.siteUrl,
    dashboardUrl: appConfig.dashboardUrl,
    version: appConfig.version,
    isProduction: appConfig.isProduction,
    isDevelopment: appConfig.isDevelopment,
  });
}
