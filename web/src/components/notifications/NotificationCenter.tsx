import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useWindowVirtualizer } from '@tanstack/react-virtual';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { format, formatDistanceToNow } from 'date-fns';
import {
  AlertCircle,
  AlertTriangle,
  Bell,
  BellOff,
  Check,
  CheckCheck,
  ChevronDown,
  ChevronRight,
  Clipboard,
  Copy,
  FileCheck,
  FolderOpen,
  Folder,
  Info,
  Loader2,
  Search,
  Upload,
  X,
} from 'lucide-react';
import { AppHeader } from '@/components/ui/AppHeader';
import { Badge } from '@/components/ui/badge';
import i18n from '@/i18n';
import { rebuildNotificationMessage, rebuildNotificationTitle } from '@/i18n/backendNotificationRebuilder';
import { getDateLibraryLocale } from '@/i18n/dateLocales';
import { cn } from '@/lib/utils';
import { confirm, invoke } from '@/lib/shell';
import { useNotificationStore } from '@/store/notificationStore';
import { NotificationType, type BackendNotification, type Notification } from '@/types/notification.types';
import { parseSqliteDate } from '@/utils/date.utils';
import { tError } from '@/utils/errorMessage';
import { NotificationDetailsPopup } from './NotificationDetailsPopup';

const SEARCH_DELAY_MS = 300;
const SEARCH_LIMIT = 100;
const NO_TARGET_GROUP = 'sem-target';

// Filter badges, in the order shown; "uploading" has none.
const KIND_FILTERS: [NotificationType, string][] = [
  [NotificationType.Error, /* i18n */ 'Erros'],
  [NotificationType.Completed, /* i18n */ 'Concluídos'],
  [NotificationType.Discovered, /* i18n */ 'Descobertos'],
  [NotificationType.Enqueued, /* i18n */ 'Na Fila'],
  [NotificationType.Invalid, /* i18n */ 'Inválidos'],
  [NotificationType.Duplicate, /* i18n */ 'Duplicados'],
];

const KIND_LABELS: Record<string, string> = {
  discovered: /* i18n */ 'Descoberto',
  enqueued: /* i18n */ 'Na Fila',
  uploading: /* i18n */ 'Enviando',
  completed: /* i18n */ 'Concluído',
  error: /* i18n */ 'Erro',
  duplicate: /* i18n */ 'Duplicado',
  invalid: /* i18n */ 'Inválido',
};

function kindVariant(type: string): 'destructive' | 'secondary' | 'default' {
  if (type === 'error' || type === 'invalid') return 'destructive';
  if (type === 'enqueued' || type === 'completed' || type === 'duplicate') return 'secondary';
  return 'default';
}

function KindIcon({ type }: { type: string }) {
  const cls = 'h-5 w-5 shrink-0';
  switch (type) {
    case 'discovered':
      return <Info className={cn(cls, 'text-blue-500')} />;
    case 'enqueued':
      return <FileCheck className={cn(cls, 'text-purple-500')} />;
    case 'uploading':
      return <Upload className={cn(cls, 'text-blue-500')} />;
    case 'completed':
      return <CheckCheck className={cn(cls, 'text-green-600')} />;
    case 'error':
      return <AlertCircle className={cn(cls, 'text-red-600')} />;
    case 'duplicate':
      return <Copy className={cn(cls, 'text-gray-500')} />;
    case 'invalid':
      return <AlertTriangle className={cn(cls, 'text-yellow-500')} />;
    default:
      return <Bell className={cn(cls, 'text-gray-500')} />;
  }
}

export function localizedTitle(n: Notification): string {
  return rebuildNotificationTitle(n.type, n.data.count ?? 1, n.data.target_name ?? '');
}

export function localizedMessage(n: Notification): string {
  if (n.type === 'error' && n.data.error_details) return i18n.t(n.data.error_details, { defaultValue: n.data.error_details });
  return rebuildNotificationMessage(n.data.preview, n.data.count ?? 0);
}

function localDayBound(day: string, end: boolean): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])];
  return end ? new Date(y, mo, d, 23, 59, 59, 999) : new Date(y, mo, d, 0, 0, 0, 0);
}

