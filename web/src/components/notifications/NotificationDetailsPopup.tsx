import { useEffect, useState } from 'react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { AlertTriangle, Copy, FileWarning, Folder, FolderOpen, HardDrive, Loader2, Server } from 'lucide-react';
import { Badge } from '@/components/ui/badge';
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { invoke } from '@/lib/shell';
import { useNotificationStore } from '@/store/notificationStore';
import type { DuplicateLocation, MonitoringFileDetails, Notification, NotificationFile } from '@/types/notification.types';
import { tError } from '@/utils/errorMessage';

const UNITS = ['B', 'KB', 'MB', 'GB'];

/** Short size text: one decimal at most, "2 KB" rather than "2.0 KB". */
export function formatFileSize(bytes: number): string {
  if (!bytes || bytes <= 0) return '0 B';
  const i = Math.min(UNITS.length - 1, Math.floor(Math.log(bytes) / Math.log(1024)));
  const value = Math.round((bytes / 1024 ** i) * 10) / 10;
  return `${value.toFixed(1).replace(/\.0$/, '')} ${UNITS[i]}`;
}

export function isIgnoredFilesNotification(n: Notification): boolean {
  if (n.type !== 'error' || !n.data.files || n.data.files.length === 0) return false;
  const message = (n.data.message ?? '').toLowerCase();
  const details = (n.data.error_details ?? '').toLowerCase();
  return message.includes('ignorado') || message.includes('não foi enfileirado') || details.includes('upload preparing');
}

export async function openFileLocation(path: string, t: (k: string) => string) {
  try {
    await invoke('open_file_location', { path });
    toast.success(t('Pasta aberta!'), { duration: 2000 });
  } catch (err) {
    toast.error(tError(err, t('Erro ao abrir pasta')));
  }
}

function OpenButton({ path }: { path: string }) {
  const { t } = useTranslation();
  return (
    <button type="button" title={t('Abrir no Finder')} aria-label={t('Abrir no Finder')} onClick={() => void openFileLocation(path, t)}>
      <FolderOpen className="h-4 w-4 text-gray-500" />
    </button>
  );
}

function InvalidFilesView({ targetId }: { targetId: string }) {
  const { t } = useTranslation();
  const getFilesByStatus = useNotificationStore((s) => s.getFilesByStatus);
  const [files, setFiles] = useState<MonitoringFileDetails[] | null>(null);

  useEffect(() => {
    let live = true;
    void getFilesByStatus(targetId, 'invalid_extension', 100).then((list) => live && setFiles(list));
    return () => {
      live = false;
    };
  }, [targetId, getFilesByStatus]);

  if (files === null) return <Loader2 className="mx-auto h-5 w-5 animate-spin" data-testid="details-loading" />;
  if (files.length === 0) return <p className="text-sm text-gray-500">{t('Nenhum arquivo inválido encontrado')}</p>;
  const total = files.reduce((sum, f) => sum + (f.file_size || 0), 0);
  return (
    <div className="space-y-2 text-sm">
      <div className="flex justify-between">
        <span>{t('{{count}} arquivo(s) com extensão não suportada', { count: files.length })}</span>
        <span>{t('Total: {{total}}', { total: formatFileSize(total) })}</span>
      </div>
      <ul className="max-h-80 divide-y overflow-y-auto">
        {files.map((f) => (
          <li key={f.file_id} className="flex items-center justify-between gap-2 py-1">
            <div className="min-w-0">
              <div className="truncate font-medium" title={f.file_name}>
                {f.file_name}
              </div>
              <div className="text-xs text-gray-500">
                {f.file_extension ? `.${f.file_extension}` : t('Sem extensão')}
                {' • '}
                {formatFileSize(f.file_size)}
              </div>
            </div>
            <OpenButton path={f.file_path} />
          </li>
        ))}
      </ul>
    </div>
  );
}

const LOCATION_LOOK = {
  server: { icon: Server, color: 'text-green-600', line: /* i18n */ 'Já está no servidor', badge: /* i18n */ 'Servidor' },
  local_queue: { icon: HardDrive, color: 'text-blue-600', line: /* i18n */ 'Na fila de upload', badge: /* i18n */ 'Fila' },
  local_folder: { icon: Folder, color: 'text-yellow-600', line: /* i18n */ 'Em pasta local', badge: /* i18n */ 'Local' },
} as const;

