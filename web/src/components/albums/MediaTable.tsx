import { useEffect, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { formatDistanceToNow } from 'date-fns';
import { Eye, Lock, MoreVertical } from 'lucide-react';
import { toast } from 'sonner';
import { useTranslation } from 'react-i18next';
import { DataTable, type DataTableColumn } from '@/components/shared/DataTable';
import { useTargetsStats } from '@/hooks/useTargetsStats';
import { getDateLibraryLocale, getDateLocaleTag } from '@/i18n/dateLocales';
import { cn } from '@/lib/utils';
import { albumService } from '@/services/album.service';
import { eventoService } from '@/services/evento.service';
import type { PaginationMeta, TargetEntity, TargetType } from '@/types/target.types';
import { safeParseDate } from '@/utils/date.utils';
import { formatAlbumStatus } from '@/utils/format.utils';
import { canAccessTarget, getAccessDeniedReason } from '@/utils/targetAccess';
import { PastaLocalCell } from './PastaLocalCell';
import { getErrorMessage } from '@/utils/errorMessage';

export interface MediaTableConfig {
  titleLabel: string;
  emptyMessage: string;
  targetType: TargetType;
}

export interface MediaTableProps {
  data: TargetEntity[];
  loading?: boolean;
  error?: unknown;
  pagination?: PaginationMeta;
  onPageChange?: (page: number) => void;
  onPerPageChange?: (perPage: number) => void;
  onRowClick?: (target: TargetEntity) => void;
  onConfigureFolder?: (target: TargetEntity) => void;
  onClone?: (target: TargetEntity) => void;
}

/** The message a failure carries: a text, an error's message, or the text of an AppError object. */
export function failureDescription(err: unknown): string | null {
  return getErrorMessage(err, '') || null;
}

function DateCell({ target }: { target: TargetEntity }) {
  const { i18n } = useTranslation();
  const raw = 'data_cadastro' in target && target.data_cadastro ? target.data_cadastro.default : (target as { data_inicio?: { default?: string } }).data_inicio?.default;
  const date = safeParseDate(raw);
  if (!date) return <span>-</span>;
  return (
    <div>
      <div>{new Intl.DateTimeFormat(getDateLocaleTag(i18n.language)).format(date)}</div>
      <div className="text-xs text-gray-500">{formatDistanceToNow(date, { addSuffix: true, locale: getDateLibraryLocale(i18n.language) })}</div>
    </div>
  );
}

function RowMenu({ target, type, openId, setOpenId, onClone }: { target: TargetEntity; type: TargetType; openId: string | null; setOpenId: (id: string | null) => void; onClone?: (t: TargetEntity) => void }) {
  const { t } = useTranslation();
  const queryClient = useQueryClient();
  const [cloning, setCloning] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const open = openId === target.id;
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpenId(null);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open, setOpenId]);
  const album = type === 'album';
  const clone = async () => {
    setOpenId(null);
    setCloning(true);
    try {
      const info = album ? await albumService.cloneAlbum(target.id) : await eventoService.cloneEvento(target.id);
      toast.success(album ? t('Álbum clonado com sucesso') : t('Evento clonado com sucesso'), { description: info?.title || t('Sem título') });
      await queryClient.invalidateQueries({ queryKey: [album ? 'albums' : 'eventos'] });
      onClone?.(target);
    } catch (err) {
      const text = failureDescription(err);
      toast.error(album ? t('Erro ao clonar álbum') : t('Erro ao clonar evento'), { description: text ? t(text, { defaultValue: text }) : t('Erro desconhecido') });
    } finally {
      setCloning(false);
    }
  };
  return (
    <div ref={box} className="relative inline-block" onClick={(e) => e.stopPropagation()}>
      <button type="button" title={t('Mais opções')} data-testid="row-more" onClick={() => setOpenId(open ? null : target.id)} className="rounded p-1 hover:bg-gray-100">
        <MoreVertical className="h-4 w-4" />
      </button>
      {open && (
        <div className="absolute right-0 z-20 mt-1 w-40 rounded-md border bg-white py-1 shadow">
          <button type="button" disabled={cloning} onClick={() => void clone()} className="block w-full px-3 py-1.5 text-left text-sm hover:bg-gray-100 disabled:opacity-50">
            {album ? t('Clonar Álbum') : t('Clonar Evento')}
          </button>
        </div>
      )}
    </div>
  );
}

