import { useEffect, useRef } from 'react';
import { FILE_DROP_EVENT, listen } from '@/lib/shell';
import { entryFromPath, type FileEntry } from '@/components/upload/fileEntries';
import { isAcceptedPath } from '@/utils/validation-helpers';

export function pathsFromDropPayload(payload: unknown): string[] | null {
  const list = Array.isArray(payload) ? payload : payload && typeof payload === 'object' ? (payload as { paths?: unknown }).paths : undefined;
  if (!Array.isArray(list)) return null;
  return list.filter((p): p is string => typeof p === 'string');
}

/** Files dropped onto the window, while enabled; only photo and video paths are passed on. */
export function useFileDrop(onFiles: (entries: FileEntry[]) => void, enabled: boolean) {
  const handler = useRef(onFiles);
  handler.current = onFiles;
  useEffect(() => {
    if (!enabled) return;
    let gone = false;
    let unlisten: (() => void) | undefined;
    listen(FILE_DROP_EVENT, ({ payload }) => {
      const paths = pathsFromDropPayload(payload);
      if (!paths) {
        console.warn('Payload inválido (não é array)', payload);
        return;
      }
      const accepted = paths.filter(isAcceptedPath);
      if (accepted.length > 0) handler.current(accepted.map(entryFromPath));
    })
      .then((fn) => {
        if (gone) fn();
        else unlisten = fn;
      })
      .catch((err) => console.error('Erro ao registrar arraste de arquivos:', err));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [enabled]);
}
