import { Suspense, useEffect, useRef, useState, type ReactNode } from 'react';
import { BrowserRouter, Navigate, Route, Routes, useLocation, useNavigate, useParams } from 'react-router-dom';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { Toaster } from 'sonner';
import { useTranslation } from 'react-i18next';
import { AppHooks } from '@/components/AppHooks';
import { AuthGuard } from '@/components/auth/AuthGuard';
import { ServiceUnreachable } from '@/components/auth/ServiceUnreachable';
import { ChooserHost } from '@/components/chooser/ChooserHost';
import { PageDropGuard } from '@/components/upload/PageDropGuard';
import { MessageHost } from '@/components/chooser/MessageHost';
import { TopBanners } from '@/components/TopBanners';
import { UpdateRequiredModal } from '@/components/UpdateRequiredModal';
import { EnvironmentBanner } from '@/components/ui/EnvironmentBanner';
import { useDbBootstrap } from '@/hooks/useDbBootstrap';
import i18n, { detectSystemLocale, hasUserChosenLocale, hydrateLocaleFromDB } from '@/i18n';
import { syncLocaleWithBackend } from '@/i18n/backendBridge';
import { listen } from '@/lib/shell';
import { uploaderUserService } from '@/services/uploaderUser.service';
import { useAuthStore } from '@/store/authStore';
import { useVersionStore } from '@/store/versionStore';
import { lazyWithRetry } from '@/utils/lazyWithRetry';

const Login = lazyWithRetry(() => import('@/pages/Login'));
const Albums = lazyWithRetry(() => import('@/pages/Albums'));
const Eventos = lazyWithRetry(() => import('@/pages/Eventos'));
const Target = lazyWithRetry(() => import('@/pages/Target/Target'));
const Monitorings = lazyWithRetry(() => import('@/pages/Monitorings'));
const Settings = lazyWithRetry(() => import('@/pages/Settings'));
const Logs = lazyWithRetry(() => import('@/pages/Logs'));
const Queues = lazyWithRetry(() => import('@/pages/Queues'));
const NotificationCenter = lazyWithRetry(() => import('@/components/notifications/NotificationCenter'));
const Metrics = lazyWithRetry(() => import('@/pages/Metrics'));
const SystemLogs = lazyWithRetry(() => import('@/pages/SystemLogs'));
const SelectAlbum = lazyWithRetry(() => import('@/pages/SelectAlbum'));

export const queryClient = new QueryClient({
  defaultOptions: { queries: { staleTime: 300_000, retry: 3, refetchOnWindowFocus: false } },
});

// Cached lists belong to the user who read them: when another user signs in, or none is signed
// in, nothing read for the former one may be shown.
let cacheOwner = useAuthStore.getState().user?.id ?? null;
useAuthStore.subscribe((state) => {
  const owner = state.user?.id ?? null;
  if (owner === cacheOwner) return;
  cacheOwner = owner;
  queryClient.clear();
});

export function PageLoader() {
  const { t } = useTranslation();
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-100 text-gray-600" data-testid="page-loader">
      {t('Carregando aplicativo...')}
    </div>
  );
}

// The loader covers the start-up check of a stored session only: while a sign-in runs, the
// sign-in page stays with its fields disabled, so a failed one keeps what the user typed.
export function RootRoute() {
  const isLoading = useAuthStore((s) => !s.authChecked);
  const signedIn = useAuthStore((s) => s.isAuthenticated && !!s.user);
  const unreachable = useAuthStore((s) => s.unreachable);
  // The sign-in page's code loads while the stored session is checked, and the loader stays
  // until it is here: a page that suspends just after the loader went is shown late.
  const [loginReady, setLoginReady] = useState(Login.isLoaded);
  useEffect(() => {
    if (loginReady) return;
    let live = true;
    Login.preload().then(
      () => live && setLoginReady(true),
      () => live && setLoginReady(true), // the page itself then shows the failure
    );
    return () => {
      live = false;
    };
  }, [loginReady]);
  if (unreachable) return <ServiceUnreachable />;
  if (isLoading) return <PageLoader />;
  if (signedIn) return <Navigate to="/albums" replace />;
  if (!loginReady) return <PageLoader />;
  return <Login />;
}

// The list's record travels on as navigation state, so the target page can show it at once.
function AlbumRedirect() {
  const { hashId } = useParams();
  const { state } = useLocation();
  return <Navigate to={`/upload/album/${hashId ?? ''}`} replace state={state} />;
}

function EventoRedirect() {
  const { hashId } = useParams();
  const { state } = useLocation();
  return <Navigate to={`/upload/evento/${hashId ?? ''}`} replace state={state} />;
}

