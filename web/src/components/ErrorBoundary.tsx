import { Component, type ErrorInfo, type ReactNode } from 'react';
import i18n from '@/i18n';
import { ErrorCode, OrvaneError } from '@/errors';
import { observabilityService } from '@/services/observability.service';

interface Props {
  children: ReactNode;
  fallback?: (error: Error, errorInfo: ErrorInfo | null, reset: () => void) => ReactNode;
  onError?: (error: Error, errorInfo: ErrorInfo) => void;
}

interface State {
  error: Error | null;
  errorInfo: ErrorInfo | null;
  errorId: string | null;
}

export function makeErrorId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;
}

// Mounted outside every provider: texts come from the translation set-up directly.
export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null, errorInfo: null, errorId: null };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  componentDidCatch(error: Error, errorInfo: ErrorInfo) {
    const errorId = makeErrorId();
    this.setState({ errorInfo, errorId });
    const report =
      error instanceof OrvaneError
        ? error
        : new OrvaneError({
            code: ErrorCode.SYSTEM_UNKNOWN,
            message: error.message,
            cause: error,
            context: { componentStack: errorInfo.componentStack },
          });
    let json: unknown;
    try {
      json = JSON.parse(JSON.stringify(report));
    } catch {
      json = String(report);
    }
    observabilityService.captureException(report, {
      tags: { errorId },
      contexts: { react: { componentStack: errorInfo.componentStack, error: json } },
    });
    console.error('Error Boundary capturou erro:', error, errorInfo);
    this.props.onError?.(error, errorInfo);
  }

  reset = () => this.setState({ error: null, errorInfo: null, errorId: null });

  render() {
    const { error, errorInfo, errorId } = this.state;
    if (!error) return this.props.children;
    if (this.props.fallback) return this.props.fallback(error, errorInfo, this.reset);
    const t = (k: string) => i18n.t(k);
    return (
      <div className="flex min-h-screen items-center justify-center bg-gray-50 p-6">
        <div role="alert" className="w-full max-w-lg rounded-lg border border-red-200 bg-red-50 p-6 text-center">
          <h1 className="mb-2 text-xl font-semibold text-red-700">{t('Erro inesperado')}</h1>
          <p className="mb-4 text-sm text-red-700">{t('Algo deu errado ao carregar essa tela. Tente novamente ou recarregue o app.')}</p>
          <div className="mb-4 flex justify-center gap-2">
            <button type="button" className="rounded bg-red-600 px-4 py-2 text-sm text-white" onClick={() => window.location.reload()}>
              {t('Recarregar')}
            </button>
            <button type="button" className="rounded border border-red-300 bg-white px-4 py-2 text-sm text-red-700" onClick={this.reset}>
              {t('Tentar novamente')}
            </button>
          </div>
          <p className="text-xs text-red-600">
            {t('ID do erro:')} <span className="font-mono">{errorId}</span>
          </p>
          <details className="mt-3 text-left text-xs text-red-700">
            <summary>{t('Detalhes técnicos')}</summary>
            <pre className="mt-2 whitespace-pre-wrap font-mono">{error.message}</pre>
          </details>
        </div>
      </div>
    );
  }
}
