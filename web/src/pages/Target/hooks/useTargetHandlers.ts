import { useCallback, useEffect, useRef } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { refuseBrowserFiles, refusesBrowserFiles } from '@/components/upload/browserFiles';
import type { FileEntry } from '@/components/upload/fileEntries';
import { handleError } from '@/errors';
import { confirm, invoke } from '@/lib/shell';
import { useUploadStore } from '@/store/uploadStore';
import type { AlbumStatisticsEntity, FolderEntity, PhotoEntity, TargetDetails, TargetType, VideoEntity } from '@/types/target.types';
import { getErrorMessage, tError } from '@/utils/errorMessage';
import { hasPhotoNameCollisionAcrossFolders } from '@/utils/photoNameCollisions';
import { cancelTargetUploads } from '../cancelTarget';

export interface TargetService {
  getById: (id: string) => Promise<TargetDetails>;
  getEstatisticas: (id: string) => Promise<AlbumStatisticsEntity>;
  getPhotos: (id: string, page?: number, perPage?: number) => Promise<{ data: PhotoEntity[] }>;
  getVideos: (id: string, page?: number, perPage?: number) => Promise<{ data: VideoEntity[] }>;
  deletePhoto: (id: string, photoId: number) => Promise<void>;
  deleteVideo: (id: string, videoId: number) => Promise<void>;
  deleteMediaBatch: (id: string, photoIds?: number[], videoIds?: number[]) => Promise<void>;
}

interface Args {
  targetType: TargetType;
  targetId: string;
  details: TargetDetails | null;
  service: TargetService;
  selectedFolder: FolderEntity | null;
  isUploading: boolean;
  setAdding: (v: boolean) => void;
  setUploadError: (v: string | null) => void;
  setDetails: (d: TargetDetails) => void;
  setStats: (updater: (s: AlbumStatisticsEntity | null) => AlbumStatisticsEntity | null) => void;
  setPhotos: (updater: (p: PhotoEntity[]) => PhotoEntity[]) => void;
  setVideos: (updater: (v: VideoEntity[]) => VideoEntity[]) => void;
  setPhotosLoading: (v: boolean) => void;
  setVideosLoading: (v: boolean) => void;
  replaceSameName: boolean;
  refreshQueue: () => void;
}

const OFFLINE_BANNER = /* i18n */ 'Sem conexão com a internet. Verifique sua conexão e tente novamente.';

// May run from a timer after the page went away; the context is then what is left.
function envContext() {
  if (typeof navigator === 'undefined' || typeof location === 'undefined') return {};
  return { isOnline: navigator.onLine, userAgent: navigator.userAgent, url: location.href };
}

