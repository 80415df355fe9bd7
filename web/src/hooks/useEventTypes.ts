import { useQuery } from '@tanstack/react-query';
import { invoke } from '@/lib/shell';

/** The distinct event types of the business log, for the event-type filters. */
export function useEventTypes({ enabled = true }: { enabled?: boolean } = {}) {
  return useQuery({
    queryKey: ['event-types'],
    queryFn: () => invoke<string[]>('get_event_types'),
    staleTime: 60_000,
    gcTime: 300_000,
    enabled,
  });
}
