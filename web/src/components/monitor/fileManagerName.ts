/** The name of the system's file manager, as the buttons that open a folder call it. */
export function getFileManagerName(userAgent?: string): string {
  const ua = (userAgent ?? (typeof navigator !== 'undefined' ? navigator.userAgent : '')).toLowerCase();
  if (ua.includes('mac')) return 'Finder';
  if (ua.includes('win')) return 'Explorer';
  return 'gerenciador de arquivos';
}
