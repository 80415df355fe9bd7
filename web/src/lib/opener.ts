// Addresses of the web service (the site, the dashboard, help pages) opened from the page. In the
// window they go to the desktop's browser through the program; headless the page is itself in a
// browser, perhaps on another machine than the program, so a new tab of that browser opens them.
import { appConfig } from '@/config/app.config';
import { invoke } from './shell';

/** What the program answers `open_file_location` with when it runs without its window. */
export const NO_FILE_MANAGER_TEXT = /* i18n */ 'O programa está rodando sem janela: a pasta do arquivo não pode ser aberta pelo navegador.';
/** The browser refused to open a tab (a pop-up blocker). */
export const TAB_BLOCKED_TEXT = /* i18n */ 'O navegador não abriu a nova aba: permita janelas deste endereço e tente de novo.';

export function opensInPageBrowser(): boolean {
  return appConfig.transport === 'loopback';
}

// Opened at once, in the click that asked for it (a tab opened later is a pop-up the browser may
// block), and cut from this page: the site it shows gets no handle on the program's page.
function blankTab(): Window {
  const tab = window.open('about:blank', '_blank');
  if (!tab) throw TAB_BLOCKED_TEXT;
  tab.opener = null;
  return tab;
}

/** Opens an address of the web service; rejects with the reason when it cannot. */
export async function openExternalUrl(url: string): Promise<void> {
  if (!opensInPageBrowser()) return invoke<void>('open_url', { url });
  blankTab().location.href = url;
}

/** Opens a page of the dashboard (`/checkin`, `/albums/<id>`, `/events/<id>`), signed in with the
 *  current token; rejects with the program's failure text. */
export async function openDashboard(path: string): Promise<void> {
  if (!opensInPageBrowser()) return invoke<void>('open_dashboard_checkin', { path });
  const tab = blankTab();
  try {
    tab.location.href = await invoke<string>('plugin:opener|dashboard_address', { path });
  } catch (err) {
    tab.close();
    throw err;
  }
}
