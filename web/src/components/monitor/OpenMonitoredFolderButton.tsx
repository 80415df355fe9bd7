import { FolderOpen } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { openPath } from '@/lib/shell';
import { getFileManagerName } from './fileManagerName';

export function OpenMonitoredFolderButton({ path }: { path: string }) {
  const { t } = useTranslation();
  const label = t('Abrir no {{fileManager}}', { fileManager: t(getFileManagerName()) });
  const open = async () => {
    try {
      await openPath(path);
      toast.success(t('Pasta aberta!'), { duration: 2000 });
    } catch (err) {
      console.error('Erro ao abrir pasta:', err);
      toast.error(t('Erro ao abrir pasta'));
    }
  };
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      data-testid="open-monitored-folder"
      className="inline-flex items-center rounded p-1 text-gray-500 hover:bg-gray-100 hover:text-gray-800"
      onClick={() => void open()}
    >
      <FolderOpen className="h-4 w-4" />
    </button>
  );
}
