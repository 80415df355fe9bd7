import { useCallback, useEffect, useMemo, useRef, useState, type FormEvent } from 'react';
import { AlertCircle, Check, File, FileImage, FileVideo, Folder, FolderLock, FolderUp, Home, Link2, Loader2 } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/Button';
import { Checkbox } from '@/components/ui/Checkbox';
import { Input } from '@/components/ui/Input';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { PHOTO_FORMATS, VIDEO_FORMATS } from '@/config/validation.config';
import { browseFolder, isBrowseRefusal, type ChooserRequest, type FolderEntry, type FolderListing } from '@/lib/shell';
import { cn } from '@/lib/utils';
import { formatFileSize } from '@/utils/validation-helpers';
import { getErrorMessage } from '@/utils/errorMessage';

interface Props {
  request: ChooserRequest;
  /** The chosen paths, or null when cancelled. */
  onDone: (paths: string[] | null) => void;
}

// The refusals of the back end's listing, as the user reads them.
const REFUSALS = {
  not_absolute: /* i18n */ 'Digite o caminho completo da pasta, começando por /: {{path}}',
  outside_scope: /* i18n */ 'Esta pasta está fora das pastas que o programa pode ler: {{path}}',
  not_found: /* i18n */ 'Pasta não encontrada neste computador: {{path}}',
  not_directory: /* i18n */ 'Este caminho não é uma pasta: {{path}}',
  unreadable: /* i18n */ 'Sem permissão para ler esta pasta: {{path}}',
} as const;

// The titles the back end itself asks with, in Portuguese: listed so that every dictionary holds
// them. The page's own callers pass theirs translated already.
export const BACK_END_TITLES = [/* i18n */ 'Selecionar pasta para monitoramento'] as const;

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

function EntryIcon({ entry }: { entry: FolderEntry }) {
  const cls = 'h-4 w-4 shrink-0';
  if (entry.isDirectory) return entry.readable ? <Folder className={cn(cls, 'text-accent')} /> : <FolderLock className={cn(cls, 'text-gray-400')} />;
  const ext = extensionOf(entry.name);
  if ((PHOTO_FORMATS.extensions as readonly string[]).includes(ext)) return <FileImage className={cn(cls, 'text-emerald-600')} />;
  if ((VIDEO_FORMATS.extensions as readonly string[]).includes(ext)) return <FileVideo className={cn(cls, 'text-violet-600')} />;
  return <File className={cn(cls, 'text-gray-400')} />;
}

/**
 * The page's own file and folder chooser, for a program running without its window: it browses the
 * folders of the machine the program runs on (which may not be the browser's), through the back end.
 */
