import { useEffect, useState } from 'react';
import { Copy, FolderOpen } from 'lucide-react';
import { Link } from 'react-router-dom';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { AppHeader } from '@/components/ui/AppHeader';
import { chooseLocale, currentOption, LANGUAGE_OPTIONS } from '@/components/ui/LanguageSwitcher';
import { siteBase } from '@/components/ui/SiteButton';
import { APP_VERSION } from '@/config/app.config';
import { useAutoFolder } from '@/hooks/useAutoFolder';
import { useNotificationAdvancedSettings } from '@/hooks/useNotificationAdvancedSettings';
import { useUploaderUploadSettings } from '@/hooks/useUploaderUploadSettings';
import type { SupportedLocale } from '@/i18n';
import { confirm, invoke, open } from '@/lib/shell';
import { NO_FILE_MANAGER_TEXT, openExternalUrl, opensInPageBrowser } from '@/lib/opener';
import { dataCleanupService } from '@/services/data-cleanup.service';
import { notificationListenerService } from '@/services/notification-listener.service';
import { normalizeNotificationBatchWindowSecs } from '@/services/notification-settings.service';
import { useAuthStore } from '@/store/authStore';
import { useDevModeStore } from '@/store/devModeStore';
import {
  DEFAULT_NOTIFICATION_PREFERENCES,
  NOTIFICATION_PREFERENCES_STORAGE_KEY,
  NOTIFICATIONS_ENABLED_STORAGE_KEY,
  type NotificationPreferences,
} from '@/types/settings.types';
import { hasTranslation } from '@/i18n';
import { getErrorMessage } from '@/utils/errorMessage';

interface SystemInfo {
  os: string;
  os_version: string;
  arch: string;
  hostname: string;
}

interface DatabaseInfo {
  path: string;
  directory: string;
  exists: boolean;
  dir_exists: boolean;
  size_bytes: number;
  size_mb: number;
}

const readDatabaseInfo = async (userId: string): Promise<DatabaseInfo> => {
  const v = await invoke<Partial<DatabaseInfo>>('get_database_path', { userId });
  return {
    path: v?.path ?? '',
    directory: v?.directory ?? '',
    exists: !!v?.exists,
    dir_exists: !!v?.dir_exists,
    size_bytes: v?.size_bytes ?? 0,
    size_mb: v?.size_mb ?? 0,
  };
};

const NOTIFICATION_CHOICES: { key: keyof NotificationPreferences; label: string }[] = [
  { key: 'discovered', label: /* i18n */ 'Arquivos Descobertos' },
  { key: 'enqueued', label: /* i18n */ 'Adicionados à Fila' },
  { key: 'uploading', label: /* i18n */ 'Upload em Progresso' },
  { key: 'completed', label: /* i18n */ 'Uploads Concluídos ✓' },
  { key: 'error', label: /* i18n */ 'Erros ✗' },
  { key: 'duplicate', label: /* i18n */ 'Arquivos Duplicados' },
  { key: 'invalid', label: /* i18n */ 'Arquivos Inválidos' },
];
const EXTRA_CHOICES: { key: keyof NotificationPreferences; label: string }[] = [
  { key: 'sound', label: /* i18n */ 'Som (em breve)' },
  { key: 'system', label: /* i18n */ 'Notificações Nativas do Sistema (em background)' },
];

const SUPPORT_TEXT = 'Olá+estou+usando+uploader+e+preciso+de+ajuda';
const DB_BROWSER_URL = 'https://sqlitebrowser.org/';

/** The stored choices, each missing member at its default. */
export function readNotificationChoices(): { enabled: boolean; prefs: NotificationPreferences } {
  let enabled = true;
  let prefs = { ...DEFAULT_NOTIFICATION_PREFERENCES };
  try {
    const rawEnabled = localStorage.getItem(NOTIFICATIONS_ENABLED_STORAGE_KEY);
    if (rawEnabled !== null) enabled = JSON.parse(rawEnabled) === true;
    const raw = localStorage.getItem(NOTIFICATION_PREFERENCES_STORAGE_KEY);
    if (raw !== null) {
      const stored = JSON.parse(raw) as Partial<NotificationPreferences>;
      for (const key of Object.keys(prefs) as (keyof NotificationPreferences)[]) {
        if (typeof stored?.[key] === 'boolean') prefs[key] = stored[key] as boolean;
      }
    }
  } catch (err) {
    console.error('Erro ao carregar preferências de notificação:', err);
    prefs = { ...DEFAULT_NOTIFICATION_PREFERENCES };
  }
  return { enabled, prefs };
}

