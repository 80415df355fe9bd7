const UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB'];

function unitIndex(bytes: number): number {
  const i = Math.floor(Math.log(bytes) / Math.log(1024));
  return Math.min(Math.max(i, 0), UNITS.length - 1);
}

/** Sizes with a chosen number of decimals, trailing zeros dropped; base 1024. */
export function formatBytes(bytes: number, decimals = 2): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 Bytes';
  const i = unitIndex(bytes);
  const places = Math.max(0, Math.floor(decimals));
  return `${parseFloat((bytes / Math.pow(1024, i)).toFixed(places))} ${UNITS[i]}`;
}

export function roundHalfUp2(value: number): number {
  return Math.floor(value * 100 + 0.5) / 100;
}

export function formatFileSizeImpl(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 Bytes';
  const i = unitIndex(bytes);
  return `${roundHalfUp2(bytes / Math.pow(1024, i))} ${UNITS[i]}`;
}
