import type { TargetDetails, TargetEntity } from '@/types/target.types';

type AccessFields = Pick<TargetEntity, 'is_owner' | 'is_admin' | 'is_subscribed' | 'subscription_status'>;

export const SUBSCRIPTION_STATUS_LABELS: Record<string, string> = {
  '0': 'Solicitado',
  '1': 'Recusado',
  '2': 'Desistiu antes',
  '4': 'Faltou',
};

/** Blocked only when the service says no on all three counts; missing members allow. */
export function canAccessTarget(target: AccessFields | TargetDetails | null | undefined): boolean {
  if (!target) return true;
  if (target.is_owner === true || target.is_admin === true || target.is_subscribed === true) return true;
  return !(target.is_owner === false && target.is_admin === false && target.is_subscribed === false);
}

export function getAccessDeniedReason(target: AccessFields | TargetDetails | null | undefined): string | undefined {
  if (!target || canAccessTarget(target)) return undefined;
  const status = target.subscription_status;
  if (status !== undefined && status !== null && String(status) !== '') {
    const label = SUBSCRIPTION_STATUS_LABELS[String(status)];
    if (label) return `Sua inscrição está marcada como "${label}". Confirme no painel para liberar o acesso.`;
    return 'Sua inscrição neste destino não está confirmada. Confirme no painel para liberar o acesso.';
  }
  return 'Você não está inscrito neste destino. Solicite acesso ao organizador.';
}