export function ServerChooser({ request, onDone }: Props) {
  const { t, i18n } = useTranslation();
  const [listing, setListing] = useState<FolderListing | null>(null);
  const [typed, setTyped] = useState(request.start);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [showHidden, setShowHidden] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const latest = useRef(0);
  const field = useRef<HTMLInputElement>(null);
  // The folder shown, for a refusal to put back in the path field.
  const shown = useRef<FolderListing | null>(null);
  shown.current = listing;

  const extensions = useMemo(() => {
    if (request.directory || request.filters.length === 0) return undefined;
    return [...new Set(request.filters.flatMap((f) => f.extensions.map((e) => e.toLowerCase())))];
  }, [request]);

  const refusalText = useCallback(
    (err: unknown) => {
      if (isBrowseRefusal(err) && err.code in REFUSALS) return t(REFUSALS[err.code], { path: err.path });
      return t('Erro ao ler a pasta: {{detail}}', { detail: getErrorMessage(err) });
    },
    [t],
  );

  const go = useCallback(
    async (path: string | undefined, hidden: boolean) => {
      const ticket = ++latest.current;
      setLoading(true);
      try {
        const next = await browseFolder({ path, hidden, extensions });
        if (ticket !== latest.current) return;
        setListing(next);
        setTyped(next.path);
        setError(null);
        setSelected([]);
      } catch (err) {
        if (ticket !== latest.current) return;
        setError(refusalText(err));
        // The path field names what "Selecionar esta pasta" chooses: the folder still shown, not
        // the one refused (the refusal names that one).
        if (shown.current && !(isBrowseRefusal(err) && err.code === 'not_found')) setTyped(shown.current.path);
        if (!isBrowseRefusal(err)) return;
        if (err.code === 'not_found') {
          // Nothing is there: the folder listed before is no answer to what was asked.
          setListing(null);
          setSelected([]);
        } else if (err.code === 'unreadable' && path !== undefined) {
          // The listing marks such folders already; one that changed since is marked now.
          setListing((l) =>
            l && l.entries.some((e) => e.path === path) ? { ...l, entries: l.entries.map((e) => (e.path === path ? { ...e, readable: false } : e)) } : l,
          );
        }
      } finally {
        if (ticket === latest.current) setLoading(false);
      }
    },
    [extensions, refusalText],
  );

  // Once per request: a later change of `go` (another language) must not take the user back.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void go(request.start || undefined, false);
  }, [go, request.start]);

  // A long path shows its end: the folder the user is in.
  useEffect(() => {
    if (field.current && document.activeElement !== field.current) field.current.scrollLeft = field.current.scrollWidth;
  }, [listing]);

  const entries = listing?.entries ?? [];
  const files = entries.filter((e) => e.isFile && e.readable);
  const onSubmitPath = (e: FormEvent) => {
    e.preventDefault();
    void go(typed.trim(), showHidden);
  };

  // `clicks`: the click's count (`detail`, 0 from the keyboard). An entry acts on the first click:
  // the second click of a double-click lands on the listing of the folder just opened and must
  // not open its entry (nor pick a file twice, which would drop it again).
  const openEntry = (entry: FolderEntry, clicks = 1) => {
    if (clicks > 1) return;
    if (entry.isDirectory) {
      if (entry.readable) void go(entry.path, showHidden);
      return;
    }
    if (!entry.isFile || !entry.readable || request.directory) return;
    if (request.multiple) {
      setSelected((s) => (s.includes(entry.path) ? s.filter((p) => p !== entry.path) : [...s, entry.path]));
    } else {
      setSelected([entry.path]);
    }
  };

  const choose = () => {
    if (request.directory) {
      if (listing) onDone([listing.path]);
      return;
    }
    if (selected.length > 0) onDone(request.multiple ? selected : [selected[0]]);
  };

  const allSelected = files.length > 0 && files.every((f) => selected.includes(f.path));
  // A title the dictionaries do not know is shown as given.
  const title = request.title ? (i18n.exists(request.title) ? t(request.title) : request.title) : request.directory ? t('Selecionar pasta') : t('Selecionar arquivos');

  return (
    <Dialog open onOpenChange={(open) => !open && onDone(null)}>
      <DialogContent className="flex max-h-[85vh] max-w-2xl flex-col gap-3" data-testid="server-chooser" onInteractOutside={(e) => e.preventDefault()}>
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{t('Pastas do computador onde o programa está rodando.')}</DialogDescription>
        </DialogHeader>

        <form className="flex items-center gap-2" onSubmit={onSubmitPath}>
          <Button
            type="button"
            variant="outline"
            size="icon"
            className="shrink-0"
            title={t('Pasta acima')}
            aria-label={t('Pasta acima')}
            disabled={!listing?.parent || loading}
            onClick={() => listing?.parent && void go(listing.parent, showHidden)}
          >
            <FolderUp className="h-4 w-4" />
          </Button>
          <Button
            type="button"
            variant="outline"
            size="icon"
            className="shrink-0"
            title={t('Pasta pessoal')}
            aria-label={t('Pasta pessoal')}
            disabled={loading}
            onClick={() => void go(listing?.home, showHidden)}
          >
            <Home className="h-4 w-4" />
          </Button>
          <Input
            ref={field}
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
            aria-label={t('Caminho da pasta')}
            placeholder={t('Caminho da pasta')}
            spellCheck={false}
            className="font-mono text-xs"
          />
          <Button type="submit" variant="secondary" className="shrink-0" disabled={loading}>
            {t('Abrir')}
          </Button>
        </form>

        <div className="flex flex-wrap items-center justify-between gap-2 text-xs text-gray-600">
          <label className="flex cursor-pointer items-center gap-2">
            <Checkbox
              checked={showHidden}
              onCheckedChange={(v) => {
                const next = v === true;
                setShowHidden(next);
                void go(listing?.path ?? (typed.trim() || undefined), next);
              }}
            />
            {t('Mostrar itens ocultos')}
          </label>
          {extensions && <span>{t('Formatos aceitos: {{formats}}', { formats: extensions.join(', ') })}</span>}
        </div>

        {error && (
          <div role="alert" className="flex items-start gap-2 rounded-md border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-700">
            <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" />
            <span className="break-all">{error}</span>
          </div>
        )}

        <div className="relative min-h-[240px] flex-1 overflow-y-auto rounded-md border border-gray-200" data-testid="server-chooser-list">
          {loading && (
            <div className="absolute inset-0 flex items-center justify-center bg-white/70">
              <Loader2 className="h-5 w-5 animate-spin text-accent" />
            </div>
          )}
          {!listing && !loading && error && <p className="py-10 text-center text-sm text-gray-500">{t('Nenhuma pasta aberta')}</p>}
          {listing && entries.length === 0 && (
            <p className="py-10 text-center text-sm text-gray-500">{extensions ? t('Nenhuma pasta ou arquivo aceito aqui') : t('Esta pasta está vazia')}</p>
          )}
          <ul className="divide-y divide-gray-100">
            {entries.map((entry) => {
              const isSelected = selected.includes(entry.path);
              const usable = (entry.isDirectory || entry.isFile) && entry.readable && (entry.isDirectory || !request.directory);
              return (
                <li key={entry.path}>
                  <button
                    type="button"
                    data-testid="server-chooser-entry"
                    data-name={entry.name}
                    aria-pressed={entry.isFile ? isSelected : undefined}
                    disabled={!usable}
                    onClick={(e) => openEntry(entry, e.detail)}
                    onDoubleClick={() => {
                      if (entry.isFile && entry.readable && !request.directory && !request.multiple) onDone([entry.path]);
                    }}
                    className={cn(
                      'flex w-full items-center gap-3 px-3 py-2 text-left text-sm transition-colors',
                      isSelected ? 'bg-accent/10' : 'hover:bg-gray-50',
                      !usable && 'cursor-default text-gray-400',
                    )}
                  >
                    {entry.isFile && request.multiple && !request.directory && (
                      <span
                        aria-hidden
                        className={cn(
                          'flex h-4 w-4 shrink-0 items-center justify-center rounded-sm border',
                          isSelected ? 'border-accent bg-accent text-white' : 'border-gray-300 bg-white',
                        )}
                      >
                        {isSelected && <Check className="h-3 w-3" />}
                      </span>
                    )}
                    <EntryIcon entry={entry} />
                    <span className={cn('min-w-0 flex-1 truncate', entry.isHidden && 'italic')}>{entry.name}</span>
                    {entry.isSymlink && <Link2 className="h-3.5 w-3.5 shrink-0 text-gray-400" aria-label={t('Atalho')} />}
                    {!entry.readable && (entry.isDirectory || entry.isFile) && (
                      <span className="shrink-0 rounded bg-gray-100 px-1.5 py-0.5 text-[11px] text-gray-500">{t('Sem permissão')}</span>
                    )}
                    {entry.isFile && entry.readable && <span className="shrink-0 text-xs tabular-nums text-gray-500">{formatFileSize(entry.size)}</span>}
                  </button>
                </li>
              );
            })}
          </ul>
        </div>

        <DialogFooter className="items-center sm:justify-between">
          <div className="text-xs text-gray-600">
            {!request.directory && request.multiple && files.length > 0 && (
              <button type="button" className="mr-3 text-accent hover:underline" onClick={() => setSelected(allSelected ? [] : files.map((f) => f.path))}>
                {allSelected ? t('Desmarcar todos') : t('Marcar todos')}
              </button>
            )}
            {!request.directory && t('{{count}} arquivo(s) selecionado(s)', { count: selected.length })}
            {request.directory && listing && (
              <span className="break-all">{t('Pasta: {{name}}', { name: listing.path.split('/').filter(Boolean).pop() ?? '/' })}</span>
            )}
          </div>
          <div className="flex gap-2">
            <Button variant="outline" onClick={() => onDone(null)}>
              {t('Cancelar')}
            </Button>
            <Button onClick={choose} disabled={loading || (request.directory ? !listing : selected.length === 0)}>
              {request.directory ? t('Selecionar esta pasta') : t('Selecionar')}
            </Button>
          </div>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
