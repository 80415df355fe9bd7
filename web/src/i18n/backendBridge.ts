import { invoke } from '@/lib/shell';

/** Tells the back end the language of tray and notification texts; failures are ignored. */
export async function syncLocaleWithBackend(locale: string): Promise<void> {
  try {
    await invoke('set_app_locale', { locale });
  } catch {
    // the tray keeps its language until the next start
  }
}