function writeNotificationChoices(enabled: boolean, prefs: NotificationPreferences) {
  localStorage.setItem(NOTIFICATIONS_ENABLED_STORAGE_KEY, JSON.stringify(enabled));
  localStorage.setItem(NOTIFICATION_PREFERENCES_STORAGE_KEY, JSON.stringify(prefs));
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
  const autoFolder = useAutoFolder();
  const [autoFields, setAutoFields] = useState(autoFolder.settings);
  const [choices] = useState(readNotificationChoices);
  const [notificationsOn, setNotificationsOn] = useState(choices.enabled);
  const [prefs, setPrefs] = useState<NotificationPreferences>(choices.prefs);
  const [choicesOpen, setChoicesOpen] = useState(false);
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [infoLoading, setInfoLoading] = useState(true);
  const [dbInfo, setDbInfo] = useState<DatabaseInfo | null>(null);

  useEffect(() => setUploadFields(upload.settings), [upload.settings]);
  useEffect(() => setAutoFields(autoFolder.settings), [autoFolder.settings]);
  useEffect(() => setBatchWindow(String(advanced.settings.batchWindowSecs)), [advanced.settings.batchWindowSecs]);

  const userId = user?.id;
  const userName = user?.nome;
  const userEmail = user?.email;
  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const sys = await invoke<SystemInfo>('get_system_info');
        if (!live) return;
        setInfo(sys);
        if (userId === undefined || userId === null) return;
        let db: DatabaseInfo;
        try {
          db = await readDatabaseInfo(String(userId));
        } catch (err) {
          console.error('Erro ao obter caminho do banco de dados:', err);
          return;
        }
        if (!db.exists) {
          try {
            await invoke('init_user_database', { userId: String(userId), userName, userEmail });
            db = await readDatabaseInfo(String(userId));
          } catch (err) {
            console.error('Erro ao criar banco de dados:', err);
          }
        }
        if (live) setDbInfo(db);
      } catch (err) {
        console.error('Erro ao carregar informações do sistema:', err);
      } finally {
        if (live) setInfoLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [userId, userName, userEmail]);

  const changeLanguage = async (value: string) => {
    if (!LANGUAGE_OPTIONS.some((o) => o.value === value)) return;
    try {
      await chooseLocale(value as SupportedLocale);
      toast.success(t('Idioma atualizado'));
    } catch {
      toast.error(t('Erro ao atualizar idioma'));
    }
  };

  const chooseFolder = async () => {
    try {
      const picked = await open({ directory: true, multiple: false, title: t('Selecionar pasta padrão para monitoramento') });
      const folder = Array.isArray(picked) ? picked[0] : picked;
      if (!folder) return;
      setAutoFields((f) => ({ ...f, folderPath: folder }));
      await autoFolder.validateFolder(folder, true);
    } catch {
      toast.error(t('Erro ao selecionar pasta'));
    }
  };

  const switchNotifications = (on: boolean) => {
    setNotificationsOn(on);
    localStorage.setItem(NOTIFICATIONS_ENABLED_STORAGE_KEY, JSON.stringify(on));
  };

  const save = async () => {
    try {
      writeNotificationChoices(notificationsOn, prefs);
      if (!(await autoFolder.saveSettings(autoFields))) return;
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

  const restoreDefaults = async () => {
    const yes = await confirm(t('Deseja restaurar todas as configurações para os valores padrão?'), {
      title: t('Restaurar Configurações'),
      kind: 'info',
      okLabel: t('Restaurar'),
      cancelLabel: t('Cancelar'),
    });
    if (!yes) return;
    try {
      setNotificationsOn(true);
      setPrefs({ ...DEFAULT_NOTIFICATION_PREFERENCES });
      writeNotificationChoices(true, DEFAULT_NOTIFICATION_PREFERENCES);
      // Each part shows its own failure; the others are still restored.
      const autoDefaults = { enabled: false, folderPath: '', includeSubdirs: true };
      if (await autoFolder.saveSettings(autoDefaults)) setAutoFields(autoDefaults);
      await upload.resetToDefaults();
      setUploadFields(upload.defaults);
      if (devMode) {
        if (!(await advanced.resetToDefaults())) return;
        setBatchWindow(String(advanced.defaults.BATCH_WINDOW_SECS));
        notificationListenerService.setFetchDebounceSecs(advanced.defaults.BATCH_WINDOW_SECS);
      }
      toast.success(t('Configurações restauradas para o padrão'), { duration: 5000 });
    } catch {
      toast.error(t('Erro ao resetar configurações'));
    }
  };

  const clearAllData = async () => {
    const lines = [
      /* i18n */ 'Esta ação irá DELETAR PERMANENTEMENTE:',
      '',
      /* i18n */ '• Banco de dados inteiro (orvane.db)',
      /* i18n */ '• Todas as filas de upload',
      /* i18n */ '• Todas as pastas monitoradas',
      /* i18n */ '• Todos os logs de upload',
      /* i18n */ '• Todas as preferências',
      /* i18n */ '• Todo o cache local',
      /* i18n */ '• Suas credenciais de login',
      '',
      /* i18n */ 'O aplicativo será encerrado automaticamente.',
      '',
      /* i18n */ 'Esta ação é IRREVERSÍVEL!',
    ];
    const yes = await confirm(lines.map((l) => (l ? t(l) : l)).join('\n'), {
      title: t('Limpar Todos os Dados'),
      kind: 'warning',
      okLabel: t('Sim, Limpar Tudo'),
      cancelLabel: t('Cancelar'),
    });
    if (!yes) return;
    toast.success(t('Limpando dados... O aplicativo será encerrado.'), { duration: 1500 });
    setTimeout(() => {
      dataCleanupService.clearAllDataAndExit().catch((err: unknown) => {
        const detail = getErrorMessage(err, t('Erro desconhecido'));
        toast.error(t('Erro ao limpar dados: {{detail}}', { detail }));
      });
    }, 1000);
  };

  const copyDbPath = async () => {
    if (!dbInfo) return;
    await navigator.clipboard?.writeText(dbInfo.path).catch(() => undefined);
    toast.success(t('Caminho copiado!'));
  };

  const openDbFolder = async () => {
    if (!dbInfo) return;
    // Headless no file manager opens here (nor in the browser): the path can be copied instead.
    if (opensInPageBrowser()) {
      toast.error(t(NO_FILE_MANAGER_TEXT));
      return;
    }
    try {
      await invoke('open_url', { url: dbInfo.directory });
      toast.success(t('Abrindo pasta...'));
    } catch {
      toast.error(t('Erro ao abrir pasta'));
    }
  };

  const validation = autoFolder.validationState.validationResult;
  const validationText = validation?.valid
    ? t('Pasta válida e acessível')
    : validation?.error
      ? hasTranslation(validation.error)
        ? t(validation.error)
        : validation.error
      : '';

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

        <section className="rounded-lg bg-white p-4 shadow-sm" data-testid="auto-folder-settings">
          <h2 className="font-semibold">{t('Pasta Pré-Selecionada Automática')}</h2>
          <label className="mt-2 flex items-start gap-2 text-sm">
            <input
              type="checkbox"
              disabled={autoFolder.isLoading}
              checked={autoFields.enabled}
              onChange={(e) => setAutoFields((f) => ({ ...f, enabled: e.target.checked }))}
              data-testid="auto-folder-enabled"
            />
            <span>
              <span className="block font-medium">{t('Habilitar configuração automática de pasta')}</span>
              <span className="block text-gray-500">{t('Ao clicar "Configurar", aplicar automaticamente esta pasta')}</span>
            </span>
          </label>
          {autoFields.enabled && (
            <div className="mt-3 space-y-2 text-sm">
              <div className="font-medium">{t('Pasta Padrão')}</div>
              <div className="flex gap-2">
                <input
                  type="text"
                  readOnly
                  className="flex-1 rounded border bg-gray-50 px-2 py-1"
                  value={autoFields.folderPath}
                  placeholder={t('Nenhuma pasta selecionada')}
                  data-testid="auto-folder-path"
                />
                <button type="button" className="rounded border px-3 py-1" onClick={() => void chooseFolder()}>
                  {t('Selecionar')}
                </button>
              </div>
              {autoFields.folderPath && validation && (
                <p className={validation.valid ? 'text-green-600' : 'text-red-600'} data-testid="auto-folder-validation">
                  {validationText}
                </p>
              )}
              <label className="flex items-start gap-2">
                <input type="checkbox" checked={autoFields.includeSubdirs} onChange={(e) => setAutoFields((f) => ({ ...f, includeSubdirs: e.target.checked }))} />
                <span>
                  <span className="block">{t('Incluir subpastas recursivamente')}</span>
                  <span className="block text-gray-500">{t('Quando aplicado, monitora todas as subpastas dentro da pasta selecionada')}</span>
                </span>
              </label>
              <div className="rounded bg-blue-50 p-2 text-xs text-blue-800">
                <div className="font-medium">{t('Como funciona:')}</div>
                <div>{t('Pasta raiz para todos os álbuns/eventos')}</div>
                <div>{t('Aplica sem abrir seletor ao clicar "Configurar"')}</div>
              </div>
            </div>
          )}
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
            <span>
              <span className="block">{t('Substituir fotos com mesmo nome no envio')}</span>
              <span className="block text-gray-500">
                {t(
                  'Quando ativado, fotos/vídeos com o mesmo nome no mesmo álbum/evento podem ser substituídos. Se existir o mesmo nome em pastas diferentes, a API não diferencia subpastas e o último enviado pode prevalecer apagando os anteriores mesmo que estejam em outras pastas.',
                )}
              </span>
            </span>
          </label>
          <label className="mt-2 flex items-start gap-2 text-sm">
            <input
              type="checkbox"
              disabled={upload.isLoading}
              checked={uploadFields.verifyLocalDuplicatesByChecksum}
              onChange={(e) => setUploadFields((s) => ({ ...s, verifyLocalDuplicatesByChecksum: e.target.checked }))}
            />
            <span>
              <span className="block">{t('Verificar fotos duplicadas (checksum local)')}</span>
              <span className="block text-gray-500">
                {t(
                  'Quando ativado, arquivos duplicados na sua máquina (mesmo conteúdo, nomes diferentes) serão detectados durante o monitoramento e os próximos serão ignorados. Pode aumentar uso de disco/CPU em grandes volumes.',
                )}
              </span>
            </span>
          </label>
          <div className="mt-4 flex items-center justify-between gap-2 text-sm">
            <label className="flex items-start gap-2">
              <input type="checkbox" role="switch" checked={notificationsOn} onChange={(e) => switchNotifications(e.target.checked)} data-testid="notifications-switch" />
              <span>
                <span className="block font-medium">{t('Notificações')}</span>
                <span className="block text-gray-500">{t('Receber notificações sobre o progresso de uploads e erros')}</span>
              </span>
            </label>
            <button type="button" className="rounded border px-3 py-1" onClick={() => setChoicesOpen((o) => !o)}>
              {choicesOpen ? t('Ocultar') : t('Configurar')}
            </button>
          </div>
          {choicesOpen && notificationsOn && (
            <div className="mt-3 space-y-1 rounded border p-3 text-sm" data-testid="notification-choices">
              <div className="font-medium">{t('Tipos de Notificação')}</div>
              {NOTIFICATION_CHOICES.map((c) => (
                <label key={c.key} className="flex items-center gap-2">
                  <input type="checkbox" checked={prefs[c.key]} onChange={(e) => setPrefs((p) => ({ ...p, [c.key]: e.target.checked }))} />
                  {t(c.label)}
                </label>
              ))}
              <div className="mt-2 font-medium">{t('Preferências Adicionais')}</div>
              {EXTRA_CHOICES.map((c) => (
                <label key={c.key} className="flex items-center gap-2">
                  <input type="checkbox" checked={prefs[c.key]} onChange={(e) => setPrefs((p) => ({ ...p, [c.key]: e.target.checked }))} />
                  {t(c.label)}
                </label>
              ))}
            </div>
          )}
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

        <div className="flex flex-wrap justify-end gap-2">
          <button type="button" className="rounded border px-4 py-2 text-sm" onClick={() => void restoreDefaults()}>
            {t('Restaurar Padrão')}
          </button>
          <button type="button" className="rounded bg-red-600 px-4 py-2 text-sm text-white" onClick={() => void clearAllData()}>
            {t('Limpar Todos os Dados')}
          </button>
          <button type="button" className="rounded bg-accent px-4 py-2 text-sm text-white" onClick={() => void save()}>
            {t('Salvar Configurações')}
          </button>
        </div>

        <section className="rounded-lg bg-white p-4 text-sm shadow-sm">
          <h2 className="font-semibold">{t('Ajuda e Suporte')}</h2>
          <p className="text-gray-500">{t('Precisa de ajuda? Entre em contato conosco.')}</p>
          <button
            type="button"
            className="mt-2 rounded border px-3 py-1"
            onClick={() => void openExternalUrl(`${siteBase()}/links/ajuda-email?text=${SUPPORT_TEXT}`).catch((err) => console.error('Erro ao abrir suporte:', err))}
          >
            {t('Preciso de suporte')}
          </button>
        </section>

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

        {devMode && dbInfo && (
          <section className="rounded-lg bg-white p-4 text-sm shadow-sm" data-testid="database-info">
            <h2 className="font-semibold">
              {t('Banco de Dados SQLite')} <span className="rounded bg-red-100 px-1 text-xs text-red-700">{t('Modo Dev')}</span>
            </h2>
            {dbInfo.exists ? (
              <div className="mt-2 rounded bg-green-50 p-2 text-green-800">
                {t('Banco Criado')} · {dbInfo.size_mb.toFixed(2)} MB
              </div>
            ) : (
              <div className="mt-2 rounded bg-yellow-50 p-2 text-yellow-800">{t('Banco Nao Criado')}</div>
            )}
            <div className="mt-2 flex items-center gap-2">
              <span className="font-medium">{t('Caminho:')}</span>
              <button type="button" className="inline-flex items-center gap-1 rounded border px-2 py-0.5 text-xs" onClick={() => void copyDbPath()}>
                <Copy className="h-3 w-3" />
                {t('Copiar')}
              </button>
            </div>
            <code className="block break-all text-xs">{dbInfo.path}</code>
            <div className="mt-2 flex items-center gap-2">
              <span className="font-medium">{t('Diretorio:')}</span>
              <code className="break-all text-xs">{dbInfo.directory}</code>
              <button type="button" className="inline-flex items-center gap-1 rounded border px-2 py-0.5 text-xs" onClick={() => void openDbFolder()}>
                <FolderOpen className="h-3 w-3" />
                {t('Abrir Pasta')}
              </button>
            </div>
            {dbInfo.exists ? (
              <p className="mt-2 text-gray-500">
                {t('Voce pode abrir o arquivo com')}{' '}
                <a
                  href={DB_BROWSER_URL}
                  target="_blank"
                  rel="noreferrer"
                  className="text-accent underline"
                  onClick={(e) => {
                    // The window opens no other origin itself; the system browser does.
                    e.preventDefault();
                    void openExternalUrl(DB_BROWSER_URL).catch((err) => console.error('Erro ao abrir link:', err));
                  }}
                >
                  DB Browser for SQLite
                </a>{' '}
                {t('para inspecionar os dados.')}
              </p>
            ) : (
              <p className="mt-2 text-gray-500">{t('O banco sera criado automaticamente ao executar o app pela primeira vez.')}</p>
            )}
          </section>
        )}
      </main>
    </div>
  );
}
