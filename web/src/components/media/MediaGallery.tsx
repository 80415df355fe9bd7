import { useCallback, useMemo, useRef, useState, type MouseEvent } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { ImageOff, Loader2 } from 'lucide-react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { Pagination } from '@/components/shared/Pagination';
import { Tabs, TabsList, TabsTrigger } from '@/components/ui/tabs';
import { confirm } from '@/lib/shell';
import type { PhotoEntity, VideoEntity } from '@/types/target.types';
import { tError } from '@/utils/errorMessage';
import { applyClick, buildEntries, PER_PAGE, splitKeys, VIRTUALIZE_ABOVE, type MediaEntry } from './galleryModel';
import { MediaItem } from './MediaItem';

type Tab = 'all' | 'photos' | 'videos';

export interface MediaGalleryProps {
  photos: PhotoEntity[];
  videos: VideoEntity[];
  isLoadingPhotos?: boolean;
  isLoadingVideos?: boolean;
  onDeletePhoto?: (id: number) => Promise<void>;
  onDeleteVideo?: (id: number) => Promise<void>;
  onDeleteBatch?: (photoIds: number[], videoIds: number[]) => Promise<void>;
  showType?: Tab;
  totalPhotos?: number;
  totalVideos?: number;
  onPageChangePhotos?: (page: number) => void;
  onPageChangeVideos?: (page: number) => void;
  currentPhotoPage?: number;
  currentVideoPage?: number;
}

function VirtualRows({ entries, render }: { entries: MediaEntry[]; render: (e: MediaEntry, i: number) => React.ReactNode }) {
  const parent = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count: entries.length, getScrollElement: () => parent.current, estimateSize: () => 220, overscan: 10 });
  return (
    <div ref={parent} className="h-[600px] overflow-auto" data-testid="gallery-virtual">
      <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div key={row.key} style={{ position: 'absolute', top: 0, left: 0, width: '100%', height: row.size, transform: `translateY(${row.start}px)` }} className="p-1">
            <div className="h-full w-[210px]">{render(entries[row.index], row.index)}</div>
          </div>
        ))}
      </div>
    </div>
  );
}

