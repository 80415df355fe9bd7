// Boot order: error reports first (the module starts itself when evaluated, before any module
// below is), then the language, then the page.
import './sentry.client';
import i18n from './i18n';
import { createRoot } from 'react-dom/client';
import { ErrorBoundary } from './components/ErrorBoundary';
import { ProgramGate } from './components/shell/ProgramGate';
import { loadRuntimeConfig } from './config/app.config';
import { checkProgramAccess } from './lib/shell';
import { apiClient } from './services/api';
import App from './App';
import './index.css';

document.documentElement.lang = i18n.language;

async function boot() {
  const root = document.getElementById('root');
  if (!root) {
    document.body.innerHTML = '';
    const h = document.createElement('h1');
    h.textContent = i18n.t('Erro: elemento root não encontrado');
    h.style.padding = '20px';
    h.style.fontFamily = 'sans-serif';
    document.body.appendChild(h);
    throw new Error('Elemento #root não encontrado no DOM');
  }
  // The web-service address of this run comes before the web client is first used.
  await loadRuntimeConfig();
  // Before the first drawing: a browser without the launch secret gets its explanation, never a
  // sign-in form whose every call is refused.
  await checkProgramAccess();
  apiClient.logBaseUrl();
  createRoot(root).render(
    <ErrorBoundary>
      <ProgramGate>
        <App />
      </ProgramGate>
    </ErrorBoundary>,
  );
}

void boot();
