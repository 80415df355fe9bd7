export function formatAlbumStatus(status: number, description: string): string {
  const lower = (description ?? '').toLowerCase();
  if (status === 1) return lower === 'online' || lower === 'ativo' ? /* i18n */ 'Publicado' : description;
  return lower === 'offline' || lower === 'inativo' ? /* i18n */ 'Offline' : description;
}