export function useTargetHandlers(a: Args) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const store = useUploadStore();
  const event = a.targetType === 'evento';
  // The delayed start after an enqueue only refreshes this page: it is dropped when the page goes.
  const startTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (startTimer.current) clearTimeout(startTimer.current);
    },
    [],
  );

  const handleStartUpload = useCallback(async () => {
    if (!a.details?.id) {
      a.setUploadError(t('Selecione um álbum ou evento antes de fazer upload'));
      toast.error(t('Selecione um álbum ou evento antes de fazer upload'));
      return;
    }
    try {
      toast.info(t('Arquivos adicionados a fila! O worker está processando em background...'), { duration: 3000 });
      a.setUploadError(null);
      const prefix = event ? 'eventos' : 'albums';
      void queryClient.invalidateQueries({ queryKey: [prefix] });
      void queryClient.invalidateQueries({ queryKey: [prefix, 'recent'] });
      const photos = await a.service.getPhotos(a.targetId).catch(() => null);
      if (photos) a.setPhotos(() => photos.data);
      const stats = await a.service.getEstatisticas(a.targetId).catch(() => null);
      if (stats) a.setStats(() => stats);
      const details = await a.service.getById(a.targetId).catch(() => null);
      if (details) a.setDetails(details);
    } catch (err) {
      handleError(err, {
        sendToSentry: true,
        context: { operation: 'handleStartUpload', targetId: a.targetId, targetType: a.targetType, targetTitle: a.details?.title, selectedFolderId: a.selectedFolder?.id ?? null, ...envContext() },
      });
      const raw = err instanceof Error ? err.message : getErrorMessage(err, /* i18n */ 'Erro ao fazer upload');
      if (!navigator.onLine) {
        a.setUploadError(t(OFFLINE_BANNER));
        toast.error(t('Sem conexão com a internet'), { description: t('Verifique sua conexão e tente novamente'), duration: 5000 });
      } else if (raw.toLowerCase().includes('timeout') || raw.toLowerCase().includes('tempo')) {
        a.setUploadError(t('Tempo de conexão esgotado. O upload demorou muito. Tente novamente.'));
        toast.error(t('Tempo de conexão esgotado'), { description: t('O upload demorou muito. Tente novamente.'), duration: 5000 });
      } else {
        const text = tError(raw);
        a.setUploadError(text);
        toast.error(text, { duration: 5000 });
      }
    }
  }, [a, event, queryClient, t]);

  const handleFilesSelected = useCallback(
    async (entries: FileEntry[]) => {
      const paths = entries.map((e) => e.__filePath).filter((p): p is string => !!p);
      // In a browser, files of the browser's own machine carry no path (and that machine may not
      // be the program's): the refusal is all there is to say, nothing is being processed.
      if (paths.length === 0 && entries.length > 0 && refusesBrowserFiles()) {
        a.setUploadError(refuseBrowserFiles());
        return;
      }
      a.setAdding(true);
      try {
        toast.info(t('Processando {{count}} arquivo(s)...', { count: entries.length }), { duration: 2000 });
        if (!a.details) {
          toast.error(t('Nenhum álbum/evento selecionado'));
          return;
        }
        if (paths.length === 0) {
          toast.error(t('Nenhum arquivo válido selecionado'));
          return;
        }
        if (a.replaceSameName && hasPhotoNameCollisionAcrossFolders(paths)) {
          toast.warning(
            t('Substituir por nome está ativo. Existem fotos com o mesmo nome em pastas diferentes; esses arquivos podem ser substituídos no painel.'),
            { duration: 6000 },
          );
        }
        try {
          const count = await invoke<number>('add_manual_upload_items_batch', {
            paths,
            targetId: a.details.id,
            folderId: a.selectedFolder?.id ?? null,
            folderName: a.selectedFolder?.nome ?? null,
          });
          toast.success(t('{{count}} arquivo(s) adicionado(s) à fila', { count }));
          a.refreshQueue();
          if (!a.isUploading) {
            if (startTimer.current) clearTimeout(startTimer.current);
            startTimer.current = setTimeout(() => void handleStartUpload(), 500);
          }
        } catch (err) {
          console.error('Erro ao adicionar arquivos:', err);
          handleError(err, {
            sendToSentry: true,
            context: {
              operation: 'handleFilesSelected',
              targetId: a.targetId,
              targetType: a.targetType,
              targetTitle: a.details.title,
              selectedFolderId: a.selectedFolder?.id ?? null,
              filesCount: entries.length,
              pathsCount: paths.length,
              folderName: a.selectedFolder?.nome ?? null,
              ...envContext(),
            },
          });
          const text = tError(getErrorMessage(err, t('Erro ao adicionar arquivos')));
          toast.error(text);
          a.setUploadError(text);
        }
      } finally {
        a.setAdding(false);
      }
    },
    [a, handleStartUpload, t],
  );

  // Each clear waits for its command, then tells success or failure, never both.
  const handleClearCompleted = useCallback(async () => {
    try {
      await store.clearCompleted();
      toast.success(t('Arquivos concluídos e falhados removidos'));
    } catch {
      // the store showed the failure
    } finally {
      a.refreshQueue();
    }
  }, [a, store, t]);

  const handleClearPending = useCallback(async () => {
    try {
      await store.clearPending();
      toast.success(t('Arquivos pendentes removidos'));
    } catch {
      // the store showed the failure
    } finally {
      a.refreshQueue();
    }
  }, [a, store, t]);

  const handleCancelUpload = useCallback(async () => {
    const ok = await confirm(t('Deseja cancelar o upload em andamento?'), {
      title: t('Cancelar Upload'),
      kind: 'warning',
      okLabel: t('Sim, Cancelar'),
      cancelLabel: t('Não'),
    }).catch(() => false);
    if (!ok) return;
    try {
      const count = await cancelTargetUploads(a.targetId);
      toast.success(t('Upload cancelado'), { description: t('{{count}} upload(s) cancelado(s)', { count }) });
      a.setUploadError(null);
    } catch (err) {
      toast.error(tError(err, t('Erro ao cancelar upload')));
    } finally {
      a.refreshQueue();
    }
  }, [a, t]);

  const handleClearAll = useCallback(async () => {
    const ok = await confirm(t('Esta ação irá remover TODOS os itens da fila deste destino. Uploads em andamento serão PARADOS. Deseja continuar?'), {
      title: t('Limpar Fila'),
      kind: 'warning',
      okLabel: t('Sim, Limpar Tudo'),
      cancelLabel: t('Cancelar'),
    }).catch(() => false);
    if (!ok) return;
    try {
      const items = await invoke<{ id: string }[]>('get_queue_items', { targetId: a.targetId, status: null, search: null, orderBy: null, orderDir: null, limit: null, offset: null });
      await Promise.all((items ?? []).map((i) => invoke('delete_queue_item', { id: i.id })));
      await store.clearAll();
      toast.success(t('Fila parada e limpa com sucesso'));
    } catch (err) {
      toast.error(tError(err, t('Erro ao limpar fila')));
    } finally {
      a.refreshQueue();
    }
  }, [a, store, t]);

  const handleDeletePhoto = useCallback(
    async (photoId: number) => {
      await a.service.deletePhoto(a.targetId, photoId);
      a.setPhotos((list) => list.filter((p) => p.id !== photoId));
      a.setStats((s) => (s ? { ...s, total_fotos: Math.max(0, s.total_fotos - 1) } : s));
    },
    [a],
  );

  const handleDeleteVideo = useCallback(
    async (videoId: number) => {
      try {
        await a.service.deleteVideo(a.targetId, videoId);
        a.setVideos((list) => list.filter((v) => v.id !== videoId));
        a.setStats((s) => (s ? { ...s, total_videos: Math.max(0, s.total_videos - 1) } : s));
        toast.success(t('Vídeo excluído com sucesso'));
      } catch (err) {
        toast.error(tError(err, t('Erro ao excluir vídeo')));
        throw new Error('Erro ao excluir vídeo');
      }
    },
    [a, t],
  );

  const handleDeleteBatch = useCallback(
    async (photoIds: number[], videoIds: number[]) => {
      await a.service.deleteMediaBatch(a.targetId, photoIds, videoIds);
      a.setPhotos((list) => list.filter((p) => !photoIds.includes(p.id)));
      a.setVideos((list) => list.filter((v) => !videoIds.includes(v.id)));
      a.setStats((s) =>
        s ? { ...s, total_fotos: Math.max(0, s.total_fotos - photoIds.length), total_videos: Math.max(0, s.total_videos - videoIds.length) } : s,
      );
    },
    [a],
  );

  const handleRefreshGallery = useCallback(async () => {
    toast.info(t('Atualizando galeria...'));
    try {
      a.setPhotosLoading(true);
      const photos = await a.service.getPhotos(a.targetId);
      a.setPhotos(() => photos.data);
      a.setVideosLoading(true);
      const videos = await a.service.getVideos(a.targetId);
      a.setVideos(() => videos.data);
      const stats = await a.service.getEstatisticas(a.targetId);
      a.setStats(() => stats);
      const details = await a.service.getById(a.targetId);
      a.setDetails(details);
      toast.success(t('Galeria atualizada com sucesso!'));
    } catch (err) {
      toast.error(tError(err, t('Erro ao atualizar galeria')));
    } finally {
      a.setPhotosLoading(false);
      a.setVideosLoading(false);
    }
  }, [a, t]);

  return {
    handleFilesSelected,
    handleStartUpload,
    handleClearCompleted,
    handleClearPending,
    handleCancelUpload,
    handleClearAll,
    handleDeletePhoto,
    handleDeleteVideo,
    handleDeleteBatch,
    handleRefreshGallery,
    OFFLINE_BANNER,
  };
}
