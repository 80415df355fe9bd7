import { useQuery } from '@tanstack/react-query';
import { albumService } from '@/services/album.service';
import { eventoService } from '@/services/evento.service';

export const useAlbums = () => useQuery({ queryKey: ['albums'], queryFn: () => albumService.getAll(), staleTime: 300_000 });
export const useEventos = () => useQuery({ queryKey: ['eventos'], queryFn: () => eventoService.getAll(), staleTime: 300_000 });
