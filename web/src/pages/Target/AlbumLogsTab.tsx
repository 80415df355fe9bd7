import { useTranslation } from 'react-i18next';
import type { TargetType } from '@/types/target.types';

export default function AlbumLogsTab({ targetTitle }: { targetId: string; targetType: TargetType; targetTitle: string }) {
  const { t } = useTranslation();
  return <div className="rounded-lg bg-white p-6 text-sm text-gray-600 shadow-sm">{t('Logs')}: {targetTitle}</div>;
}
