import { useEffect, useState } from 'react';
import { Link } from 'react-router-dom';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { AppHeader } from '@/components/ui/AppHeader';
import { chooseLocale, currentOption, LANGUAGE_OPTIONS } from '@/components/ui/LanguageSwitcher';
import { APP_VERSION } from '@/config/app.config';
import { useNotificationAdvancedSettings } from '@/hooks/useNotificationAdvancedSettings';
import { useUploaderUploadSettings } from '@/hooks/useUploaderUploadSettings';
import type { SupportedLocale } from '@/i18n';
import { invoke } from '@/lib/shell';
import { notificationListenerService } from '@/services/notification-listener.service';
import { normalizeNotificationBatchWindowSecs } from '@/services/notification-settings.service';
import { useAuthStore } from '@/store/authStore';
import { useDevModeStore } from '@/store/devModeStore';

interface SystemInfo {
  os: string;
  os_version: string;
  arch: string;
  hostname: string;
}

const PLATFORM_NAMES: Record<string, string> = { macos: 'macOS', windows: 'Windows', linux: 'Linux' };
export const platformName = (os: string) => PLATFORM_NAMES[os] ?? os;

export default function Settings() {
  const { t, i18n } = useTranslation();
  const devMode = useDevModeStore((s) => s.isActive);
  const deactivate = useDevModeStore((s) => s.deactivate);
  const user = useAuthStore((s) => s.user);
  const upload = useUploaderUploadSettings();
  const [uploadFields, setUploadFields] = useState(upload.settings);
  const advanced = useNotificationAdvancedSettings();
  const [batchWindow, setBatchWindow] = useState<string>(String(advanced.settings.batchWindowSecs));
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [infoLoading, setInfoLoading] = useState(true);

  useEffect(() => setUploadFields(upload.settings), [upload.settings]);
  useEffect(() => setBatchWindow(String(advanced.settings.batchWindowSecs)), [advanced.settings.batchWindowSecs]);

  useEffect(() => {
    let live = true;
    invoke<SystemInfo>('get_system_info')
      .then((v) => live && setInfo(v))
      .catch((err) => console.error('Erro ao carregar informações do sistema:', err))
      .finally(() => live && setInfoLoading(false));
    return () => {
      live = false;
    };
  }, []);

  const changeLanguage = async (value: string) => {
    if (!LANGUAGE_OPTIONS.some((o) => o.value === value)) return;
    try {
      await chooseLocale(value as SupportedLocale);
      toast.success(t('Idioma atualizado'));
    } catch {
      toast.error(t('Erro ao atualizar idioma'));
    }
  };

  const save = async () => {
    try {
      if (!(await upload.saveSettings(uploadFields))) return;
      if (devMode) {
        const seconds = normalizeNotificationBatchWindowSecs(batchWindow);
        if (!(await advanced.saveSettings({ batchWindowSecs: seconds }))) return;
        notificationListenerService.setFetchDebounceSecs(seconds);
      }
      toast.success(t('Configurações salvas com sucesso!'));
    } catch {
      toast.error(t('Erro ao salvar configurações'));
    }
  };

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-3xl space-y-6 p-6">
        {devMode && (
          <div className="flex items-center justify-between rounded-lg bg-red-600 p-3 text-white">
            <div>
              <div className="font-semibold">{t('🔧 Modo Desenvolvedor Ativo')}</div>
              <div className="text-sm">{t('Recursos avançados de debug e monitoramento habilitados')}</div>
            </div>
            <button type="button" className="rounded bg-white px-3 py-1 text-sm text-red-700" onClick={deactivate}>
              {t('Desativar')}
            </button>
          </div>
        )}
        <div>
          <h1 className="text-2xl font-bold">{t('Configurações')}</h1>
          <p className="text-sm text-gray-500">{t('Ajuste as preferências do aplicativo')}</p>
        </div>

        <section className="rounded-lg bg-white p-4 shadow-sm">
          <h2 className="font-semibold">{t('Idioma')}</h2>
          <p className="text-sm text-gray-500">{t('Idioma usado em toda a interface, mensagens do tray e notificações do sistema.')}</p>
          <label className="mt-2 block text-sm">
            {t('Idioma do aplicativo')}
            <select className="ml-2 rounded border px-2 py-1" value={currentOption(i18n.language).value} onChange={(e) => void changeLanguage(e.target.value)}>
              {LANGUAGE_OPTIONS.map((o) => (
                <option key={o.value} value={o.value}>
                  {o.label}
                </option>
              ))}
            </select>
          </label>
        </section>

        <section className="rounded-lg bg-white p-4 shadow-sm">
          <h2 className="font-semibold">{t('Upload de Arquivos')}</h2>
          <h3 className="mt-2 text-sm font-medium">{t('Comportamento')}</h3>
          <label className="mt-2 flex items-start gap-2 text-sm">
            <input
              type="checkbox"
              disabled={upload.isLoading}
              checked={uploadFields.replaceSameNameOnUpload}
              onChange={(e) => setUploadFields((s) => ({ ...s, replaceSameNameOnUpload: e.target.checked }))}
            />
            <span>{t('Substituir fotos com mesmo nome no envio')}</span>
          </label>
          <label className="mt-2 flex items-start gap-2 text-sm">
            <input
              type="checkbox"
              disabled={upload.isLoading}
              checked={uploadFields.verifyLocalDuplicatesByChecksum}
              onChange={(e) => setUploadFields((s) => ({ ...s, verifyLocalDuplicatesByChecksum: e.target.checked }))}
            />
            <span>{t('Verificar fotos duplicadas (checksum local)')}</span>
          </label>
        </section>

        {devMode && (
          <section className="rounded-lg bg-white p-4 shadow-sm" data-testid="advanced-settings">
            <h2 className="font-semibold">
              {t('Avançada')} <span className="rounded bg-red-100 px-1 text-xs text-red-700">{t('Modo Dev')}</span>
            </h2>
            <h3 className="mt-2 text-sm font-medium">{t('Notificações')}</h3>
            <label className="mt-2 block text-sm">
              <span className="font-medium">{t('Janela de agrupamento')}</span>
              <span className="block text-gray-500">{t('Tempo para consolidar eventos antes de criar uma notificação.')}</span>
              <span className="mt-1 flex items-center gap-1">
                <input
                  type="number"
                  min={advanced.defaults.MIN_BATCH_WINDOW_SECS}
                  max={advanced.defaults.MAX_BATCH_WINDOW_SECS}
                  step={1}
                  className="w-24 rounded border px-2 py-1"
                  disabled={advanced.isLoading}
                  value={batchWindow}
                  onChange={(e) => setBatchWindow(e.target.value)}
                  data-testid="batch-window-input"
                />
                s
              </span>
            </label>
            <p className="text-xs text-gray-500">
              {t('Aceita valores entre {{min}}s e {{max}}s. Padrão: {{def}}s.', {
                min: advanced.defaults.MIN_BATCH_WINDOW_SECS,
                max: advanced.defaults.MAX_BATCH_WINDOW_SECS,
                def: advanced.defaults.BATCH_WINDOW_SECS,
              })}
            </p>
          </section>
        )}

        <div className="flex justify-end">
          <button type="button" className="rounded bg-accent px-4 py-2 text-sm text-white" onClick={() => void save()}>
            {t('Salvar Configurações')}
          </button>
        </div>

        <section className="rounded-lg bg-white p-4 text-sm shadow-sm" data-testid="system-info">
          <h2 className="font-semibold">{t('Informações do Sistema')}</h2>
          {infoLoading ? (
            <p>{t('Carregando informações...')}</p>
          ) : (
            <dl className="mt-2 grid grid-cols-2 gap-1">
              <dt>{t('Versão:')}</dt>
              <dd>{APP_VERSION}</dd>
              <dt>{t('Plataforma:')}</dt>
              <dd>{info ? platformName(info.os) : 'N/A'}</dd>
              <dt>{t('Arquitetura:')}</dt>
              <dd>{info?.arch || 'N/A'}</dd>
              <dt>{t('Usuário:')}</dt>
              <dd>{user?.email || '-'}</dd>
            </dl>
          )}
        </section>

        {devMode && (
          <section className="rounded-lg bg-white p-4 shadow-sm">
            <h2 className="font-semibold">
              {t('Ferramentas de Debug')} <span className="rounded bg-red-100 px-1 text-xs text-red-700">{t('Modo Dev')}</span>
            </h2>
            <Link to="/system-logs" className="mt-2 block rounded border p-3 hover:bg-gray-50">
              <div className="font-medium">{t('Logs do Sistema')}</div>
              <div className="text-sm text-gray-500">{t('Visualizar logs internos para debugging e diagnostico')}</div>
            </Link>
          </section>
        )}
      </main>
    </div>
  );
}
