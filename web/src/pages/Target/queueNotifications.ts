export function buildClearCompletedToastMessage(deleted: number, completed: number, failed: number, filtersActive: boolean): string {
  if (!filtersActive && deleted === completed + failed) {
    return `${deleted} item(ns) removido(s) da fila (${completed} concluídos, ${failed} falhados)`;
  }
  return `${deleted} item(ns) removido(s) da fila`;
}
