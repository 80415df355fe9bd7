import { useCallback, useEffect, useRef } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { invoke, listen } from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { claimStartupList, isValidHandoverRoute, PENDING_CLI_FILES_KEY, SELECT_ALBUM_PATH, storeJson, type SelectAlbumState } from './handover';

export function useCliArgs({ isDbReady }: { isDbReady: boolean }) {
  const navigate = useNavigate();
  const location = useLocation();
  const { t } = useTranslation();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const state = useRef({ isAuthenticated, isDbReady, path: location.pathname });
  state.current = { isAuthenticated, isDbReady, path: location.pathname };
  const tRef = useRef(t);
  tRef.current = t;

  const handle = useCallback(
    (files: string[], fromStartup: boolean) => {
      if (files.length === 0) return;
      const { isAuthenticated: signedIn, isDbReady: ready, path } = state.current;
      if (signedIn && !ready) return;
      if (fromStartup && !claimStartupList()) return;
      if (!signedIn) {
        storeJson(PENDING_CLI_FILES_KEY, files);
        toast.info(tRef.current('Faça login para continuar o upload dos arquivos'));
        if (path !== '/login' && path !== '/') navigate('/login');
        return;
      }
      if (isValidHandoverRoute(path)) {
        storeJson(PENDING_CLI_FILES_KEY, files);
        return;
      }
      const navState: SelectAlbumState = { files, folderId: null, recursive: false, source: 'cli' };
      navigate(SELECT_ALBUM_PATH, { state: navState });
      toast.info(tRef.current('{{count}} arquivo(s) adicionado(s) via linha de comando', { count: files.length }));
    },
    [navigate],
  );

  useEffect(() => {
    let cancelled = false;
    invoke<unknown>('get_cli_args')
      .then((list) => {
        if (!cancelled) handle(Array.isArray(list) ? list.filter((p): p is string => typeof p === 'string') : [], true);
      })
      .catch((err) => console.error('Erro ao processar CLI args:', err));
    return () => {
      cancelled = true;
    };
  }, [handle, isAuthenticated, isDbReady]);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    listen<unknown>('cli-args-received', ({ payload }) => {
      handle(Array.isArray(payload) ? payload.filter((p): p is string => typeof p === 'string') : [], false);
    })
      .then((fn) => {
        if (gone) fn();
        else unlisten = fn;
      })
      .catch((err) => console.error('Erro ao processar CLI args:', err));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [handle]);
}
