import { create } from 'zustand';
import { toast } from 'sonner';
import i18n from '@/i18n';
import { invoke } from '@/lib/shell';
import type { TargetType } from '@/types/target.types';
import { tError } from '@/utils/errorMessage';

export interface UploadTarget {
  type: TargetType;
  id: string;
  folderId?: number | null;
  name?: string;
}

interface UploadState {
  currentTarget: UploadTarget | null;
  setTarget: (type: TargetType, id: string, folderId?: number | null, name?: string) => void;
  clearCompleted: () => Promise<number>;
  clearPending: () => Promise<number>;
  clearAll: () => Promise<number>;
}

async function clearWith(command: string, targetId: string, counted: (n: number) => string, failure: string): Promise<number> {
  try {
    const n = await invoke<number>(command, { targetId });
    if (n > 0) toast.success(counted(n));
    return n;
  } catch (err) {
    toast.error(tError(err, i18n.t(failure)));
    throw err;
  }
}

export const useUploadStore = create<UploadState>((set, get) => ({
  currentTarget: null,
  setTarget(type, id, folderId, name) {
    if (typeof id !== 'string') {
      console.error('ID do destino inválido (esperado texto):', id);
      return;
    }
    set({ currentTarget: { type, id, folderId: folderId ?? null, name } });
  },
  async clearCompleted() {
    const target = get().currentTarget;
    if (!target) return 0;
    return clearWith('clear_completed_and_failed', target.id, (n) => i18n.t('{{count}} item(ns) removido(s) da fila', { count: n }), /* i18n */ 'Erro ao limpar fila');
  },
  async clearPending() {
    const target = get().currentTarget;
    if (!target) return 0;
    return clearWith('clear_pending_items', target.id, (n) => i18n.t('{{count}} item(ns) pendente(s) removido(s)', { count: n }), /* i18n */ 'Erro ao limpar pendentes');
  },
  async clearAll() {
    const target = get().currentTarget;
    if (!target) return 0;
    return clearWith('clear_target_queue', target.id, (n) => i18n.t('Fila limpa: {{count}} item(ns) removido(s)', { count: n }), /* i18n */ 'Erro ao limpar fila');
  },
}));
