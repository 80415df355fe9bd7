export const PRODUCTION_API_HOST = 'api.orvane.com.br';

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