export interface NotificationFilters {
  showOnlyUnread: boolean;
  typeFilters: Set<string>;
  dateFrom: string;
  dateTo: string;
  searchQuery: string;
  clientSearch: boolean;
}

/** The rows the page shows; the client-side search compares against the texts the user sees. */
export function filterNotifications(list: Notification[], f: NotificationFilters): Notification[] {
  const from = f.dateFrom ? localDayBound(f.dateFrom, false) : null;
  const to = f.dateTo ? localDayBound(f.dateTo, true) : null;
  const query = f.clientSearch ? f.searchQuery.trim().toLowerCase() : '';
  return list.filter((n) => {
    if (f.showOnlyUnread && n.read_at) return false;
    if (f.typeFilters.size > 0 && !f.typeFilters.has(n.type)) return false;
    if (from || to) {
      const at = parseSqliteDate(n.created_at);
      if (at) {
        if (from && at < from) return false;
        if (to && at > to) return false;
      }
    }
    if (query) {
      const texts = [localizedTitle(n), localizedMessage(n), n.data.target_name ?? '', n.data.error_details ?? '', ...(n.data.files ?? []).map((x) => x.name ?? '')];
      if (!texts.some((text) => text.toLowerCase().includes(query))) return false;
    }
    return true;
  });
}

export interface NotificationGroup {
  key: string;
  name: string;
  items: Notification[];
}

export function groupNotifications(list: Notification[], noTargetName: string): NotificationGroup[] {
  const groups = new Map<string, NotificationGroup>();
  for (const n of list) {
    const key = n.target_id ?? NO_TARGET_GROUP;
    let g = groups.get(key);
    if (!g) {
      g = { key, name: n.data.target_name || noTargetName, items: [] };
      groups.set(key, g);
    }
    g.items.push(n);
  }
  return [...groups.values()];
}

function parseSearchRow(row: BackendNotification): Notification {
  let data: Notification['data'];
  try {
    data = JSON.parse(row.data) as Notification['data'];
  } catch {
    data = { title: 'Erro', message: '', count: 0, target_name: '' };
  }
  return { id: row.id, type: row.type, data, target_id: row.target_id, read_at: row.read_at, created_at: row.created_at };
}

function useTransientFlag(): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return [
    on,
    () => {
      setOn(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setOn(false), 2000);
    },
  ];
}

function RowActions({ n }: { n: Notification }) {
  const { t } = useTranslation();
  const markAsRead = useNotificationStore((s) => s.markAsRead);
  const [copied, flashCopied] = useTransientFlag();
  const [opened, flashOpened] = useTransientFlag();
  const firstPath = n.data.files?.[0]?.path;

  const copy = async () => {
    await navigator.clipboard?.writeText(n.data.error_details || n.data.message || '').catch(() => undefined);
    flashCopied();
  };
  const open = async () => {
    if (!firstPath) return;
    try {
      await invoke('open_file_location', { path: firstPath });
      flashOpened();
    } catch (err) {
      toast.error(tError(err, t('Erro ao abrir pasta')));
    }
  };

  return (
    <div className="flex items-center gap-1 text-xs text-gray-500">
      {!n.read_at && (
        <button type="button" title={t('Marcar como lida')} aria-label={t('Marcar como lida')} onClick={() => void markAsRead(n.id)}>
          <Check className="h-4 w-4" />
        </button>
      )}
      <button type="button" title={t('Copiar mensagem')} aria-label={t('Copiar mensagem')} onClick={() => void copy()}>
        <Clipboard className="h-4 w-4" />
      </button>
      {copied && <span>{t('Copiado!')}</span>}
      {firstPath && (
        <button type="button" title={t('Abrir no Finder/Explorer')} aria-label={t('Abrir no Finder/Explorer')} onClick={() => void open()}>
          <FolderOpen className="h-4 w-4" />
        </button>
      )}
      {opened && <span>{t('Pasta aberta!')}</span>}
    </div>
  );
}

function relativeTime(createdAt: string, withDate: boolean): string {
  const at = parseSqliteDate(createdAt);
  if (!at) return '-';
  const locale = getDateLibraryLocale(i18n.language);
  const relative = formatDistanceToNow(at, { addSuffix: true, locale });
  return withDate ? `${relative} • ${format(at, 'P p', { locale })}` : relative;
}

