import { useMemo } from 'react';
import { EventoFilterBar } from '@/components/albums/AlbumFilterBar';
import { EventoTable } from '@/components/albums/MediaTable';
import { eventoService } from '@/services/evento.service';
import { TargetListPage, type TargetListPageConfig } from './shared/TargetListPage';

export default function Eventos() {
  const config = useMemo<TargetListPageConfig>(
    () => ({
      title: /* i18n */ 'Eventos',
      tab1: 'meus',
      tab2: 'inscritos',
      tab1Label: /* i18n */ 'Meus Eventos',
      tab2Label: /* i18n */ 'Eventos Inscritos',
      defaultTab: 'meus',
      fetchTab1: (p, f, s) => eventoService.getMeusEventosPaginated(p, f, s),
      fetchTab2: (p, f, s) => eventoService.getEventosParticipantesPaginated(p, f, s),
      queryKeys: [['eventos', 'meus'], ['eventos', 'inscritos']],
      initialFilters: { order: 'data_desc' },
      getDetailRoute: (e) => `/evento/${e.id}`,
      getNavigationState: (e) => ({ evento: e }),
      FilterBar: EventoFilterBar,
      Table: EventoTable,
    }),
    [],
  );
  return <TargetListPage config={config} />;
}
