import { useCallback, useEffect, useState } from 'react';
import { toast } from 'sonner';
import i18n from '@/i18n';
import { invoke } from '@/lib/shell';
import {
  DEFAULT_UPLOADER_UPLOAD_SETTINGS,
  UPLOADER_UPLOAD_PREFERENCE_KEYS as KEYS,
  type UploaderUploadSettings,
} from '@/types/settings.types';
import { tError } from '@/utils/errorMessage';

async function readFlag(key: string): Promise<boolean> {
  const value = await invoke<string | null>('get_preference', { key });
  return value === 'true';
}

export function useUploaderUploadSettings() {
  const [settings, setSettings] = useState<UploaderUploadSettings>(DEFAULT_UPLOADER_UPLOAD_SETTINGS);
  const [isLoading, setIsLoading] = useState(true);

  const loadSettings = useCallback(async () => {
    try {
      const replaceSameNameOnUpload = await readFlag(KEYS.replaceSameNameOnUpload);
      const verifyLocalDuplicatesByChecksum = await readFlag(KEYS.verifyLocalDuplicatesByChecksum);
      setSettings({ replaceSameNameOnUpload, verifyLocalDuplicatesByChecksum });
    } catch (err) {
      console.error('Erro ao carregar configurações de upload:', err);
      setSettings(DEFAULT_UPLOADER_UPLOAD_SETTINGS);
    } finally {
      setIsLoading(false);
    }
  }, []);

  const saveSettings = useCallback(async (next: UploaderUploadSettings) => {
    try {
      await invoke('set_preference', { key: KEYS.replaceSameNameOnUpload, value: String(next.replaceSameNameOnUpload) });
      await invoke('set_preference', {
        key: KEYS.verifyLocalDuplicatesByChecksum,
        value: String(next.verifyLocalDuplicatesByChecksum),
      });
      setSettings(next);
      return true;
    } catch (err) {
      console.error('Erro ao salvar configurações de upload:', err);
      toast.error(tError(err, i18n.t('Erro ao salvar configurações de upload')));
      return false;
    }
  }, []);

  const resetToDefaults = useCallback(() => saveSettings(DEFAULT_UPLOADER_UPLOAD_SETTINGS), [saveSettings]);

  useEffect(() => {
    void loadSettings();
  }, [loadSettings]);

  return { settings, isLoading, loadSettings, saveSettings, resetToDefaults, defaults: DEFAULT_UPLOADER_UPLOAD_SETTINGS };
}
