import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { invoke, listenHeld } from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import {
  claimStartupList,
  DEEP_LINK_TEST_KEY,
  folderIdNumber,
  isValidHandoverRoute,
  linkFiles,
  payloadFromDeepLinkAnswer,
  PENDING_FILES_KEY,
  SELECT_ALBUM_PATH,
  storeJson,
  type DeepLinkPayload,
  type SelectAlbumState,
} from './handover';
import { tError } from '@/utils/errorMessage';

export function useDeepLink({ isDbReady }: { isDbReady: boolean }) {
  const navigate = useNavigate();
  const location = useLocation();
  const { t } = useTranslation();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const [pending, setPending] = useState<DeepLinkPayload | null>(null);
  const fromStartup = useRef(false);
  // A link the system opened while the program runs: the user expects to see its files now.
  const fromLink = useRef(false);
  const pathRef = useRef(location.pathname);
  pathRef.current = location.pathname;
  const tRef = useRef(t);
  tRef.current = t;

  // Links opened by the system (first start or a later one) reach the page as events; each is
  // checked by `handle_deep_link`, and every path it names is either handed over or reported.
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    const open = async (url: unknown) => {
      if (typeof url !== 'string') return;
      try {
        const answer = await invoke<unknown>('handle_deep_link', { url });
        const payload = payloadFromDeepLinkAnswer(answer);
        if (!payload || gone) return;
        const missing = linkFiles(url).filter((f) => !payload.files.includes(f));
        if (missing.length > 0)
          toast.warning(tRef.current('{{count}} arquivo(s) não encontrado(s): {{files}}', { count: missing.length, files: missing.join(', ') }));
        fromLink.current = true;
        setPending(payload);
      } catch (err) {
        console.error(' Erro ao processar deep link:', err);
        toast.error(tError(err));
      }
    };
    listenHeld<unknown>('deep-link-received', ({ payload }) => void open(payload))
      .then((fn) => {
        if (gone) fn();
        else unlisten = fn;
      })
      .catch((err) => console.error(' Erro ao processar deep link:', err));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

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
    const linked = fromLink.current;
    fromLink.current = false;
    if (isValidHandoverRoute(path) && !linked) {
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