function NavigationListener() {
  const navigate = useNavigate();
  useEffect(() => {
    let gone = false;
    let unlisten: (() => void) | undefined;
    listen('navigate-to-queue', () => navigate('/queues'))
      .then((fn) => {
        if (gone) fn();
        else unlisten = fn;
      })
      .catch(() => undefined);
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [navigate]);
  return null;
}

let startupReported = false;

function useLanguage(isDbReady: boolean) {
  const { i18n: instance } = useTranslation();
  const language = instance.language;
  useEffect(() => {
    document.documentElement.lang = language;
    void syncLocaleWithBackend(language);
  }, [language]);
  useEffect(() => {
    if (hasUserChosenLocale()) return;
    void detectSystemLocale().then((detected) => {
      if (detected && detected !== i18n.language) void i18n.changeLanguage(detected);
    });
  }, []);
  useEffect(() => {
    if (!isDbReady) return;
    void hydrateLocaleFromDB().then((stored) => {
      if (stored && stored !== i18n.language) void i18n.changeLanguage(stored);
    });
  }, [isDbReady]);
}

function useStartupReport(signedIn: boolean, isDbReady: boolean) {
  const setVersionInfo = useVersionStore((s) => s.setVersionInfo);
  useEffect(() => {
    if (!signedIn || !isDbReady) {
      console.log('[Startup] Skipping version check - not authenticated');
      return;
    }
    if (startupReported) return;
    startupReported = true;
    console.log('[Startup] Reporting startup to API...');
    void uploaderUserService.reportStartup().then((info) => {
      console.log('[Startup] Version info received:', {
        min_version: info.min_version,
        latest_version: info.latest_version,
        update_required: info.update_required,
      });
      setVersionInfo(info);
    });
  }, [signedIn, isDbReady, setVersionInfo]);
}

export default function App() {
  const checkAuth = useAuthStore((s) => s.checkAuth);
  const signedIn = useAuthStore((s) => s.isAuthenticated && !!s.user);
  const { isDbReady, dbError, retryDbInit } = useDbBootstrap();
  const checked = useRef(false);

  useEffect(() => {
    if (checked.current) return;
    checked.current = true;
    void checkAuth();
  }, [checkAuth]);

  useLanguage(isDbReady);
  useStartupReport(signedIn, isDbReady);

  const guard = (page: ReactNode) => (
    <AuthGuard isDbReady={isDbReady} dbError={dbError} onRetryDbInit={retryDbInit}>
      {page}
    </AuthGuard>
  );

  return (
    <QueryClientProvider client={queryClient}>
      <EnvironmentBanner />
      <BrowserRouter>
        <AppHooks isDbReady={isDbReady} />
        <NavigationListener />
        <Suspense fallback={<PageLoader />}>
          <Routes>
            <Route path="/login" element={<Login />} />
            <Route path="/" element={<RootRoute />} />
            <Route path="/dashboard" element={<Navigate to="/albums" replace />} />
            <Route path="/albums" element={guard(<Albums />)} />
            <Route path="/album/:hashId" element={<AlbumRedirect />} />
            <Route path="/evento/:hashId" element={<EventoRedirect />} />
            <Route path="/eventos" element={guard(<Eventos />)} />
            <Route path="/upload/album/:albumId" element={guard(<Target />)} />
            <Route path="/upload/evento/:eventoId" element={guard(<Target />)} />
            <Route path="/monitorings" element={guard(<Monitorings />)} />
            <Route path="/settings" element={guard(<Settings />)} />
            <Route path="/logs" element={guard(<Logs />)} />
            <Route path="/queues" element={guard(<Queues />)} />
            <Route path="/notifications" element={guard(<NotificationCenter />)} />
            <Route path="/metrics" element={guard(<Metrics />)} />
            <Route path="/system-logs" element={guard(<SystemLogs />)} />
            <Route path="/select-album" element={guard(<SelectAlbum />)} />
            <Route path="/queue" element={<Navigate to="/queues" replace />} />
            <Route path="/monitor" element={<Navigate to="/monitorings" replace />} />
            <Route path="/logs/album/:albumId" element={guard(<Logs />)} />
            <Route path="/logs/evento/:eventoId" element={guard(<Logs />)} />
            <Route path="*" element={<Navigate to="/albums" replace />} />
          </Routes>
        </Suspense>
        <UpdateRequiredModal />
        <TopBanners />
        <Toaster position="bottom-right" richColors closeButton />
        <ChooserHost />
        <PageDropGuard />
        <MessageHost />
      </BrowserRouter>
    </QueryClientProvider>
  );
}