export function MediaGallery({
  photos,
  videos,
  isLoadingPhotos = false,
  isLoadingVideos = false,
  onDeletePhoto,
  onDeleteVideo,
  onDeleteBatch,
  showType = 'all',
  totalPhotos,
  totalVideos,
  onPageChangePhotos,
  onPageChangeVideos,
  currentPhotoPage = 1,
  currentVideoPage = 1,
}: MediaGalleryProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>(showType);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [anchor, setAnchor] = useState<number | null>(null);
  const [deleting, setDeleting] = useState(false);
  const photoTotal = totalPhotos ?? photos.length;
  const videoTotal = totalVideos ?? videos.length;
  const photoPages = Math.ceil(photoTotal / PER_PAGE);
  const videoPages = Math.ceil(videoTotal / PER_PAGE);
  const entries = useMemo(() => buildEntries(photos, videos, tab), [photos, videos, tab]);
  const entriesRef = useRef(entries);
  entriesRef.current = entries;
  const state = useRef({ selected, anchor });
  state.current = { selected, anchor };

  const onSelectAt = useCallback((index: number, e: MouseEvent) => {
    const next = applyClick(entriesRef.current, state.current.selected, state.current.anchor, index, {
      shift: e.shiftKey,
      toggle: e.ctrlKey || e.metaKey,
    });
    setSelected(next.selected);
    setAnchor(next.anchor);
  }, []);
  const handlers = useMemo(() => entries.map((_, i) => (e: MouseEvent) => onSelectAt(i, e)), [entries, onSelectAt]);

  const clear = () => {
    setSelected(new Set());
    setAnchor(null);
  };

  const deleteSelected = async () => {
    const count = selected.size;
    const ok = await confirm(count === 1 ? t('Tem certeza que deseja excluir 1 item?') : t('Tem certeza que deseja excluir {{count}} itens?', { count }), {
      title: t('Excluir Selecionados'),
      kind: 'warning',
      okLabel: t('Sim, Excluir'),
      cancelLabel: t('Cancelar'),
    }).catch(() => false);
    if (!ok) return;
    const { photoIds, videoIds } = splitKeys(selected);
    setDeleting(true);
    try {
      if (onDeleteBatch) await onDeleteBatch(photoIds, videoIds);
      else {
        for (const id of photoIds) await onDeletePhoto?.(id);
        for (const id of videoIds) await onDeleteVideo?.(id);
      }
      toast.success(count === 1 ? t('1 item excluído com sucesso') : t('{{count}} itens excluídos com sucesso', { count }));
      clear();
    } catch (err) {
      console.error('Erro ao excluir itens selecionados:', err);
      toast.error(tError(err, t('Erro ao excluir itens selecionados')));
    } finally {
      setDeleting(false);
    }
  };

  const loading = isLoadingPhotos || isLoadingVideos;
  if (loading && photos.length === 0 && videos.length === 0) {
    return (
      <div className="flex justify-center py-10">
        <Loader2 className="h-6 w-6 animate-spin text-accent" />
      </div>
    );
  }
  if (photoTotal === 0 && videoTotal === 0) {
    return (
      <div className="flex flex-col items-center gap-1 py-10 text-gray-500" data-testid="gallery-empty">
        <ImageOff className="h-8 w-8" />
        <p>{t('Nenhuma mídia encontrada')}</p>
        <p className="text-sm">{t('Faça upload de fotos ou vídeos para começar')}</p>
      </div>
    );
  }

  const render = (e: MediaEntry, i: number) => (
    <MediaItem
      key={e.key}
      entry={e}
      isSelected={selected.has(e.key)}
      onSelect={handlers[i]}
      onDelete={e.kind === 'photo' ? onDeletePhoto : onDeleteVideo}
    />
  );
  const allSelected = entries.length > 0 && entries.every((e) => selected.has(e.key));

  return (
    <div data-testid="media-gallery">
      <Tabs
        value={tab}
        onValueChange={(v) => {
          setTab(v as Tab);
          clear();
        }}
      >
        <TabsList>
          <TabsTrigger value="all">{t('Todos ({{count}})', { count: photoTotal + videoTotal })}</TabsTrigger>
          <TabsTrigger value="photos">{t('Fotos ({{count}})', { count: photoTotal })}</TabsTrigger>
          <TabsTrigger value="videos">{t('Vídeos ({{count}})', { count: videoTotal })}</TabsTrigger>
        </TabsList>
      </Tabs>
      <div className="my-2 flex flex-wrap items-center gap-2 text-sm">
        {selected.size > 0 ? (
          <>
            <span>{selected.size === 1 ? t('1 selecionado') : t('{{count}} selecionados', { count: selected.size })}</span>
            <button type="button" disabled={deleting} onClick={clear} className="rounded border px-2 py-0.5">
              {t('Limpar')}
            </button>
            {!allSelected && (
              <button type="button" disabled={deleting} onClick={() => setSelected(new Set(entries.map((e) => e.key)))} className="rounded border px-2 py-0.5">
                {t('Selecionar Todos')}
              </button>
            )}
            <button type="button" disabled={deleting} onClick={() => void deleteSelected()} className="inline-flex items-center gap-1 rounded bg-red-600 px-2 py-0.5 text-white">
              {deleting && <Loader2 className="h-3 w-3 animate-spin" />}
              {deleting ? t('Excluindo...') : t('Excluir Selecionados')}
            </button>
          </>
        ) : (
          <span className="text-gray-500">
            {tab === 'photos'
              ? t('{{loaded}} de {{total}} fotos', { loaded: photos.length, total: photoTotal })
              : tab === 'videos'
                ? t('{{loaded}} de {{total}} vídeos', { loaded: videos.length, total: videoTotal })
                : t('{{count}} itens', { count: entries.length })}
          </span>
        )}
      </div>
      {loading && (
        <div className="mb-2 flex items-center gap-2 text-sm text-gray-500">
          <Loader2 className="h-4 w-4 animate-spin" />
          {t('Carregando...')}
        </div>
      )}
      {entries.length > VIRTUALIZE_ABOVE ? (
        <VirtualRows entries={entries} render={render} />
      ) : (
        <div className="grid grid-cols-3 gap-2 sm:grid-cols-4 md:grid-cols-5 lg:grid-cols-6 xl:grid-cols-8">{entries.map(render)}</div>
      )}
      {tab === 'photos' && photoPages > 1 && onPageChangePhotos && (
        <Pagination className="mt-3" currentPage={currentPhotoPage} totalPages={photoPages} total={photoTotal} perPage={PER_PAGE} onPageChange={onPageChangePhotos} />
      )}
      {tab === 'videos' && videoPages > 1 && onPageChangeVideos && (
        <Pagination className="mt-3" currentPage={currentVideoPage} totalPages={videoPages} total={videoTotal} perPage={PER_PAGE} onPageChange={onPageChangeVideos} />
      )}
      {tab === 'all' && (photoPages > 1 || videoPages > 1) && (
        <div className="mt-3 rounded bg-blue-50 p-3 text-sm text-blue-800">
          <p>{t('Para ver mais itens, selecione a aba "Fotos" ou "Vídeos" para navegar pelas páginas.')}</p>
          {photoPages > 1 && <p>{t('Fotos: página {{current}} de {{total}} ({{count}} total)', { current: currentPhotoPage, total: photoPages, count: photoTotal })}</p>}
          {videoPages > 1 && <p>{t('Vídeos: página {{current}} de {{total}} ({{count}} total)', { current: currentVideoPage, total: videoPages, count: videoTotal })}</p>}
        </div>
      )}
    </div>
  );
}
