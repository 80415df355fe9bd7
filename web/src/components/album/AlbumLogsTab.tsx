import { AlbumLogs } from '@/components/album/AlbumLogs';
import type { TargetType } from '@/types/target.types';

export interface AlbumLogsTabProps {
  albumId: string;
  targetType: TargetType;
  albumName?: string;
}

// Keyed by the target: a page that switches to another album starts a fresh log view whose
// first request already carries the new target.
export default function AlbumLogsTab({ albumId, targetType, albumName = '' }: AlbumLogsTabProps) {
  return <AlbumLogs key={`${targetType}:${albumId}`} targetId={albumId} targetType={targetType} targetName={albumName} />;
}