function previewLine(n: Notification, max?: number): string | null {
  const preview = n.data.preview ?? [];
  if (preview.length === 0) return null;
  const names = max === undefined ? preview : preview.slice(0, max);
  const count = n.data.count ?? 0;
  const rest = count - names.length;
  return rest > 0 ? `${names.join(', ')} ${i18n.t('e mais {{count}}', { count: rest })}` : names.join(', ');
}

function NotificationRow({ n, compact, onSelect }: { n: Notification; compact?: boolean; onSelect: (n: Notification) => void }) {
  const { t } = useTranslation();
  const preview = previewLine(n, compact ? 2 : undefined);
  return (
    <div
      role="button"
      tabIndex={0}
      data-testid="notification-row"
      className={cn('flex cursor-pointer items-start gap-3 px-3 py-2 text-sm hover:bg-gray-100', n.read_at && 'bg-gray-50 text-gray-500')}
      onClick={() => onSelect(n)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') onSelect(n);
      }}
    >
      <KindIcon type={n.type} />
      {/* Lines break between words; only a run longer than the line (a file name has no blank
          to break at) breaks inside, so it stays in the card. */}
      <div className="min-w-0 flex-1 wrap-anywhere">
        <div className="font-medium">{localizedTitle(n)}</div>
        <div data-testid="notification-message">{localizedMessage(n)}</div>
        {!compact && n.data.target_name && (
          <div className="text-xs">
            {t('Álbum:')} {n.data.target_name}
          </div>
        )}
        {n.data.error_details && <div className="text-xs text-red-600">{n.data.error_details}</div>}
        <div className="text-xs text-gray-400" data-testid="notification-time">
          {relativeTime(n.created_at, !compact)}
        </div>
        {preview && (
          <div className="text-xs text-gray-500">
            {!compact && `${t('Arquivos:')} `}
            {preview}
          </div>
        )}
      </div>
      <div className="flex flex-col items-end gap-1">
        <Badge variant={kindVariant(n.type)}>{KIND_LABELS[n.type] ? t(KIND_LABELS[n.type]) : n.type}</Badge>
        <RowActions n={n} />
      </div>
    </div>
  );
}

// One line of the drawn history: a notification, or in the grouped view a group's header.
type HistoryItem = { kind: 'row'; key: string; n: Notification; compact: boolean; last: boolean } | { kind: 'group'; key: string; group: NotificationGroup; open: boolean; first: boolean };

export function historyItems(shown: Notification[], groups: NotificationGroup[] | null, expanded: Set<string>): HistoryItem[] {
  if (!groups) return shown.map((n, i) => ({ kind: 'row', key: n.id, n, compact: false, last: i === shown.length - 1 }));
  const items: HistoryItem[] = [];
  groups.forEach((group, gi) => {
    const open = expanded.has(group.key);
    items.push({ kind: 'group', key: `group:${group.key}`, group, open, first: gi === 0 });
    if (open) group.items.forEach((n, i) => items.push({ kind: 'row', key: `${group.key}:${n.id}`, n, compact: true, last: i === group.items.length - 1 }));
  });
  return items;
}

function GroupHeader({ group, open, onToggle }: { group: NotificationGroup; open: boolean; onToggle: (key: string) => void }) {
  const { t } = useTranslation();
  const groupUnread = group.items.filter((n) => !n.read_at).length;
  return (
    <button type="button" className="flex w-full items-center gap-2 p-2 text-left text-sm" onClick={() => onToggle(group.key)} data-testid="notification-group">
      {open ? <ChevronDown className="h-4 w-4" /> : <ChevronRight className="h-4 w-4" />}
      <Folder className="h-4 w-4 text-gray-500" />
      <span className="font-medium">{group.name}</span>
      <span className="text-xs text-gray-500">
        {t('{{count}} notificação(ões)', { count: group.items.length })}
        {groupUnread > 0 && ` • ${t('{{count}} não lida(s)', { count: groupUnread })}`}
      </span>
      <Badge className="ml-auto" variant={groupUnread > 0 ? 'default' : 'secondary'}>
        {group.items.length}
      </Badge>
    </button>
  );
}

