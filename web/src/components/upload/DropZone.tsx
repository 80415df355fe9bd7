import { useRef, useState, type DragEvent } from 'react';
import { Upload } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { ACCEPTED_EXTENSIONS, PHOTO_FORMATS, VIDEO_FORMATS } from '@/config/validation.config';
import { cn } from '@/lib/utils';
import { open } from '@/lib/shell';
import { refuseBrowserFiles, refusesBrowserFiles } from './browserFiles';
import { checkEntries, entryFromPath, type FileEntry } from './fileEntries';

interface Props {
  onFilesSelected: (entries: FileEntry[]) => void;
  accept?: string;
  multiple?: boolean;
  disabled?: boolean;
}

export const DEFAULT_ACCEPT = ACCEPTED_EXTENSIONS.map((e) => `.${e}`).join(',');

function toEntries(files: FileList | File[]): FileEntry[] {
  return Array.from(files).map((f) => ({ name: f.name, type: f.type }));
}

// Files the browser hands over (dropped, or from its own file input). In a browser they are
// refused whatever their format: that refusal is all the user is told.
function browserFiles(files: FileList | null, onFilesSelected: (entries: FileEntry[]) => void) {
  if (!files || files.length === 0) return;
  if (refusesBrowserFiles()) {
    refuseBrowserFiles();
    return;
  }
  const valid = checkEntries(toEntries(files));
  if (valid.length > 0) onFilesSelected(valid);
}

export function DropZone({ onFilesSelected, accept = DEFAULT_ACCEPT, multiple = true, disabled = false }: Props) {
  const { t } = useTranslation();
  const [dragging, setDragging] = useState(false);
  const dialogOpen = useRef(false);
  const input = useRef<HTMLInputElement>(null);

  const pick = async () => {
    if (disabled || dialogOpen.current) return;
    dialogOpen.current = true;
    try {
      const chosen = await open({
        multiple,
        directory: false,
        filters: [
          { name: t('Fotos'), extensions: [...PHOTO_FORMATS.extensions] },
          { name: t('Vídeos'), extensions: [...VIDEO_FORMATS.extensions] },
        ],
        title: t('Selecionar arquivos para upload'),
      });
      if (!chosen || (Array.isArray(chosen) && chosen.length === 0)) return;
      const paths = Array.isArray(chosen) ? chosen : [chosen];
      const valid = checkEntries(paths.map(entryFromPath));
      if (valid.length > 0) onFilesSelected(valid);
    } catch (err) {
      console.error('Diálogo nativo indisponível, usando seletor do navegador:', err);
      input.current?.click();
    } finally {
      dialogOpen.current = false;
    }
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    if (disabled) return;
    browserFiles(e.dataTransfer.files, onFilesSelected);
  };

  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="drop-zone"
      aria-disabled={disabled}
      onClick={() => void pick()}
      onDragOver={(e) => {
        e.preventDefault();
        if (!disabled) setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={onDrop}
      className={cn(
        'flex flex-col items-center justify-center gap-2 rounded-lg border-2 border-dashed p-8 text-center transition-colors',
        dragging ? 'border-accent bg-accent/10' : 'border-gray-300 bg-white',
        disabled ? 'cursor-not-allowed opacity-50' : 'cursor-pointer hover:border-accent',
      )}
    >
      <Upload className={cn('h-8 w-8 text-accent', dragging && 'animate-bounce')} />
      <p className="font-medium text-gray-800">{dragging ? t('Solte os arquivos aqui') : t('Arraste fotos e vídeos aqui')}</p>
      <p className="text-sm text-gray-500">{t('ou clique para selecionar arquivos')}</p>
      <div className="mt-2 rounded bg-gray-50 px-3 py-2 text-xs text-gray-600">
        <p className="font-medium">{t('Formatos aceitos:')}</p>
        <p>
          {t('Fotos:')} {t('JPEG/JPG apenas')}
        </p>
        <p>
          {t('Vídeos:')} {t('MP4 ou MOV apenas')}
        </p>
        {multiple && <p>{t('Múltiplos arquivos permitidos')}</p>}
      </div>
      <input
        ref={input}
        id="file-input"
        type="file"
        className="hidden"
        accept={accept}
        multiple={multiple}
        onClick={(e) => e.stopPropagation()}
        onChange={(e) => {
          browserFiles(e.target.files, onFilesSelected);
          e.target.value = '';
        }}
      />
    </div>
  );
}
