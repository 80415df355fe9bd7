import { DEFAULT_API_URL } from '@/config/app.config';

export const PRODUCTION_API_HOST = new URL(DEFAULT_API_URL).host;

export function normalizeAlbumQrCodeUrl(raw: string | null | undefined, productionHost = PRODUCTION_API_HOST): string | null {
  const text = (raw ?? '').trim();
  if (!text) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol === 'http:' && url.host === productionHost) url.protocol = 'https:';
  return url.protocol === 'https:' ? url.toString() : null;
}
