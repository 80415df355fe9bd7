import { useMemo, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { useNavigate } from 'react-router-dom';
import { useTranslation } from 'react-i18next';
import { AlbumFilterBar } from '@/components/albums/AlbumFilterBar';
import { AlbumTable } from '@/components/albums/MediaTable';
import { albumService } from '@/services/album.service';
import { logger } from '@/utils/logging';
import { TargetListPage, type TargetListPageConfig } from './shared/TargetListPage';

export default function Albums() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const queryClient = useQueryClient();
  const [creating, setCreating] = useState(false);

  const create = async () => {
    setCreating(true);
    logger.info('📁 Criando novo álbum...');
    try {
      const info = await albumService.createAlbum(0);
      await queryClient.invalidateQueries({ queryKey: ['albums'] });
      navigate(`/album/${info.id}`, { state: { album: { id: info.id, title: info.title || t('Sem título'), slug: info.slug } } });
    } catch (err) {
      logger.error('❌ Erro ao criar álbum:', { error: err });
    } finally {
      setCreating(false);
    }
  };

  const config = useMemo<Omit<TargetListPageConfig, 'isCreating' | 'onCreateNew'>>(
    () => ({
      title: /* i18n */ 'Álbuns',
      tab1: 'venda',
      tab2: 'compartilhados',
      tab1Label: /* i18n */ 'Álbuns à venda',
      tab2Label: /* i18n */ 'Compartilhado comigo',
      defaultTab: 'venda',
      fetchTab1: (p, f, s) => albumService.getPaginated(p, f, s),
      fetchTab2: (p, f, s) => albumService.getCompartilhados(p, f, s),
      queryKeys: [['albums', 'venda'], ['albums', 'compartilhados']],
      initialFilters: { order: 'data_desc' },
      getDetailRoute: (a) => `/album/${a.id}`,
      getNavigationState: (a) => ({ album: a }),
      FilterBar: AlbumFilterBar,
      Table: AlbumTable,
      createLabel: /* i18n */ 'Criar Álbum',
    }),
    [],
  );
  return <TargetListPage config={{ ...config, onCreateNew: () => void create(), isCreating: creating }} />;
}
