const KB = 1024;
const MB = 1024 * 1024;

export function formatDuration(ms: number | null | undefined): string {
  if (ms == null || !(ms > 0)) return '-';
  const totalSeconds = Math.floor(ms / 1000);
  const hours = Math.floor(totalSeconds / 3600);
  const minutes = Math.floor((totalSeconds % 3600) / 60);
  const seconds = totalSeconds % 60;
  if (hours > 0) return `${hours}h ${minutes}m`;
  if (minutes > 0) return `${minutes}m ${seconds}s`;
  return `${seconds}s`;
}

export function formatSpeed(bytesPerSec: number | null | undefined): string {
  if (bytesPerSec == null || !(bytesPerSec > 0)) return '-';
  if (bytesPerSec >= MB) return `${(bytesPerSec / MB).toFixed(1)} MB/s`;
  if (bytesPerSec >= KB) return `${(bytesPerSec / KB).toFixed(1)} KB/s`;
  return `${Math.round(bytesPerSec)} B/s`;
}

export function formatWorkers(avg: number | null | undefined, min?: number | null, max?: number | null): string {
  if (avg == null) return '-';
  if (min != null && max != null && min !== max) return `${avg.toFixed(1)} (${min}-${max})`;
  return avg.toFixed(1);
}

export function formatMegabytes(bytes: number): string {
  return `${(bytes / MB).toFixed(2)} MB`;
}