export function MediaTable({ config, data, loading, error, pagination, onPageChange, onPerPageChange, onRowClick, onConfigureFolder, onClone }: MediaTableProps & { config: MediaTableConfig }) {
  const { t } = useTranslation();
  const [openMenu, setOpenMenu] = useState<string | null>(null);
  const { stats } = useTargetsStats(data.map((d) => d.id), 10_000);

  const blockedToast = (target: TargetEntity) =>
    toast.error(t('Acesso bloqueado'), { description: getAccessDeniedReason(target) ?? t('Você não tem permissão para acessar este destino.'), duration: 6000 });
  const open = (target: TargetEntity) => {
    if (!canAccessTarget(target)) {
      blockedToast(target);
      return;
    }
    onRowClick?.(target);
  };
  const configure = (target: TargetEntity) => {
    if (!canAccessTarget(target)) {
      blockedToast(target);
      return;
    }
    onConfigureFolder?.(target);
  };

  const columns: DataTableColumn<TargetEntity>[] = [
    {
      key: 'titulo',
      label: config.titleLabel,
      className: 'min-w-[250px]',
      render: (item) => (
        <div className="flex items-center gap-3">
          {item.capa ? (
            <img src={item.capa} alt="" className="h-12 w-12 rounded object-cover" />
          ) : (
            <div className="flex h-12 w-12 items-center justify-center rounded bg-gray-200 text-[10px] text-gray-500">{t('Sem foto')}</div>
          )}
          <div>
            <div className="font-medium text-gray-900">{item.title}</div>
            {item.local && <div className="text-xs text-gray-500">{item.local}</div>}
          </div>
        </div>
      ),
    },
    { key: 'data', label: 'Data', className: 'min-w-[120px]', render: (item) => <DateCell target={item} /> },
    {
      key: 'pasta_local',
      label: 'Pasta local',
      className: 'min-w-[300px]',
      render: (item) => (
        <PastaLocalCell targetType={config.targetType} targetId={item.id} targetHashId={item.id} targetTitle={item.title} onConfigureClick={() => configure(item)} />
      ),
    },
    { key: 'arquivos_descobertos', label: 'Arquivos descobertos', className: 'text-center', render: (item) => stats[item.id]?.discovered ?? '-' },
    { key: 'arquivos_enviados', label: 'Arquivos enviados', className: 'text-center', render: (item) => stats[item.id]?.uploaded ?? '-' },
    {
      key: 'status',
      label: 'Status',
      render: (item) => (
        <div className="flex flex-wrap gap-1">
          <span className={cn('rounded-full px-2 py-0.5 text-xs', item.status === 1 ? 'bg-green-100 text-green-700' : 'bg-gray-100 text-gray-600')}>
            {t(formatAlbumStatus(item.status ?? 0, item.status_desc ?? ''))}
          </span>
          {!canAccessTarget(item) && (
            <span className="inline-flex items-center gap-1 rounded-full bg-red-100 px-2 py-0.5 text-xs text-red-700" title={getAccessDeniedReason(item)} data-testid="blocked-badge">
              <Lock className="h-3 w-3" />
              {t('Acesso bloqueado')}
            </span>
          )}
        </div>
      ),
    },
    {
      key: 'funcoes',
      label: 'Funções',
      headerClassName: 'text-right',
      className: 'text-right',
      render: (item) => {
        const blocked = !canAccessTarget(item);
        return (
          <div className="flex justify-end gap-1" onClick={(e) => e.stopPropagation()}>
            <button
              type="button"
              title={blocked ? getAccessDeniedReason(item) : t('Ver detalhes')}
              disabled={blocked || !onRowClick}
              onClick={() => open(item)}
              className="rounded p-1 hover:bg-gray-100 disabled:opacity-40"
            >
              <Eye className="h-4 w-4" />
            </button>
            <RowMenu target={item} type={config.targetType} openId={openMenu} setOpenId={setOpenMenu} onClone={onClone} />
          </div>
        );
      },
    },
  ];

  return (
    <DataTable
      data={data}
      columns={columns}
      loading={loading}
      error={error}
      pagination={pagination}
      onPageChange={onPageChange}
      onPerPageChange={onPerPageChange}
      onRowClick={open}
      keyExtractor={(item) => item.id}
      perPageOptions={[24, 50, 100]}
      emptyMessage={config.emptyMessage}
      rowClassName={(item) => (canAccessTarget(item) ? '' : 'opacity-60 cursor-not-allowed')}
    />
  );
}

export function AlbumTable(props: MediaTableProps) {
  return <MediaTable {...props} config={{ titleLabel: /* i18n */ 'Título do álbum', emptyMessage: /* i18n */ 'Nenhum álbum encontrado', targetType: 'album' }} />;
}

export function EventoTable(props: MediaTableProps) {
  return <MediaTable {...props} config={{ titleLabel: /* i18n */ 'Título do evento', emptyMessage: /* i18n */ 'Nenhum evento encontrado', targetType: 'evento' }} />;
}
