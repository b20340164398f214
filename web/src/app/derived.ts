import { isSameOrInside } from "./paths";
import type { IndexRootInfo, QuickAccessItem, VectorIndexStatus, VolumeInfo } from "./types";

export const STALE_AFTER_MS = 604_800_000;

export function indexedRoots(status: VectorIndexStatus | null): IndexRootInfo[] {
  return status?.indexed_roots ?? [];
}

export function modelReady(status: VectorIndexStatus | null): boolean {
  return !!status && status.model_downloaded && status.tokenizer_downloaded;
}

export function aiReady(status: VectorIndexStatus | null): boolean {
  return modelReady(status) && !!status?.is_index_loaded;
}

/** The indexed root that holds the folder or lies inside it, compared by whole components. */
export function coveringRoot(roots: IndexRootInfo[], dir: string | null, sep: string): IndexRootInfo | null {
  if (dir === null) return null;
  return roots.find((r) => isSameOrInside(r.root, dir, sep) || isSameOrInside(dir, r.root, sep)) ?? null;
}

export function indexStale(root: IndexRootInfo | null, nowMs: number): boolean {
  if (!root || root.last_built_at === null || root.last_built_at === undefined) return false;
  return nowMs > root.last_built_at * 1000 + STALE_AFTER_MS;
}

export function indexSuggestions(places: QuickAccessItem[], roots: IndexRootInfo[], sep: string): QuickAccessItem[] {
  return places
    .filter((p) => !roots.some((r) => isSameOrInside(r.root, p.path, sep) || isSameOrInside(p.path, r.root, sep)))
    .slice(0, 4);
}

/** The drive holding the home folder: the longest mount point that contains it, case kept. */
export function homeDrive(volumes: VolumeInfo[], homeDir: string, sep: string): VolumeInfo | null {
  if (!homeDir) return null;
  let best: VolumeInfo | null = null;
  for (const v of volumes) {
    if (!isSameOrInside(v.mount_point, homeDir, sep)) continue;
    if (!best || v.mount_point.length > best.mount_point.length) best = v;
  }
  return best;
}

export function fixedDrives(volumes: VolumeInfo[]): VolumeInfo[] {
  return volumes.filter((v) => v.volume_type === "fixed" || v.volume_type === "internal");
}

/** Total and used bytes for the storage widget; null figures are unknown and shown as such. */
export interface StorageFigures {
  total: number | null;
  used: number | null;
  pct: number;
}

export function volumeStorageFigures(
  scope: string,
  volumes: VolumeInfo[],
  homeDir: string,
  disk: { total: number; used: number },
  sep: string,
): StorageFigures {
  const pct = (total: number | null, used: number | null) =>
    total && used !== null ? Math.round((used / total) * 100) : 0;
  if (scope === "all") {
    const fixed = fixedDrives(volumes);
    const total = fixed.reduce((a, v) => a + v.total, 0);
    const used = fixed.reduce((a, v) => a + v.used, 0);
    return { total, used, pct: pct(total, used) };
  }
  const drive = scope === "home" ? homeDrive(volumes, homeDir, sep) : volumes.find((v) => v.mount_point === scope) ?? null;
  const total = drive && drive.total > 0 ? drive.total : disk.total > 0 ? disk.total : null;
  const used = drive && drive.total > 0 ? drive.used : disk.total > 0 ? disk.used : null;
  return { total, used, pct: pct(total, used) };
}

/**
 * The place the sidebar marks: the one nearest above the folder shown (an empty place path is
 * the root). It follows the folder, so a failed place click or a breadcrumb click never leaves
 * another place marked over what the view shows.
 */
export function placeShown(places: QuickAccessItem[], dir: string | null, sep: string): string | null {
  if (dir === null) return null;
  let best: QuickAccessItem | null = null;
  for (const p of places) {
    const path = p.path || "/";
    if (isSameOrInside(path, dir, sep) && (!best || path.length > (best.path || "/").length)) best = p;
  }
  return best ? best.path : null;
}
