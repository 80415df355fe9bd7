/** Whether two photos share a file name (any case) from different folders. Videos never count. */
export function hasPhotoNameCollisionAcrossFolders(paths: string[]): boolean {
  const dirsByName = new Map<string, Set<string>>();
  for (const raw of paths) {
    const path = raw.replace(/\\/g, '/');
    const slash = path.lastIndexOf('/');
    const dir = slash < 0 ? '' : path.slice(0, slash);
    const name = slash < 0 ? path : path.slice(slash + 1);
    const dot = name.lastIndexOf('.');
    if (dot <= 0) continue;
    const ext = name.slice(dot + 1).toLowerCase();
    if (ext !== 'jpg' && ext !== 'jpeg') continue;
    const key = name.toLowerCase();
    let dirs = dirsByName.get(key);
    if (!dirs) {
      dirs = new Set();
      dirsByName.set(key, dirs);
    }
    dirs.add(dir);
    if (dirs.size > 1) return true;
  }
  return false;
}
