export function formatAlbumStatus(status: number, description: string): string {
  const lower = (description ?? '').toLowerCase();
  if (status === 1) return lower === 'online' || lower === 'ativo' ? 'Publicado' : description;
  return lower === 'offline' || lower === 'inativo' ? 'Offline' : description;
}
