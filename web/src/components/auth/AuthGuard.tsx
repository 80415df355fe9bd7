import { useEffect, useState, type ReactNode } from 'react';
import { Navigate, useLocation, useNavigate } from 'react-router-dom';
import { Loader2 } from 'lucide-react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { Button } from '@/components/ui/Button';
import { invoke } from '@/lib/shell';
import { dataCleanupService } from '@/services/data-cleanup.service';
import { ServiceUnreachable } from '@/components/auth/ServiceUnreachable';
import { checkHeldSession, onEveryReadBack, useAuthStore } from '@/store/authStore';
import { checkWatched, initializeMonitorStore } from '@/store/monitorStore';
import { getErrorMessage } from '@/utils/errorMessage';
import { PENDING_CLI_FILES_KEY, PENDING_FILES_KEY, SELECT_ALBUM_PATH, type SelectAlbumState } from '@/hooks/handover';

interface Props {
  children: ReactNode;
  isDbReady: boolean;
  dbError: string | null;
  onRetryDbInit?: () => void;
}

const MONITOR_INIT_ATTEMPTS = 3;

// `live` turns false once the guard's user has signed out or the guard is gone: a retry then
// would read the next user's monitorings before that user's database is open.
async function initMonitorsWithRetry(live: () => boolean) {
  for (let attempt = 1; attempt <= MONITOR_INIT_ATTEMPTS && live(); attempt++) {
    try {
      await initializeMonitorStore();
      return;
    } catch (err) {
      if (!live()) return;
      console.error(`Erro ao inicializar monitoramentos (tentativa ${attempt}/${MONITOR_INIT_ATTEMPTS}):`, getErrorMessage(err));
      if (attempt === MONITOR_INIT_ATTEMPTS) {
        console.error('❌ Falha ao inicializar monitoramentos após todas as tentativas');
        return;
      }
      await new Promise((r) => setTimeout(r, Math.min(1000 * 2 ** (attempt - 1), 5000)));
    }
  }
}

/** Pending hand-over files as the selection page's state; the keys stay until the enqueue answers. */
export function readPendingHandover(): SelectAlbumState | null {
  const files: string[] = [];
  let state: SelectAlbumState | null = null;
  const raw = localStorage.getItem(PENDING_FILES_KEY);
  if (raw !== null) {
    try {
      const value = JSON.parse(raw) as unknown;
      const record = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
      const list = record && Array.isArray(record.files) ? record.files : value;
      if (Array.isArray(list)) files.push(...list.filter((f): f is string => typeof f === 'string'));
      const folder = record && typeof record.folder_id === 'string' ? parseInt(record.folder_id, 10) : NaN;
      state = {
        files: [],
        folderId: Number.isFinite(folder) ? folder : null,
        recursive: record?.recursive === true,
        source: 'deep-link',
        albumId: record && typeof record.album_id === 'string' ? record.album_id : undefined,
      };
    } catch (err) {
      console.error('❌ Erro ao restaurar arquivos pendentes:', err);
      localStorage.removeItem(PENDING_FILES_KEY);
    }
  }
  const rawCli = localStorage.getItem(PENDING_CLI_FILES_KEY);
  if (rawCli !== null) {
    try {
      const list = JSON.parse(rawCli) as unknown;
      if (Array.isArray(list)) files.push(...list.filter((f): f is string => typeof f === 'string'));
      state ??= { files: [], folderId: null, recursive: false, source: 'cli' };
    } catch (err) {
      console.error('❌ Erro ao restaurar arquivos CLI pendentes:', err);
      localStorage.removeItem(PENDING_CLI_FILES_KEY);
    }
  }
  if (!state) return null;
  const unique = [...new Set(files)];
  if (unique.length === 0) {
    localStorage.removeItem(PENDING_FILES_KEY);
    localStorage.removeItem(PENDING_CLI_FILES_KEY);
    return null;
  }
  return { ...state, files: unique };
}

export function clearPendingHandover() {
  localStorage.removeItem(PENDING_FILES_KEY);
  localStorage.removeItem(PENDING_CLI_FILES_KEY);
}

function Spinner({ text }: { text: string }) {
  return (
    <div className="flex min-h-screen flex-col items-center justify-center gap-3 bg-gray-50 text-gray-600">
      <Loader2 className="h-8 w-8 animate-spin text-accent" />
      <p>{text}</p>
    </div>
  );
}

