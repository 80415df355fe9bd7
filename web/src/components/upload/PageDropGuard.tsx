import { useEffect } from 'react';
import { guardPageDrops, refusesBrowserFiles } from './browserFiles';

/** In a browser, files dropped anywhere on the page keep the page (the window takes its drops itself). */
export function PageDropGuard({ enabled = refusesBrowserFiles() }: { enabled?: boolean }) {
  useEffect(() => (enabled ? guardPageDrops() : undefined), [enabled]);
  return null;
}
