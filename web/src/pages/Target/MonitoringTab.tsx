import { useTranslation } from 'react-i18next';
import type { TargetDetails, TargetType } from '@/types/target.types';

export default function MonitoringTab({ target }: { target: TargetDetails; targetType: TargetType; activeTab: string }) {
  const { t } = useTranslation();
  return <div className="rounded-lg bg-white p-6 text-sm text-gray-600 shadow-sm">{t('Monitoramento')}: {target.title}</div>;
}
