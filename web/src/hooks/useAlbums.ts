import { useQuery } from '@tanstack/react-query';
import { albumService } from '@/services/album.service';

export const useAlbums = () => useQuery({ queryKey: ['albums'], queryFn: () => albumService.getAll(), staleTime: 300_000 });
