import { useTranslation } from 'react-i18next';
import { AppHeader } from '@/components/ui/AppHeader';

export function PlaceholderPage({ title }: { title: string }) {
  const { t } = useTranslation();
  return (
    <div className="min-h-screen bg-gray-50">
      <AppHeader />
      <main className="mx-auto max-w-6xl p-6">
        <h1 className="text-2xl font-semibold text-gray-900" data-testid="page-title">
          {t(title)}
        </h1>
      </main>
    </div>
  );
}
