import { toast } from 'sonner';
import { appConfig } from '@/config/app.config';
import i18n from '@/i18n';

// In a browser (the program without its window) the files the browser hands over carry no path
// of the program's machine, which may not even be the browser's: they are never sent, and the
// user is pointed to the program's own chooser.
export const BROWSER_FILES_TEXT =
  /* i18n */ 'Arquivos do navegador não podem ser enviados aqui. Clique na área de upload para escolher os arquivos com o seletor do programa.';

/** Window event of a refusal, for the page that shows it in its banner; detail `message`. */
export const BROWSER_FILES_REFUSED_EVENT = 'browser-files-refused';

/** Whether the page runs in a browser, where the browser's own files are refused. */
export function refusesBrowserFiles(): boolean {
  return appConfig.transport === 'loopback';
}

/** Tells the user, once however often files are dropped (a repeat replaces the toast); answers the text. */
export function refuseBrowserFiles(): string {
  const message = i18n.t(BROWSER_FILES_TEXT);
  toast.error(message, { id: BROWSER_FILES_REFUSED_EVENT, duration: 8000 });
  window.dispatchEvent(new CustomEvent(BROWSER_FILES_REFUSED_EVENT, { detail: { message } }));
  return message;
}

function carriesFiles(e: DragEvent): boolean {
  return !!e.dataTransfer && Array.from(e.dataTransfer.types).includes('Files');
}

/**
 * Files dragged over any part of the page: unless a drag is taken, the browser opens the dropped
 * file itself and the program's page is gone. A drop that no drop zone took (it cancels its own)
 * is refused as one on the zone. Other drags (text into a field) keep the browser's handling.
 * Answers the undo.
 */
export function guardPageDrops(target: Document = document): () => void {
  const take = (e: DragEvent) => {
    if (carriesFiles(e)) e.preventDefault();
  };
  const drop = (e: DragEvent) => {
    if (!carriesFiles(e) || e.defaultPrevented) return;
    e.preventDefault();
    refuseBrowserFiles();
  };
  target.addEventListener('dragenter', take);
  target.addEventListener('dragover', take);
  target.addEventListener('drop', drop);
  return () => {
    target.removeEventListener('dragenter', take);
    target.removeEventListener('dragover', take);
    target.removeEventListener('drop', drop);
  };
}
