import { Suspense, lazy, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate, useParams, useSearchParams } from 'react-router-dom';
import { Loader2, Lock, RotateCw } from 'lucide-react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { AppHeader } from '@/components/ui/AppHeader';
import { PainelButton } from '@/components/ui/PainelButton';
import { SiteButton } from '@/components/ui/SiteButton';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '@/components/ui/tabs';
import { DropZone } from '@/components/upload/DropZone';
import { BROWSER_FILES_REFUSED_EVENT } from '@/components/upload/browserFiles';
import { FILE_VALIDATION_ERROR_EVENT } from '@/components/upload/fileEntries';
import { useDebounce } from '@/hooks/useDebounce';
import { useFileDrop } from '@/hooks/useFileDrop';
import { useQueueStats } from '@/hooks/useQueueStats';
import { useUploaderUploadSettings } from '@/hooks/useUploaderUploadSettings';
import { invoke } from '@/lib/shell';
import { albumService } from '@/services/album.service';
import { eventoService } from '@/services/evento.service';
import { useUploadStore } from '@/store/uploadStore';
import type { AlbumDetalhes, AlbumStatisticsEntity, CachedTarget, EventoDetalhes, FolderEntity, PhotoEntity, TargetDetails, VideoEntity } from '@/types/target.types';
import { canAccessTarget, getAccessDeniedReason } from '@/utils/targetAccess';
import { useTargetHandlers } from './hooks/useTargetHandlers';
import { normalizeAlbumQrCodeUrl } from './qrCode';
import { getErrorMessage } from '@/utils/errorMessage';

const MediaGallery = lazy(() => import('@/components/media/MediaGallery').then((m) => ({ default: m.MediaGallery })));
const QueueTab = lazy(() => import('./QueueTab'));
const MonitoringTab = lazy(() => import('./MonitoringTab'));
const AlbumLogsTab = lazy(() => import('@/components/album/AlbumLogsTab'));

export const VALID_TARGET_TABS = ['monitoring', 'upload', 'queue', 'logs'] as const;
type TargetTab = (typeof VALID_TARGET_TABS)[number];
export const GALLERY_PER_PAGE = 100;

function requestedTab(value: string | null): TargetTab | null {
  return value && (VALID_TARGET_TABS as readonly string[]).includes(value) ? (value as TargetTab) : null;
}

function Spinner({ text }: { text?: string }) {
  return (
    <div className="flex flex-col items-center justify-center gap-2 py-16 text-gray-600">
      <Loader2 className="h-6 w-6 animate-spin text-accent" />
      {text && <p>{text}</p>}
    </div>
  );
}

