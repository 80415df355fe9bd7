import { useLayoutEffect, useRef } from 'react';
import { DiskFullBanner } from './DiskFullBanner';
import { UpdateAvailableBanner } from './UpdateAvailableBanner';

export const TOP_BANNERS_HEIGHT_VAR = '--top-banners-height';

// The banners stay fixed at the top of every page, one below the other. A fixed element covers
// what lies under it, so their height is published on the root element: the body's top padding
// and the header's sticky top take it, and the page sits below them while one shows (and takes
// its place again when they go).
export function TopBanners() {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const root = document.documentElement;
    const apply = () => root.style.setProperty(TOP_BANNERS_HEIGHT_VAR, `${Math.ceil(el.getBoundingClientRect().height)}px`);
    apply();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(apply);
    observer?.observe(el);
    return () => {
      observer?.disconnect();
      root.style.removeProperty(TOP_BANNERS_HEIGHT_VAR);
    };
  }, []);
  return (
    <div ref={ref} data-testid="top-banners" className="fixed inset-x-0 top-0 z-50">
      <UpdateAvailableBanner />
      <DiskFullBanner />
    </div>
  );
}
