import { invoke } from '@/lib/shell';
import { useAuthStore } from '@/store/authStore';
import { getErrorMessage } from '@/utils/errorMessage';
import { logger } from '@/utils/logging';

export const dataCleanupService = {
  async clearAllDataAndExit(): Promise<void> {
    try {
      const user = useAuthStore.getState().user;
      if (!user?.id) throw new Error('Usuário não autenticado. Não é possível limpar dados sem user_id.');
      await invoke('reset_database_command', { userId: String(user.id) });
      try {
        localStorage.clear();
      } catch (err) {
        throw new Error(`Erro ao limpar localStorage: ${getErrorMessage(err)}`);
      }
    } catch (err) {
      const message = getErrorMessage(err);
      logger.error('Erro ao limpar dados:', { error: message });
      throw new Error(`Erro ao limpar dados: ${message}`);
    }
    try {
      await useAuthStore.getState().logout();
    } catch (err) {
      logger.info('Falha ao encerrar sessão durante o reset', { error: getErrorMessage(err) });
    }
    try {
      await invoke('delete_token');
    } catch (err) {
      logger.info('Falha ao remover token durante o reset', { error: getErrorMessage(err) });
    }
    await new Promise((r) => setTimeout(r, 500));
    await invoke('exit_app').catch(() => undefined);
  },
};
