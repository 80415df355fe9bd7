import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { invoke } from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import {
  claimStartupList,
  DEEP_LINK_TEST_KEY,
  folderIdNumber,
  isValidHandoverRoute,
  payloadFromDeepLinkAnswer,
  PENDING_FILES_KEY,
  SELECT_ALBUM_PATH,
  storeJson,
  type DeepLinkPayload,
  type SelectAlbumState,
} from './handover';

export function useDeepLink({ isDbReady }: { isDbReady: boolean }) {
  const navigate = useNavigate();
  const location = useLocation();
  const { t } = useTranslation();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const [pending, setPending] = useState<DeepLinkPayload | null>(null);
  const fromStartup = useRef(false);
  const pathRef = useRef(location.pathname);
  pathRef.current = location.pathname;

  useEffect(() => {
    let cancelled = false;
    (async () => {
      try {
        const list = await invoke<unknown>('get_cli_args');
        const files = Array.isArray(list) ? list.filter((p): p is string => typeof p === 'string') : [];
        if (files.length > 0) {
          if (!cancelled) {
            fromStartup.current = true;
            setPending({ files, recursive: false });
          }
          return;
        }
        const test = localStorage.getItem(DEEP_LINK_TEST_KEY);
        if (test) {
          const answer = await invoke<unknown>('handle_deep_link', { url: test });
          localStorage.removeItem(DEEP_LINK_TEST_KEY);
          const payload = payloadFromDeepLinkAnswer(answer);
          if (payload && !cancelled) setPending(payload);
        }
      } catch (err) {
        console.error(' Erro ao processar deep link:', err);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  useEffect(() => {
    if (!pending || pending.files.length === 0) return;
    const path = pathRef.current;
    if (isAuthenticated && !isDbReady) return;
    if (fromStartup.current) {
      fromStartup.current = false;
      if (!claimStartupList()) {
        setPending(null);
        return;
      }
    }
    if (!isAuthenticated) {
      storeJson(PENDING_FILES_KEY, pending);
      toast.info(t('Faça login para continuar o upload dos arquivos'));
      if (path !== '/login' && path !== '/') navigate('/login');
      setPending(null);
      return;
    }
    if (isValidHandoverRoute(path)) {
      storeJson(PENDING_FILES_KEY, pending);
    } else if (pending.album_id) {
      toast.info(t('{{count}} arquivo(s) pronto(s). Selecione o álbum de destino.', { count: pending.files.length }));
      const state: SelectAlbumState = { files: pending.files, albumId: pending.album_id, source: 'deep-link' };
      navigate(SELECT_ALBUM_PATH, { state });
    } else {
      const state: SelectAlbumState = {
        files: pending.files,
        folderId: folderIdNumber(pending.folder_id),
        recursive: pending.recursive,
        source: 'deep-link',
      };
      navigate(SELECT_ALBUM_PATH, { state });
    }
    setPending(null);
  }, [pending, isAuthenticated, isDbReady, navigate, t]);
}
