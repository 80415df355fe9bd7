import type { PhotoEntity, VideoEntity } from '@/types/target.types';

export const PER_PAGE = 100;
export const VIRTUALIZE_ABOVE = 100;

export type MediaKind = 'photo' | 'video';

export interface MediaEntry {
  kind: MediaKind;
  key: string;
  time: number;
  photo?: PhotoEntity;
  video?: VideoEntity;
  id: number;
}

export function entryKey(kind: MediaKind, id: number): string {
  return `${kind}-${id}`;
}

function timeOf(text: string | undefined): number {
  const t = text ? Date.parse(text.includes('T') || text.includes('Z') ? text : text.replace(' ', 'T') + 'Z') : NaN;
  return Number.isFinite(t) ? t : 0;
}

export function buildEntries(photos: PhotoEntity[], videos: VideoEntity[], tab: 'all' | 'photos' | 'videos'): MediaEntry[] {
  const out: MediaEntry[] = [];
  if (tab !== 'videos') for (const p of photos) out.push({ kind: 'photo', key: entryKey('photo', p.id), time: timeOf(p.created_at), photo: p, id: p.id });
  if (tab !== 'photos') for (const v of videos) out.push({ kind: 'video', key: entryKey('video', v.id), time: timeOf(v.created_at), video: v, id: v.id });
  return out.sort((a, b) => b.time - a.time);
}

/** Plain click selects one, Ctrl/Cmd toggles, Shift adds the range from the anchor. */
export function applyClick(
  entries: MediaEntry[],
  selected: Set<string>,
  anchor: number | null,
  index: number,
  mods: { shift: boolean; toggle: boolean },
): { selected: Set<string>; anchor: number | null } {
  const key = entries[index].key;
  if (mods.shift && anchor !== null) {
    const next = new Set(selected);
    const [from, to] = anchor <= index ? [anchor, index] : [index, anchor];
    for (let i = from; i <= to; i++) next.add(entries[i].key);
    return { selected: next, anchor };
  }
  if (mods.toggle) {
    const next = new Set(selected);
    if (next.has(key)) next.delete(key);
    else next.add(key);
    return { selected: next, anchor: index };
  }
  return { selected: new Set([key]), anchor: index };
}

export function splitKeys(keys: Iterable<string>): { photoIds: number[]; videoIds: number[] } {
  const photoIds: number[] = [];
  const videoIds: number[] = [];
  for (const k of keys) {
    const dash = k.indexOf('-');
    const id = parseInt(k.slice(dash + 1), 10);
    if (!Number.isFinite(id)) continue;
    (k.slice(0, dash) === 'photo' ? photoIds : videoIds).push(id);
  }
  return { photoIds, videoIds };
}

export function formatDuration(seconds: number | null | undefined): string | null {
  if (!seconds) return null;
  const total = Math.floor(seconds);
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}
