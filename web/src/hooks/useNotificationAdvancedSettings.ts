import { useCallback, useEffect, useState } from 'react';
import { toast } from 'sonner';
import i18n from '@/i18n';
import {
  loadNotificationAdvancedSettings,
  NOTIFICATION_ADVANCED_DEFAULTS,
  saveNotificationAdvancedSettings,
  type NotificationAdvancedSettings,
} from '@/services/notification-settings.service';
import { tError } from '@/utils/errorMessage';

const DEFAULTS: NotificationAdvancedSettings = { batchWindowSecs: NOTIFICATION_ADVANCED_DEFAULTS.BATCH_WINDOW_SECS };

export function useNotificationAdvancedSettings() {
  const [settings, setSettings] = useState<NotificationAdvancedSettings>(DEFAULTS);
  const [isLoading, setIsLoading] = useState(true);

  const loadSettings = useCallback(async () => {
    setIsLoading(true);
    try {
      const loaded = await loadNotificationAdvancedSettings();
      setSettings(loaded);
      return loaded;
    } catch (err) {
      console.error('Erro ao carregar configurações avançadas de notificação:', err);
      setSettings(DEFAULTS);
      return DEFAULTS;
    } finally {
      setIsLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadSettings();
  }, [loadSettings]);

  const saveSettings = useCallback(async (next: NotificationAdvancedSettings): Promise<boolean> => {
    try {
      setSettings(await saveNotificationAdvancedSettings(next));
      return true;
    } catch (err) {
      toast.error(tError(err, i18n.t('Erro ao salvar configurações avançadas de notificação')));
      return false;
    }
  }, []);

  const resetToDefaults = useCallback(() => saveSettings(DEFAULTS), [saveSettings]);

  return { settings, isLoading, loadSettings, saveSettings, resetToDefaults, defaults: NOTIFICATION_ADVANCED_DEFAULTS };
}
