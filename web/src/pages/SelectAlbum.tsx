import { useEffect, useMemo, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { FileImage, Loader2 } from 'lucide-react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { AppHeader } from '@/components/ui/AppHeader';
import { Button } from '@/components/ui/Button';
import { clearPendingHandover, readPendingHandover } from '@/components/auth/AuthGuard';
import type { SelectAlbumState } from '@/hooks/handover';
import { useAlbums } from '@/hooks/useAlbums';
import { useEventos } from '@/hooks/useEventos';
import { invoke } from '@/lib/shell';
import type { TargetEntity, TargetType } from '@/types/target.types';
import { canAccessTarget } from '@/utils/targetAccess';
import { tError } from '@/utils/errorMessage';
import { isAcceptedPath } from '@/utils/validation-helpers';

interface FolderListing {
  path?: string;
  name?: string;
  is_dir?: boolean;
  is_file?: boolean;
}

/** Folders handed over are expanded to their photo and video files; files are kept when accepted. */
export async function expandPaths(paths: string[], recursive: boolean): Promise<string[]> {
  const out: string[] = [];
  for (const p of paths) {
    if (isAcceptedPath(p)) {
      out.push(p);
      continue;
    }
    try {
      const listed = await invoke<(string | FolderListing)[]>('list_files_in_folder', { path: p, recursive });
      for (const entry of listed ?? []) {
        const path = typeof entry === 'string' ? entry : entry.path;
        if (path && isAcceptedPath(path)) out.push(path);
      }
    } catch {
      // not a folder: the back end refuses it when enqueued
      out.push(p);
    }
  }
  return [...new Set(out)].filter(isAcceptedPath);
}

export default function SelectAlbum() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const state = useMemo<SelectAlbumState | null>(
    () => (location.state as SelectAlbumState | null) ?? readPendingHandover(),
    [location.state],
  );
  const albums = useAlbums();
  const eventos = useEventos();
  const [choice, setChoice] = useState<{ type: TargetType; id: string; title: string } | null>(null);
  const [files, setFiles] = useState<string[] | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let gone = false;
    const given = state?.files ?? [];
    expandPaths(given, state?.recursive ?? false).then((list) => {
      if (gone) return;
      setFiles(list);
      // A path handed over that yields no photo or video is named, never dropped unseen.
      const refused = given.filter((p) => !isAcceptedPath(p) && !list.some((f) => f.startsWith(p.replace(/\/+$/, '') + '/')));
      if (refused.length > 0)
        toast.warning(t('{{count}} arquivo(s) com formato não suportado: {{files}}', { count: refused.length, files: refused.join(', ') }));
    });
    return () => {
      gone = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [state]);

  useEffect(() => {
    if (!state?.albumId || choice) return;
    const a = (albums.data ?? []).find((x) => x.id === state.albumId);
    if (a) setChoice({ type: 'album', id: a.id, title: a.title ?? '' });
  }, [state?.albumId, albums.data, choice]);

  const options = (list: TargetEntity[] | undefined, type: TargetType) =>
    (list ?? []).filter(canAccessTarget).map((x) => ({ type, id: x.id, title: x.title || t('Sem título') }));
  const all = [...options(albums.data, 'album'), ...options(eventos.data, 'evento')];

  const enqueue = async () => {
    if (!choice || !files || files.length === 0) return;
    setBusy(true);
    try {
      await invoke('ensure_target_exists', { targetId: choice.id, targetType: choice.type, targetName: choice.title, slug: null });
      const count = await invoke<number>('add_manual_upload_items_batch', {
        paths: files,
        targetId: choice.id,
        folderId: state?.folderId ?? null,
        folderName: null,
      });
      // The hand-over is forgotten only once the back end has the files.
      clearPendingHandover();
      toast.success(t('{{count}} arquivo(s) adicionado(s) à fila', { count }));
      navigate(`/upload/${choice.type}/${choice.id}?tab=queue`, { replace: true });
    } catch (err) {
      toast.error(tError(err, t('Erro ao adicionar arquivos')));
    } finally {
      setBusy(false);
    }
  };

  const discard = () => {
    clearPendingHandover();
    navigate('/albums', { replace: true });
  };

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-3xl p-6">
        <h1 className="mb-1 text-2xl font-semibold text-gray-900" data-testid="page-title">
          {t('Selecionar destino')}
        </h1>
        <p className="mb-4 text-sm text-gray-600">{t('Escolha o álbum ou evento que receberá os arquivos.')}</p>
        <div className="mb-4 rounded-lg border bg-white p-4" data-testid="handover-files">
          {files === null ? (
            <Loader2 className="h-5 w-5 animate-spin text-accent" />
          ) : files.length === 0 ? (
            <p className="text-sm text-gray-500">{t('Nenhum arquivo de foto ou vídeo encontrado')}</p>
          ) : (
            <ul className="max-h-64 space-y-1 overflow-auto text-sm">
              {files.map((f) => (
                <li key={f} className="flex items-center gap-2">
                  <FileImage className="h-4 w-4 text-gray-400" />
                  <span className="break-all">{f}</span>
                </li>
              ))}
            </ul>
          )}
        </div>
        <label className="mb-4 block">
          <span className="mb-1 block text-sm font-medium">{t('Destino')}</span>
          <select
            data-testid="handover-target"
            className="h-10 w-full rounded-md border bg-white px-2 text-sm"
            value={choice ? `${choice.type}:${choice.id}` : ''}
            onChange={(e) => setChoice(all.find((o) => `${o.type}:${o.id}` === e.target.value) ?? null)}
          >
            <option value="">{albums.isLoading || eventos.isLoading ? t('Carregando...') : t('Selecione...')}</option>
            {all.map((o) => (
              <option key={`${o.type}:${o.id}`} value={`${o.type}:${o.id}`}>
                {o.type === 'album' ? t('Álbum: {{title}}', { title: o.title }) : t('Evento: {{title}}', { title: o.title })}
              </option>
            ))}
          </select>
        </label>
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={discard} disabled={busy}>
            {t('Cancelar')}
          </Button>
          <Button onClick={() => void enqueue()} disabled={busy || !choice || !files || files.length === 0} data-testid="handover-enqueue">
            {busy && <Loader2 className="h-4 w-4 animate-spin" />}
            {t('Adicionar à fila')}
          </Button>
        </div>
      </main>
    </div>
  );
}
