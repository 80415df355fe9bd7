// The program's version; kept apart so the error-report client can read it before any other module loads.
export const APP_VERSION = '2.6.2';
