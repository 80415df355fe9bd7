export const RECURRENT_ISSUE_THRESHOLD = 10;
export const LOCAL_ERROR_KINDS = ['operation_not_permitted', 'permission_denied', 'local_file_missing', 'unknown'];

export interface RecurrentIssue {
  kind: 'network' | 'local';
  count: number;
}

export function getRecurrentQueueIssue(rows: { status: string; error_kind?: string | null }[]): RecurrentIssue | null {
  const failed = rows.filter((r) => r.status === 'failed');
  const network = failed.filter((r) => r.error_kind === 'network').length;
  if (network >= RECURRENT_ISSUE_THRESHOLD) return { kind: 'network', count: network };
  const local = failed.filter((r) => r.error_kind && LOCAL_ERROR_KINDS.includes(r.error_kind)).length;
  if (local >= RECURRENT_ISSUE_THRESHOLD) return { kind: 'local', count: local };
  return null;
}
