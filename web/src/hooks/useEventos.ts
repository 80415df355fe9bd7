import { useQuery } from '@tanstack/react-query';
import { eventoService } from '@/services/evento.service';

export const useEventos = () => useQuery({ queryKey: ['eventos'], queryFn: () => eventoService.getAll(), staleTime: 300_000 });
