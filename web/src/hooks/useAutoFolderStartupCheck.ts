import { useEffect } from 'react';
import { useNavigate } from 'react-router-dom';
import { toast } from 'sonner';
import i18n from '@/i18n';
import { useAutoFolderMirror } from '@/hooks/useAutoFolder';

/**
 * Checks that the automatic folder can still be reached, so that a folder gone while the program
 * was closed is reported before anything is applied to it. Mounted only while the user's database
 * is open; it follows the shared setting, so a path changed on the settings page is checked again.
 */
export function useAutoFolderStartupCheck(validateFolder: (folderPath: string, showToast?: boolean) => Promise<boolean>) {
  const navigate = useNavigate();
  const enabled = useAutoFolderMirror((s) => s.settings.enabled);
  const folderPath = useAutoFolderMirror((s) => s.settings.folderPath);

  useEffect(() => {
    if (!enabled || !folderPath) return;
    let live = true;
    void validateFolder(folderPath, false).then((valid) => {
      if (!live) return;
      console.log(`[AutoFolder] Validação ao iniciar: ${valid ? 'OK' : 'FALHOU'}`, folderPath);
      if (valid) return;
      toast.warning(i18n.t('Pasta automática está inacessível. Verifique as configurações.'), {
        duration: 6000,
        action: { label: i18n.t('Configurações'), onClick: () => navigate('/settings') },
      });
    });
    return () => {
      live = false;
    };
  }, [enabled, folderPath, validateFolder, navigate]);
}