/**
 * The history drawn through the page's own scroll: only the lines in view (and a few around them)
 * are in the document, so a long history costs what one screen costs. Line heights vary with the
 * preview and details, so each drawn line is measured.
 */
function HistoryList({ items, grouped, onSelect, onToggle }: { items: HistoryItem[]; grouped: boolean; onSelect: (n: Notification) => void; onToggle: (key: string) => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [offset, setOffset] = useState(0);
  // Where the list starts in the page: the filters above it grow and shrink.
  useLayoutEffect(() => {
    let top = 0;
    for (let el: HTMLElement | null = box.current; el; el = el.offsetParent as HTMLElement | null) top += el.offsetTop;
    if (top !== offset) setOffset(top);
  });
  const virtualizer = useWindowVirtualizer({
    count: items.length,
    estimateSize: (i) => (items[i].kind === 'group' ? 48 : items[i].compact ? 84 : 112),
    getItemKey: (i) => items[i].key,
    overscan: 8,
    scrollMargin: offset,
  });
  return (
    <div ref={box} className="mt-3" data-testid={grouped ? 'notification-groups' : 'notification-list'}>
      <div className="relative" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((v) => {
          const item = items[v.index];
          return (
            <div
              key={v.key}
              data-index={v.index}
              ref={virtualizer.measureElement}
              className="absolute left-0 top-0 w-full"
              style={{ transform: `translateY(${v.start - virtualizer.options.scrollMargin}px)` }}
            >
              {item.kind === 'group' ? (
                <div className={cn(!item.first && 'pt-2')}>
                  <div className={cn('border', item.open ? 'rounded-t' : 'rounded')}>
                    <GroupHeader group={item.group} open={item.open} onToggle={onToggle} />
                  </div>
                </div>
              ) : grouped ? (
                <div className={cn('border-x border-b', item.last && 'rounded-b')}>
                  <NotificationRow n={item.n} compact onSelect={onSelect} />
                </div>
              ) : (
                <div className={cn(v.index > 0 && 'border-t')}>
                  <NotificationRow n={item.n} onSelect={onSelect} />
                </div>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}

export default function NotificationCenter() {
  const { t } = useTranslation();
  const language = i18n.language;
  const { notifications, unreadCount, isLoading, showHidden, setShowHidden, markAllAsRead, clearAll } = useNotificationStore();
  const [showOnlyUnread, setShowOnlyUnread] = useState(false);
  const [typeFilters, setTypeFilters] = useState<Set<string>>(new Set());
  const [viewMode, setViewMode] = useState<'list' | 'grouped'>('list');
  const [expandedGroups, setExpandedGroups] = useState<Set<string>>(new Set());
  const [searchQuery, setSearchQuery] = useState('');
  const [searchResults, setSearchResults] = useState<Notification[] | null>(null);
  const [isSearching, setIsSearching] = useState(false);
  const [selected, setSelected] = useState<Notification | null>(null);
  const [dateFrom, setDateFrom] = useState('');
  const [dateTo, setDateTo] = useState('');

  // The full-text index holds the Portuguese texts; other languages search on the client.
  useEffect(() => {
    const portuguese = (language || 'pt').split('-')[0] === 'pt';
    if (!searchQuery.trim() || !portuguese) {
      setSearchResults(null);
      setIsSearching(false);
      return;
    }
    let current = true;
    const timer = setTimeout(() => {
      setIsSearching(true);
      invoke<BackendNotification[]>('search_notifications', { query: searchQuery, limit: SEARCH_LIMIT })
        .then((rows) => {
          if (current) setSearchResults((rows ?? []).map(parseSearchRow));
        })
        .catch((err) => {
          console.error('Erro na busca FTS5:', err);
          if (current) setSearchResults(null);
        })
        .finally(() => {
          if (current) setIsSearching(false);
        });
    }, SEARCH_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [searchQuery, language]);

  const shown = useMemo(
    () =>
      filterNotifications(searchResults ?? notifications, {
        showOnlyUnread,
        typeFilters,
        dateFrom,
        dateTo,
        searchQuery,
        clientSearch: searchResults === null,
      }),
    // The language changes the texts the client-side search compares against.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [searchResults, notifications, showOnlyUnread, typeFilters, dateFrom, dateTo, searchQuery, language],
  );

  const kindCounts = useMemo(() => {
    const counts: Record<string, number> = {};
    for (const n of notifications) counts[n.type] = (counts[n.type] ?? 0) + 1;
    return counts;
  }, [notifications]);

  const groups = useMemo(() => (viewMode === 'grouped' ? groupNotifications(shown, t('Sem álbum/evento')) : null), [viewMode, shown, t]);
  const items = useMemo(() => historyItems(shown, groups, expandedGroups), [shown, groups, expandedGroups]);

  const toggleKind = (kind: string) =>
    setTypeFilters((prev) => {
      const next = new Set(prev);
      if (next.has(kind)) next.delete(kind);
      else next.add(kind);
      return next;
    });

  const toggleGroup = (key: string) =>
    setExpandedGroups((prev) => {
      const next = new Set(prev);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });

  const clear = async () => {
    const ok = await confirm(t('Tem certeza que deseja limpar todas as notificações?'), {
      title: t('Limpar Notificações'),
      kind: 'warning',
      okLabel: t('Sim, Limpar'),
      cancelLabel: t('Cancelar'),
    });
    if (!ok) return;
    try {
      await clearAll();
      toast.success(t('Notificações removidas com sucesso'));
    } catch (err) {
      toast.error(tError(err, t('Erro ao limpar notificações. Tente novamente.')));
    }
  };

  const goTo = (path: string) => {
    window.location.href = path;
  };

  const btn = 'rounded border px-2 py-1 hover:bg-gray-50';

  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-5xl p-6">
        {!isLoading && notifications.length === 0 ? (
          <div className="rounded-lg bg-white p-8 text-center shadow-sm" data-testid="notifications-empty">
            <BellOff className="mx-auto mb-2 h-10 w-10 text-gray-400" />
            <p className="font-medium">{t('Nenhuma notificação')}</p>
            <p className="text-sm text-gray-500">{t('As notificações de upload e monitoramento aparecerão aqui')}</p>
            <div className="mt-4 flex justify-center gap-2 text-sm">
              <button type="button" className={btn} onClick={() => goTo('/albums')}>
                {t('Fazer Upload')}
              </button>
              <button type="button" className={btn} onClick={() => goTo('/monitorings')}>
                {t('Configurar Monitoramento')}
              </button>
            </div>
          </div>
        ) : (
          <section className="rounded-lg bg-white p-4 shadow-sm">
            <div className="flex flex-wrap items-start justify-between gap-2">
              <div>
                <h1 className="text-xl font-semibold">
                  {t('Notificações')}
                  {unreadCount > 0 && <span className="ml-2 rounded-full bg-red-600 px-2 text-xs text-white">{unreadCount}</span>}
                </h1>
                <p className="text-sm" data-testid="notifications-summary">
                  {unreadCount > 0 ? (
                    <span className="text-orange-600">{t('{{count}} não lida(s)', { count: unreadCount })}</span>
                  ) : (
                    <span className="text-green-600">{t('Todas as notificações foram lidas')}</span>
                  )}
                  {' • '}
                  {t('{{shown}} de {{total}} exibidas', { shown: shown.length, total: notifications.length })}
                </p>
              </div>
              <div className="flex flex-wrap gap-2 text-sm">
                {viewMode === 'list' ? (
                  <button type="button" className={btn} title={t('Agrupar por álbum/evento')} onClick={() => setViewMode('grouped')}>
                    {t('Agrupar')}
                  </button>
                ) : (
                  <button type="button" className={btn} title={t('Visualização em lista')} onClick={() => setViewMode('list')}>
                    {t('Lista')}
                  </button>
                )}
                <button
                  type="button"
                  className={btn}
                  title={showHidden ? t('Ocultando tipos desabilitados nas configurações') : t('Mostrando todos os tipos (incluindo desabilitados)')}
                  onClick={() => void setShowHidden(!showHidden)}
                >
                  {showHidden ? t('Todas') : t('Habilitadas')}
                </button>
                <button type="button" className={btn} onClick={() => setShowOnlyUnread((v) => !v)}>
                  {showOnlyUnread ? t('Todas') : t('Apenas Não Lidas')}
                </button>
                {unreadCount > 0 && (
                  <button type="button" className={btn} onClick={() => void markAllAsRead()}>
                    {t('Marcar Todas')}
                  </button>
                )}
                {notifications.length > 0 && (
                  <button type="button" className={cn(btn, 'border-red-200 text-red-600')} onClick={() => void clear()}>
                    {t('Limpar Tudo')}
                  </button>
                )}
              </div>
            </div>

            <div className="relative mt-3">
              <Search className="absolute left-2 top-2.5 h-4 w-4 text-gray-400" />
              <input
                type="text"
                className="w-full rounded border py-2 pl-8 pr-8 text-sm"
                placeholder={t('Buscar por título, mensagem, arquivo ou álbum/evento... (FTS5)')}
                value={searchQuery}
                onChange={(e) => setSearchQuery(e.target.value)}
                data-testid="notification-search"
              />
              {isSearching ? (
                <Loader2 className="absolute right-2 top-2.5 h-4 w-4 animate-spin" data-testid="search-spinner" />
              ) : (
                searchQuery && (
                  <button type="button" className="absolute right-2 top-2.5" title={t('Limpar busca')} aria-label={t('Limpar busca')} onClick={() => setSearchQuery('')}>
                    <X className="h-4 w-4" />
                  </button>
                )
              )}
            </div>
            {searchResults !== null && searchQuery && (
              <p className="mt-1 text-xs text-gray-500">{t('{{count}} resultado(s) encontrado(s) (busca FTS5)', { count: searchResults.length })}</p>
            )}

            <div className="mt-3 flex flex-wrap items-center gap-2 text-sm">
              <span className="font-medium">{t('Tipos:')}</span>
              {typeFilters.size > 0 && (
                <button type="button" className="text-xs text-accent underline" onClick={() => setTypeFilters(new Set())}>
                  {t('Limpar ({{count}})', { count: typeFilters.size })}
                </button>
              )}
              {KIND_FILTERS.map(([kind, label]) => (
                <button
                  key={kind}
                  type="button"
                  aria-pressed={typeFilters.has(kind)}
                  data-testid={`kind-filter-${kind}`}
                  className={cn('rounded-full border px-2 py-0.5 text-xs', typeFilters.has(kind) ? 'border-accent bg-accent text-white' : 'bg-white')}
                  onClick={() => toggleKind(kind)}
                >
                  {t(label)} ({kindCounts[kind] ?? 0})
                </button>
              ))}
            </div>

            <div className="mt-2 flex flex-wrap items-center gap-2 text-sm">
              <span className="font-medium">{t('Período:')}</span>
              <input type="date" className="rounded border px-2 py-1" value={dateFrom} onChange={(e) => setDateFrom(e.target.value)} data-testid="date-from" />
              <span>{t('até')}</span>
              <input type="date" className="rounded border px-2 py-1" value={dateTo} onChange={(e) => setDateTo(e.target.value)} data-testid="date-to" />
              {(dateFrom || dateTo) && (
                <button
                  type="button"
                  className="text-xs text-accent underline"
                  onClick={() => {
                    setDateFrom('');
                    setDateTo('');
                  }}
                >
                  {t('Limpar')}
                </button>
              )}
            </div>

            {isLoading ? (
              <p className="py-6 text-center text-sm text-gray-500">{t('Carregando notificações...')}</p>
            ) : shown.length === 0 ? (
              <p className="py-6 text-center text-sm text-gray-500">{showOnlyUnread ? t('Nenhuma notificação não lida') : t('Nenhuma notificação encontrada')}</p>
            ) : (
              <HistoryList items={items} grouped={viewMode === 'grouped'} onSelect={setSelected} onToggle={toggleGroup} />
            )}
          </section>
        )}
      </main>
      <NotificationDetailsPopup notification={selected} onClose={() => setSelected(null)} />
    </div>
  );
}

