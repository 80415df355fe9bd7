/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_API_URL?: string;
  readonly VITE_DASHBOARD_URL?: string;
  readonly VITE_APP_ENV?: string;
  readonly VITE_SENTRY_DSN?: string;
  readonly VITE_SENTRY_RELEASE?: string;
  readonly VITE_SENTRY_ENV?: string;
  readonly VITE_SENTRY_SAMPLE?: string;
  readonly VITE_SENTRY_TRACES?: string;
  readonly VITE_SENTRY_PROFILES?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