function DuplicateView({ file }: { file: NotificationFile | undefined }) {
  const { t } = useTranslation();
  const getFileChecksumInfoByPath = useNotificationStore((s) => s.getFileChecksumInfoByPath);
  const getDuplicateLocations = useNotificationStore((s) => s.getDuplicateLocations);
  const [checksum, setChecksum] = useState<string | null>(null);
  const [locations, setLocations] = useState<DuplicateLocation[] | null>(file ? null : []);

  useEffect(() => {
    if (!file) return;
    let live = true;
    void (async () => {
      const info = file.path ? await getFileChecksumInfoByPath(file.path) : null;
      const sum = info?.checksum ?? null;
      const list = await getDuplicateLocations(file.name, sum);
      if (!live) return;
      setChecksum(sum);
      setLocations(list);
    })();
    return () => {
      live = false;
    };
  }, [file, getFileChecksumInfoByPath, getDuplicateLocations]);

  const copyChecksum = async () => {
    if (!checksum) return;
    await navigator.clipboard?.writeText(checksum).catch(() => undefined);
    toast.success(t('Checksum copiado!'));
  };

  return (
    <div className="space-y-3 text-sm">
      {file && (
        <div className="rounded border p-2">
          <div className="break-all font-medium">{file.name}</div>
          <div className="text-xs text-gray-500">{formatFileSize(file.size)}</div>
          {checksum && (
            <div className="mt-1 flex items-center gap-2 font-mono text-xs">
              <span>{checksum.slice(0, 16)}...</span>
              <button type="button" aria-label={t('Copiar')} onClick={() => void copyChecksum()}>
                <Copy className="h-3 w-3" />
              </button>
            </div>
          )}
        </div>
      )}
      <div className="font-medium">{t('Onde este arquivo aparece:')}</div>
      {locations === null ? (
        <Loader2 className="mx-auto h-5 w-5 animate-spin" data-testid="details-loading" />
      ) : locations.length === 0 ? (
        <p className="text-gray-500">{t('Nenhuma localização encontrada')}</p>
      ) : (
        <ul className="space-y-1" data-testid="duplicate-locations">
          {locations.map((loc, i) => {
            const look = LOCATION_LOOK[loc.location as keyof typeof LOCATION_LOOK] ?? LOCATION_LOOK.local_folder;
            const Icon = look.icon;
            return (
              <li key={`${loc.target_id}-${i}`} className="flex items-center justify-between gap-2 rounded border p-2">
                <div className="flex min-w-0 items-center gap-2">
                  <Icon className={`h-4 w-4 shrink-0 ${look.color}`} />
                  <div className="min-w-0 wrap-anywhere">
                    <div className="font-medium">{loc.target_name || loc.target_id}</div>
                    <div className="text-xs text-gray-500">
                      {t(look.line)}
                      {loc.target_type ? ` • ${loc.target_type === 'album' ? t('Álbum') : t('Evento')}` : ''}
                    </div>
                  </div>
                </div>
                <Badge variant="outline">{t(look.badge)}</Badge>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

function GenericView({ notification }: { notification: Notification }) {
  const { t } = useTranslation();
  const { data } = notification;
  const files = data.files ?? [];
  return (
    <div className="space-y-3 text-sm">
      <p className="wrap-anywhere">{data.message}</p>
      {data.error_details && <div className="rounded border border-red-200 bg-red-50 p-2 text-red-700 wrap-anywhere">{data.error_details}</div>}
      {files.length > 0 && (
        <div>
          <div className="font-medium">{t('Arquivos ({{count}}):', { count: data.count })}</div>
          <ul className="max-h-80 divide-y overflow-y-auto">
            {files.map((f, i) => (
              <li key={`${f.path || f.name}-${i}`} className="flex items-center justify-between gap-2 py-1">
                <span className="truncate" title={f.name}>
                  {f.name}
                </span>
                <span className="flex shrink-0 items-center gap-2 text-xs text-gray-500">
                  {formatFileSize(f.size)}
                  {f.path && <OpenButton path={f.path} />}
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

interface Props {
  notification: Notification | null;
  onClose: () => void;
}

export function NotificationDetailsPopup({ notification, onClose }: Props) {
  const { t } = useTranslation();
  if (!notification) return null;
  const ignored = isIgnoredFilesNotification(notification);
  const { type, data } = notification;
  let title: string;
  let icon: React.ReactNode = null;
  if (ignored) {
    title = t('Arquivos Ignorados');
    icon = <FileWarning className="h-5 w-5 text-yellow-600" />;
  } else if (type === 'invalid') {
    title = t('Arquivos com Extensão Inválida');
    icon = <AlertTriangle className="h-5 w-5 text-yellow-600" />;
  } else if (type === 'duplicate') {
    title = t('Arquivos Duplicados');
    icon = <Copy className="h-5 w-5 text-gray-500" />;
  } else if (type === 'error') title = t('Erro no Upload');
  else if (type === 'completed') title = t('Upload Concluído');
  else title = data.title;

  let body: React.ReactNode;
  if (type === 'invalid' && notification.target_id) body = <InvalidFilesView targetId={notification.target_id} />;
  else if (type === 'duplicate') body = <DuplicateView file={data.files?.[0]} />;
  else body = <GenericView notification={notification} />;

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      {/* One column no wider than the dialog: a long name is cut or wrapped, never widens it. */}
      <DialogContent className="grid-cols-[minmax(0,1fr)]" data-testid="notification-details">
        <DialogHeader>
          <DialogTitle className="flex items-center gap-2">
            {icon}
            {title}
          </DialogTitle>
          <DialogDescription className="wrap-anywhere">{data.target_name ? `${t('Álbum/Evento:')} ${data.target_name}` : ''}</DialogDescription>
        </DialogHeader>
        {body}
      </DialogContent>
    </Dialog>
  );
}