export default function TargetPage() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const params = useParams();
  const [search] = useSearchParams();
  const isEvento = location.pathname.includes('/evento/');
  const targetType = isEvento ? 'evento' : 'album';
  const targetId = (isEvento ? params.eventoId : params.albumId) ?? '';
  const service = isEvento ? eventoService : albumService;
  const navState = location.state as { album?: AlbumDetalhes; evento?: EventoDetalhes } | null;

  const [details, setDetails] = useState<TargetDetails | null>((isEvento ? navState?.evento : navState?.album) ?? null);
  const [detailsLoading, setDetailsLoading] = useState(false);
  const [detailsError, setDetailsError] = useState<string | null>(null);
  const [cached, setCached] = useState<CachedTarget | null>(null);
  const [stats, setStats] = useState<AlbumStatisticsEntity | null>(null);
  const [photos, setPhotos] = useState<PhotoEntity[]>([]);
  const [videos, setVideos] = useState<VideoEntity[]>([]);
  const [photoPage, setPhotoPage] = useState(1);
  const [videoPage, setVideoPage] = useState(1);
  const [photosLoading, setPhotosLoading] = useState(false);
  const [videosLoading, setVideosLoading] = useState(false);
  const [folders, setFolders] = useState<FolderEntity[]>([]);
  const [selectedFolderId, setSelectedFolderId] = useState<number | null>(null);
  const [adding, setAdding] = useState(false);
  const [tab, setTab] = useState<TargetTab>(requestedTab(search.get('tab')) ?? 'monitoring');
  const [uploadError, setUploadError] = useState<string | null>(null);
  const [qrBroken, setQrBroken] = useState(false);
  const fetchedStatsFor = useRef<string | null>(null);
  const fetchedMediaFor = useRef<string | null>(null);
  const { settings } = useUploaderUploadSettings();
  const storeTarget = useUploadStore((s) => s.currentTarget);
  const setStoreTarget = useUploadStore((s) => s.setTarget);
  const accessible = canAccessTarget(details);

  const queryString = location.search;
  useEffect(() => {
    const wanted = requestedTab(new URLSearchParams(queryString).get('tab'));
    if (wanted) setTab(wanted);
  }, [queryString]);

  useEffect(() => {
    invoke<CachedTarget | null>('get_target_from_cache', { targetId })
      .then((c) => setCached(c ?? null))
      .catch((err) => console.error('Erro ao ler destino do cache:', err));
  }, [targetId]);

  useEffect(() => {
    if (details) return;
    let gone = false;
    setDetailsLoading(true);
    setDetailsError(null);
    service
      .getById(targetId)
      .then((d) => !gone && setDetails(d))
      .catch((err) => !gone && setDetailsError(getErrorMessage(err)))
      .finally(() => !gone && setDetailsLoading(false));
    return () => {
      gone = true;
    };
  }, [details, service, targetId]);

  useEffect(() => {
    if (!details || !canAccessTarget(details)) return;
    invoke('ensure_target_exists', {
      targetId: details.id,
      targetType,
      targetName: details.title || (isEvento ? 'Evento Novo' : 'Álbum Novo'),
      slug: details.slug ?? null,
    }).catch((err) => console.warn('Erro ao registrar destino localmente:', err));
  }, [details, targetType, isEvento]);

  useEffect(() => {
    setStats(null);
    setPhotos([]);
    setVideos([]);
    fetchedStatsFor.current = null;
    fetchedMediaFor.current = null;
  }, [targetId]);

  const debouncedId = useDebounce(targetId, 300);
  useEffect(() => {
    if (!details || fetchedStatsFor.current === debouncedId || debouncedId !== targetId) return;
    fetchedStatsFor.current = debouncedId;
    service.getEstatisticas(debouncedId).then(setStats).catch((err) => console.error('Erro ao buscar estatísticas:', err));
  }, [details, debouncedId, targetId, service]);

  useEffect(() => {
    if (!details || !accessible || storeTarget?.id === targetId) return;
    setStoreTarget(targetType, targetId, selectedFolderId, details.title || 'Sem título');
  }, [details, accessible, storeTarget?.id, targetId, targetType, selectedFolderId, setStoreTarget]);

  const loadPhotos = (page: number) => {
    setPhotosLoading(true);
    service
      .getPhotos(targetId, page, GALLERY_PER_PAGE)
      .then((r) => {
        setPhotos(r.data);
        setPhotoPage(page);
      })
      .catch(() => toast.error(isEvento ? t('Erro ao carregar fotos do evento') : t('Erro ao carregar fotos do álbum')))
      .finally(() => setPhotosLoading(false));
  };
  const loadVideos = (page: number) => {
    setVideosLoading(true);
    service
      .getVideos(targetId, page, GALLERY_PER_PAGE)
      .then((r) => {
        setVideos(r.data);
        setVideoPage(page);
      })
      .catch((err) => console.error('Erro ao carregar vídeos:', err))
      .finally(() => setVideosLoading(false));
  };

  useEffect(() => {
    if (!details || fetchedMediaFor.current === targetId) return;
    fetchedMediaFor.current = targetId;
    setPhotoPage(1);
    setVideoPage(1);
    loadPhotos(1);
    loadVideos(1);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [details, targetId]);

  useEffect(() => {
    service
      .getFotoFolders(targetId)
      .then(setFolders)
      .catch(() => setFolders([]));
  }, [details, targetId, service]);

  const { stats: queue, refresh: refreshQueue } = useQueueStats(targetId, tab === 'upload' ? 2000 : 0);
  const isUploading = queue.uploading > 0;
  const canUpload = queue.pending > 0;
  const hasCompleted = queue.done > 0;

  useEffect(() => {
    const onValidation = (e: Event) => setUploadError((e as CustomEvent<{ message: string }>).detail?.message ?? null);
    const online = () => toast.success(t('Conexão restaurada'));
    const offline = () => {
      setUploadError(t('Sem conexão com a internet. Verifique sua conexão e tente novamente.'));
      toast.error(t('Sem conexão com a internet'), { description: t('Verifique sua conexão e tente novamente'), duration: 5000 });
    };
    window.addEventListener(FILE_VALIDATION_ERROR_EVENT, onValidation);
    window.addEventListener(BROWSER_FILES_REFUSED_EVENT, onValidation);
    window.addEventListener('online', online);
    window.addEventListener('offline', offline);
    return () => {
      window.removeEventListener(FILE_VALIDATION_ERROR_EVENT, onValidation);
      window.removeEventListener(BROWSER_FILES_REFUSED_EVENT, onValidation);
      window.removeEventListener('online', online);
      window.removeEventListener('offline', offline);
    };
  }, [t]);

  const selectedFolder = folders.find((f) => f.id === selectedFolderId) ?? null;
  const handlers = useTargetHandlers({
    targetType,
    targetId,
    details,
    service,
    selectedFolder,
    isUploading,
    setAdding,
    setUploadError,
    setDetails,
    setStats,
    setPhotos,
    setVideos,
    setPhotosLoading,
    setVideosLoading,
    replaceSameName: settings.replaceSameNameOnUpload,
    refreshQueue: () => void refreshQueue(),
  });

  useFileDrop((entries) => void handlers.handleFilesSelected(entries), tab === 'upload' && !adding && !isUploading);

  const typeLabel = isEvento ? t('Evento') : t('Álbum');
  const shortId = `${typeLabel} ${targetId.slice(0, 8)}...`;
  const title = details?.title || cached?.name || (detailsError ? shortId : detailsLoading ? t('Carregando...') : shortId);
  const totalPhotos = stats?.total_fotos ?? details?.fotos?.length ?? 0;
  const totalVideos = stats?.total_videos ?? details?.videos?.length ?? 0;
  const qr = useMemo(() => (isEvento ? null : normalizeAlbumQrCodeUrl(details?.url_qrcode)), [isEvento, details?.url_qrcode]);
  useEffect(() => setQrBroken(false), [qr]);
  const backTo = isEvento ? '/eventos' : '/albums';
  const backLabel = isEvento ? t('Voltar para Eventos') : t('Voltar para Álbuns');

  let body: React.ReactNode;
  if (detailsLoading && !details && !cached) {
    body = <Spinner text={isEvento ? t('Carregando evento...') : t('Carregando álbum...')} />;
  } else if (details && !accessible) {
    body = (
      <div className="mx-auto max-w-lg rounded-lg bg-white p-8 text-center shadow" data-testid="target-blocked">
        <Lock className="mx-auto mb-2 h-8 w-8 text-red-600" />
        <h2 className="mb-2 text-lg font-semibold">{t('Acesso bloqueado')}</h2>
        <p className="mb-4 text-sm text-gray-600">{getAccessDeniedReason(details) ?? t('Você não tem permissão para acessar este destino.')}</p>
        <button type="button" className="rounded bg-accent px-4 py-2 text-sm text-white" onClick={() => navigate(backTo)}>
          {backLabel}
        </button>
      </div>
    );
  } else if (!details && detailsError && !detailsLoading && !cached) {
    body = (
      <div className="mx-auto max-w-lg rounded-lg bg-white p-8 text-center shadow">
        <h2 className="mb-2 text-lg font-semibold">{isEvento ? t('Evento não encontrado') : t('Álbum não encontrado')}</h2>
        <p className="mb-4 text-sm text-gray-600">{detailsError || t('Não foi possível carregar os dados')}</p>
        <button type="button" className="rounded bg-accent px-4 py-2 text-sm text-white" onClick={() => navigate(backTo)}>
          {backLabel}
        </button>
      </div>
    );
  } else {
    const finished = queue.done + queue.failed;
    body = (
      <>
        <div className="mb-4 flex flex-wrap items-start gap-4 rounded-lg bg-white p-4 shadow-sm">
          {details?.capa && <img src={details.capa} alt="" className="h-20 w-20 rounded object-cover" />}
          <div className="flex-1">
            <h1 className="text-xl font-semibold text-gray-900" data-testid="target-title">
              {title}
            </h1>
            <p className="text-sm text-gray-500">{t('{{photos}} fotos • {{videos}} vídeos', { photos: totalPhotos, videos: totalVideos })}</p>
            <div className="mt-2 flex gap-2">
              {details?.slug && <SiteButton slug={details.slug} />}
              <PainelButton
                variant="outline"
                albumId={isEvento ? undefined : targetId}
                eventoId={isEvento ? targetId : undefined}
                label={isEvento ? /* i18n */ 'Configurar Evento' : /* i18n */ 'Configurar Álbum'}
              />
            </div>
          </div>
          {qr && !qrBroken && <img src={qr} alt={t('QR code do álbum {{title}}', { title })} className="h-20 w-20" onError={() => setQrBroken(true)} />}
        </div>
        <Tabs value={tab} onValueChange={(v) => setTab(v as TargetTab)}>
          <TabsList>
            <TabsTrigger value="monitoring">{t('Monitoramento')}</TabsTrigger>
            <TabsTrigger value="upload" data-testid="tab-upload">
              {t('Upload Manual')}
            </TabsTrigger>
            <TabsTrigger value="queue" data-testid="tab-queue">
              {t('Fila')}
            </TabsTrigger>
            <TabsTrigger value="logs">{t('Logs')}</TabsTrigger>
          </TabsList>
          <TabsContent value="monitoring">
            {details && (
              <Suspense fallback={<Spinner />}>
                <MonitoringTab target={details} targetType={targetType} activeTab={tab} />
              </Suspense>
            )}
          </TabsContent>
          <TabsContent value="upload" className="space-y-4">
            {folders.length > 0 && (
              <label className="block">
                <span className="mb-1 block text-sm font-medium">{t('Pasta de Destino')}</span>
                <select
                  value={selectedFolderId ?? ''}
                  onChange={(e) => setSelectedFolderId(e.target.value === '' ? null : Number(e.target.value))}
                  className="h-9 rounded-md border bg-white px-2 text-sm"
                >
                  <option value="">{t('Pasta Raiz (padrão)')}</option>
                  {folders.map((f) => (
                    <option key={f.id} value={f.id}>
                      {`${f.nome} (${t('{{count}} arquivo(s)', { count: f.quantidade_arquivos })})`}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {uploadError && (
              <div role="alert" data-testid="upload-error" className="rounded border border-red-200 bg-red-50 p-3 text-sm text-red-700">
                {uploadError}
              </div>
            )}
            <DropZone onFilesSelected={(e) => void handlers.handleFilesSelected(e)} disabled={isUploading || adding} />
            {adding && (
              <div className="rounded border bg-blue-50 p-3 text-sm text-blue-800">
                <p className="font-medium">{t('Processando arquivos...')}</p>
                <p>{t('Aguarde enquanto são validados e enfileirados')}</p>
              </div>
            )}
            {queue.total > 0 && (
              <div className="flex flex-wrap items-center gap-2 rounded border bg-white p-3 text-sm" data-testid="queue-actions">
                <span>{t('{{count}} arquivo(s) selecionado(s)', { count: queue.total })}</span>
                {hasCompleted && !isUploading && !canUpload && <span className="text-green-700">{t('Todos os uploads concluídos!')}</span>}
                {!isUploading && queue.failed > 0 && <span className="text-red-700">{t('{{count}} arquivo(s) falharam', { count: queue.failed })}</span>}
                <div className="ml-auto flex flex-wrap gap-2">
                  {(hasCompleted || queue.failed > 0) && !isUploading && (
                    <button type="button" className="rounded border px-2 py-1" onClick={() => void handlers.handleClearCompleted()}>
                      {t('Limpar Concluídos/Falhados ({{count}})', { count: finished })}
                    </button>
                  )}
                  {canUpload && !isUploading && (
                    <button type="button" className="rounded border px-2 py-1" onClick={() => void handlers.handleClearPending()}>
                      {t('Limpar Pendentes ({{count}})', { count: queue.pending })}
                    </button>
                  )}
                  {!isUploading && (
                    <button type="button" className="rounded border px-2 py-1" onClick={() => void handlers.handleClearAll()}>
                      {t('Limpar Tudo ({{count}})', { count: queue.total })}
                    </button>
                  )}
                  {isUploading && (
                    <>
                      <button type="button" className="rounded bg-red-600 px-2 py-1 text-white" onClick={() => void handlers.handleCancelUpload()}>
                        {t('Cancelar')}
                      </button>
                      <button type="button" disabled className="inline-flex items-center gap-1 rounded border px-2 py-1 opacity-60">
                        <Loader2 className="h-3 w-3 animate-spin" />
                        {t('Enviando...')}
                      </button>
                    </>
                  )}
                </div>
              </div>
            )}
            {details && (
              <div className="rounded-lg bg-white p-4 shadow-sm">
                <div className="mb-3 flex items-center justify-between">
                  <h2 className="font-semibold">
                    {t('Galeria ({{photos}} fotos, {{videos}} vídeos)', { photos: stats?.total_fotos ?? photos.length, videos: stats?.total_videos ?? videos.length })}
                  </h2>
                  <button
                    type="button"
                    disabled={photosLoading || videosLoading}
                    onClick={() => void handlers.handleRefreshGallery()}
                    className="inline-flex items-center gap-1 rounded border px-2 py-1 text-sm disabled:opacity-50"
                  >
                    <RotateCw className="h-3 w-3" />
                    {t('Atualizar')}
                  </button>
                </div>
                <Suspense fallback={<Spinner />}>
                  <MediaGallery
                    photos={photos}
                    videos={videos}
                    isLoadingPhotos={photosLoading}
                    isLoadingVideos={videosLoading}
                    totalPhotos={stats?.total_fotos}
                    totalVideos={stats?.total_videos}
                    currentPhotoPage={photoPage}
                    currentVideoPage={videoPage}
                    onDeletePhoto={handlers.handleDeletePhoto}
                    onDeleteVideo={handlers.handleDeleteVideo}
                    onDeleteBatch={handlers.handleDeleteBatch}
                    onPageChangePhotos={loadPhotos}
                    onPageChangeVideos={loadVideos}
                  />
                </Suspense>
              </div>
            )}
          </TabsContent>
          <TabsContent value="queue">
            {details && (
              <Suspense fallback={<Spinner />}>
                <QueueTab target={details} targetType={targetType} />
              </Suspense>
            )}
          </TabsContent>
          <TabsContent value="logs">
            {details && (
              <Suspense fallback={<Spinner />}>
                <AlbumLogsTab albumId={targetId} targetType={targetType} albumName={details.title || t('Sem título')} />
              </Suspense>
            )}
          </TabsContent>
        </Tabs>
      </>
    );
  }

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-[1400px] p-6">{body}</main>
    </div>
  );
}
