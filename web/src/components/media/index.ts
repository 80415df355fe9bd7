export { MediaGallery } from './MediaGallery';
export { MediaItem } from './MediaItem';