function DbErrorPanel({ dbError, onRetry }: { dbError: string; onRetry?: () => void }) {
  const { t } = useTranslation();
  const [details, setDetails] = useState(false);
  const [resetting, setResetting] = useState(false);
  const reset = async () => {
    if (
      !window.confirm(
        t('Isso vai apagar todos os dados locais (fila, cache, logs) e fechar o app. Suas credenciais e configurações no Orvane não são afetadas. Continuar?'),
      )
    )
      return;
    setResetting(true);
    try {
      await dataCleanupService.clearAllDataAndExit();
    } catch (err) {
      setResetting(false);
      toast.error(t('Falha ao resetar dados: {{error}}', { error: getErrorMessage(err) }));
    }
  };
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50 p-6">
      <div className="w-full max-w-xl rounded-lg bg-white p-6 shadow" data-testid="db-error-panel">
        <h1 className="mb-2 text-lg font-semibold text-gray-900">{t('Não foi possível preparar o banco de dados')}</h1>
        <p className="mb-3 text-sm text-gray-600">
          {t(
            'O app tentou inicializar os dados locais e não conseguiu. Isso pode acontecer quando uma pasta do Windows está sincronizada com OneDrive, o antivírus está bloqueando o arquivo, ou há permissões insuficientes no perfil do usuário.',
          )}
        </p>
        <button type="button" className="mb-2 text-sm text-accent underline" onClick={() => setDetails((d) => !d)}>
          {details ? t('Ocultar detalhes técnicos') : t('Mostrar detalhes técnicos')}
        </button>
        {details && (
          <pre data-testid="db-error-details" className="mb-3 max-h-48 overflow-auto whitespace-pre-wrap rounded bg-gray-100 p-2 font-mono text-xs">
            {dbError}
          </pre>
        )}
        <div className="mb-3 flex flex-wrap gap-2">
          <Button onClick={onRetry} disabled={resetting || !onRetry}>
            {t('Tentar novamente')}
          </Button>
          <Button
            variant="outline"
            disabled={resetting}
            onClick={() =>
              invoke('open_logs_folder').catch((err) => toast.error(t('Não foi possível abrir a pasta de logs: {{error}}', { error: getErrorMessage(err) })))
            }
          >
            {t('Abrir pasta de logs')}
          </Button>
          <Button variant="destructive" disabled={resetting} onClick={() => void reset()}>
            {resetting ? t('Resetando...') : t('Resetar dados locais')}
          </Button>
        </div>
        <p className="text-xs text-gray-500">
          {t('Se o problema persistir, envie o arquivo')} <code>app.log</code> {t('para o suporte.')}
        </p>
      </div>
    </div>
  );
}

export function AuthGuard({ children, isDbReady, dbError, onRetryDbInit }: Props) {
  const { t } = useTranslation();
  const user = useAuthStore((s) => s.user);
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  // Before the first session check has run, a fresh load at this route is not yet signed out.
  const isLoading = useAuthStore((s) => s.isLoading || (!s.authChecked && !s.isAuthenticated));
  const unreachable = useAuthStore((s) => s.unreachable);
  const location = useLocation();
  const navigate = useNavigate();
  const ready = isAuthenticated && !!user && !isLoading && isDbReady;
  const userId = user ? String(user.id) : null;

  // Once per guard and signed-in user (the store itself loads once per sign-in).
  useEffect(() => {
    if (!ready || !userId) return;
    let live = true;
    void initMonitorsWithRetry(() => live);
    // A sign-in can end behind the page (a sign-out or another sign-in in another tab), and so
    // can a watcher (another page, the program's own clean-up): both are read back now and then,
    // and whenever the user comes back to the page. The watchers only while the sign-in holds.
    const stop = onEveryReadBack(() => {
      if (!live) return;
      void checkHeldSession().then((holds) => {
        if (holds && live) void checkWatched();
      });
    });
    return () => {
      live = false;
      stop();
    };
  }, [ready, userId]);

  useEffect(() => {
    if (!ready || location.pathname.startsWith(SELECT_ALBUM_PATH)) return;
    let pending: SelectAlbumState | null = null;
    try {
      pending = readPendingHandover();
    } catch {
      pending = null;
    }
    if (!pending) return;
    navigate(SELECT_ALBUM_PATH, { state: pending });
    toast.success(t('Arquivos restaurados, selecione um álbum'));
  }, [ready, location.pathname, navigate, t]);

  if (unreachable) return <ServiceUnreachable />;
  if (isLoading) return <Spinner text={t('Carregando...')} />;
  if (!isAuthenticated || !user) return <Navigate to="/" replace />;
  if (dbError) return <DbErrorPanel dbError={dbError} onRetry={onRetryDbInit} />;
  if (!isDbReady) return <Spinner text={t('Preparando banco de dados...')} />;
  return <>{children}</>;
}
