import { useTranslation } from 'react-i18next';

interface Props {
  userMessage?: string | null;
  technicalError?: string | null;
  errorKind?: string | null;
  filePath?: string | null;
  uploadId?: string | null;
  targetId?: string | null;
  monitoringId?: number | string | null;
}

export function UploadErrorDetails({ userMessage, technicalError, errorKind, filePath, uploadId, targetId, monitoringId }: Props) {
  const { t } = useTranslation();
  const shown = userMessage || technicalError;
  if (!shown) return null;
  return (
    <div className="mt-1 text-xs">
      <p className="text-red-600">{t(shown, { defaultValue: shown })}</p>
      {technicalError && technicalError !== shown && (
        <details className="mt-1 text-gray-600">
          <summary className="cursor-pointer">{t('Detalhes técnicos')}</summary>
          <dl className="mt-1 grid grid-cols-[auto,1fr] gap-x-2">
            {errorKind && (
              <>
                <dt>{t('Tipo')}</dt>
                <dd>{errorKind}</dd>
              </>
            )}
            <dt>{t('Erro')}</dt>
            <dd className="break-all">{technicalError}</dd>
            <dt>{t('Arquivo')}</dt>
            <dd className="break-all">{filePath}</dd>
            <dt>{t('Upload')}</dt>
            <dd>{uploadId}</dd>
            <dt>{t('Target')}</dt>
            <dd>{targetId}</dd>
            <dt>{t('Monitoramento')}</dt>
            <dd>{monitoringId ?? '-'}</dd>
          </dl>
        </details>
      )}
    </div>
  );
}
