import { memo, useState, type MouseEvent } from 'react';
import { Check, Image as ImageIcon, Loader2, Play, Trash2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Button } from '@/components/ui/Button';
import { cn } from '@/lib/utils';
import { formatDuration, type MediaEntry } from './galleryModel';

interface Props {
  entry: MediaEntry;
  isSelected?: boolean;
  onSelect: (e: MouseEvent) => void;
  onDelete?: (id: number) => Promise<void>;
}

function MediaItemView({ entry, isSelected = false, onSelect, onDelete }: Props) {
  const { t } = useTranslation();
  const [confirm, setConfirm] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [failed, setFailed] = useState(false);
  const video = entry.kind === 'video' ? entry.video : undefined;
  const src = entry.kind === 'photo' ? entry.photo?.mini_url || entry.photo?.med_url : video?.thumbnail_url;
  const processing = video?.processing === true;
  const duration = formatDuration(video?.duracao);

  const remove = async () => {
    if (!onDelete) return;
    setDeleting(true);
    try {
      await onDelete(entry.id);
      setConfirm(false);
    } catch (err) {
      console.error('Erro ao excluir mídia:', err);
    } finally {
      setDeleting(false);
    }
  };

  return (
    <div
      data-testid="media-item"
      title={entry.photo?.nome ?? video?.nome ?? undefined}
      onClick={onSelect}
      className={cn('group relative aspect-square cursor-pointer overflow-hidden rounded-md bg-gray-100', isSelected && 'ring-2 ring-accent')}
    >
      {src && !failed ? (
        <img src={src} alt={entry.photo?.nome ?? video?.nome ?? ''} loading="lazy" className="h-full w-full object-cover" onError={() => setFailed(true)} />
      ) : (
        <div className="flex h-full w-full items-center justify-center text-gray-400">
          {entry.kind === 'video' ? <Play className="h-8 w-8" /> : <ImageIcon className="h-8 w-8" />}
        </div>
      )}
      {isSelected ? (
        <span className="absolute left-1 top-1 rounded-full bg-accent p-0.5 text-white">
          <Check className="h-3 w-3" />
        </span>
      ) : (
        <span className="absolute left-1 top-1 rounded bg-black/60 px-1 text-[10px] text-white">{entry.kind === 'video' ? t('Vídeo') : t('Foto')}</span>
      )}
      {duration && <span className="absolute bottom-1 right-1 rounded bg-black/60 px-1 text-[10px] text-white">{duration}</span>}
      {video && !processing && (
        <span className="pointer-events-none absolute inset-0 flex items-center justify-center">
          <Play className="h-8 w-8 text-white/80" />
        </span>
      )}
      {processing && (
        <div className="absolute inset-0 flex flex-col items-center justify-center gap-1 bg-black/60 text-xs text-white">
          <Loader2 className="h-5 w-5 animate-spin" />
          {t('Processando...')}
        </div>
      )}
      {!isSelected && !processing && onDelete && (
        <button
          type="button"
          className="absolute right-1 top-1 hidden rounded bg-red-600 p-1 text-white group-hover:block"
          onClick={(e) => {
            e.stopPropagation();
            setConfirm(true);
          }}
        >
          <Trash2 className="h-3 w-3" />
        </button>
      )}
      <Dialog open={confirm} onOpenChange={(o) => !deleting && setConfirm(o)}>
        <DialogContent onClick={(e) => e.stopPropagation()}>
          <DialogHeader>
            <DialogTitle>{t('Confirmar exclusão')}</DialogTitle>
            <DialogDescription>
              {entry.kind === 'video'
                ? t('Tem certeza que deseja excluir este vídeo? Esta ação não pode ser desfeita.')
                : t('Tem certeza que deseja excluir esta foto? Esta ação não pode ser desfeita.')}
            </DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" disabled={deleting} onClick={() => setConfirm(false)}>
              {t('Cancelar')}
            </Button>
            <Button variant="destructive" disabled={deleting} onClick={() => void remove()}>
              {deleting ? t('Excluindo...') : t('Excluir')}
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </div>
  );
}

export const MediaItem = memo(
  MediaItemView,
  (a, b) => a.entry.key === b.entry.key && a.isSelected === b.isSelected && a.onSelect === b.onSelect && a.onDelete === b.onDelete,
);
