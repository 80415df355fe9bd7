import { AlertTriangle } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '@/components/ui/dialog';
import { Button } from '@/components/ui/Button';
import { openExternalUrl } from '@/lib/opener';
import { invoke } from '@/lib/shell';
import { useVersionStore } from '@/store/versionStore';

export function openStoreUrl(url: string) {
  openExternalUrl(url).catch((err) => console.error('Failed to open store URL:', err));
}

export function UpdateRequiredModal() {
  const { t } = useTranslation();
  const info = useVersionStore((s) => s.versionInfo);
  if (!info || !(info.update_required || info.force_update)) return null;
  const notes = info.release_notes ? info.release_notes.split('\n') : [];
  const block = (e: Event) => e.preventDefault();
  return (
    <Dialog open onOpenChange={() => undefined}>
      <DialogContent hideClose onEscapeKeyDown={block} onPointerDownOutside={block} onInteractOutside={block} data-testid="update-required">
        <DialogTitle className="flex items-center gap-2 text-amber-600">
          <AlertTriangle className="h-5 w-5" />
          {t('Atualização Obrigatória')}
        </DialogTitle>
        <DialogDescription>{t('Sua versão do Orvane Uploader está desatualizada e não é mais compatível com o sistema.')}</DialogDescription>
        {info.min_version && (
          <div className="text-sm">
            <p>
              {t('Versão mínima:')} {info.min_version}
            </p>
            <p>
              {t('Versão recomendada:')} {info.recommended_version}
            </p>
          </div>
        )}
        {notes.length > 0 && (
          <div className="text-sm">
            <p className="font-medium">{t('Novidades:')}</p>
            {notes.map((line, i) => (
              <p key={i}>{line}</p>
            ))}
          </div>
        )}
        <p className="text-sm">{t('Por favor, atualize o app para continuar usando o Orvane Uploader.')}</p>
        <div className="flex justify-end gap-2">
          {info.store_url && <Button onClick={() => openStoreUrl(info.store_url!)}>{t('Atualizar Agora')}</Button>}
          <Button variant="outline" onClick={() => void invoke('exit_app').catch(() => undefined)}>
            {t('Sair')}
          </Button>
        </div>
      </DialogContent>
    </Dialog>
  );
}
