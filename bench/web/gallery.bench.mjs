// The target page's gallery over 500 photos the program itself uploaded into a demo album: the
// program in headless mode with the reference service, Debian's Chromium. Prints how many tiles
// are mounted, and the long tasks (> 50 ms) seen while the gallery is scrolled through to the end.
// Asserts nothing.
import fs from 'node:fs';
import path from 'node:path';
import { pageInvoke, runSignedIn, waitFor } from './common.mjs';

const PHOTOS = 500;
const ALBUM = 'Casamento Ana e Bruno';
// A 1×1 JPEG, so every tile has a real image to draw.
const JPEG = Buffer.from(
  '/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////////////////////////////////////////////////////wgALCAABAAEBAREA/8QAFBABAAAAAAAAAAAAAAAAAAAAAP/aAAgBAQABPxA=',
  'base64',
);

await runSignedIn('bench-gallery', async ({ page, dir }) => {
  await page.getByText(ALBUM, { exact: true }).first().click();
  await waitFor(async () => new URL(page.url()).pathname.startsWith('/upload/album/'), 'the target page');
  const albumId = new URL(page.url()).pathname.split('/')[3];

  const photos = path.join(dir, 'photos');
  fs.mkdirSync(photos);
  const paths = [];
  for (let i = 0; i < PHOTOS; i++) {
    const p = path.join(photos, `foto-${String(i).padStart(4, '0')}.jpg`);
    // Each file differs, so none is taken for a copy of another.
    fs.writeFileSync(p, Buffer.concat([JPEG, Buffer.from(`\n${i}`)]));
    paths.push(p);
  }
  const t0 = Date.now();
  await pageInvoke(page, 'ensure_target_exists', { targetId: albumId, targetType: 'album', targetName: ALBUM, slug: null });
  const added = await pageInvoke(page, 'add_manual_upload_items_batch', { paths, targetId: albumId, folderId: null, folderName: null });
  if (added.err) throw new Error(`enqueue failed: ${JSON.stringify(added.err)}`);
  await waitFor(async () => (await pageInvoke(page, 'get_uploads_stats', { params: { target_id: albumId } })).ok?.[3] === PHOTOS, `${PHOTOS} uploads done`, 300_000, 500);
  console.log(`${PHOTOS} photos uploaded by the program in ${((Date.now() - t0) / 1000).toFixed(1)} s`);

  await page.reload();
  await page.getByTestId('tab-upload').click();
  await waitFor(async () => (await page.getByTestId('media-item').count()) > 0, 'the gallery', 60_000);
  await page.waitForTimeout(1000);
  const mounted = await page.getByTestId('media-item').count();
  const shown = await page.evaluate(() => document.querySelector('[data-testid="media-gallery"]')?.textContent?.match(/\d+/g)?.slice(0, 3).join(' ') ?? '');

  // Long tasks while the gallery's scroll box (or the page, for a plain grid) is scrolled to the end.
  const scroll = await page.evaluate(async () => {
    const long = [];
    const po = new PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration)));
    po.observe({ type: 'longtask', buffered: false });
    const box = document.querySelector('[data-testid="gallery-virtual"]');
    const el = box ?? document.scrollingElement;
    let most = document.querySelectorAll('[data-testid="media-item"]').length;
    for (let y = 0; y <= el.scrollHeight; y += 120) {
      el.scrollTop = y;
      await new Promise((r) => requestAnimationFrame(() => r()));
      most = Math.max(most, document.querySelectorAll('[data-testid="media-item"]').length);
    }
    await new Promise((r) => setTimeout(r, 200));
    po.disconnect();
    return { long, most, virtual: !!box };
  });
  const worst = scroll.long.length ? Math.max(...scroll.long).toFixed(0) : '0';
  console.log(`gallery of ${PHOTOS} photos: ${mounted} tile(s) mounted at first, at most ${scroll.most} while scrolling (${scroll.virtual ? 'virtualised' : 'plain grid of one page'}; goal ≤ 40)`);
  console.log(`gallery scroll: ${scroll.long.length} long task(s) over 50 ms, the longest ${worst} ms (goal: none)`);
  if (shown) console.log(`gallery figures shown: ${shown}`);
});
