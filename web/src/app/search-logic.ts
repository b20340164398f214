import type { FileEntry, VolumeInfo } from "./types";

export const SEARCH_PAGE = 500;

export interface ContentHit {
  path: string;
  name: string;
  line_number: number;
  line_content: string;
  match_start: number;
  match_end: number;
}

/**
 * The line split around the hit. The native side counts positions in code points, so the line is
 * cut by code points too: counting UTF-16 units would shift the mark on lines with emoji.
 */
export function highlightSlices(line: string, start: number, end: number): [string, string, string] {
  const cps = Array.from(line);
  const clamp = (n: number) => (Number.isFinite(n) ? Math.min(Math.max(0, Math.trunc(n)), cps.length) : 0);
  const a = clamp(start);
  const b = Math.max(a, clamp(end));
  return [cps.slice(0, a).join(""), cps.slice(a, b).join(""), cps.slice(b).join("")];
}

/** The matches of each file, in the order they arrived. */
export function matchesByPath(hits: readonly ContentHit[]): Map<string, ContentHit[]> {
  const m = new Map<string, ContentHit[]>();
  for (const h of hits) {
    const list = m.get(h.path);
    if (list) list.push(h);
    else m.set(h.path, [h]);
  }
  return m;
}

/** A list row's first match: the line before it, the match, and at most 60 characters from its start. */
export function matchExcerpt(hit: ContentHit): [string, string, string] {
  const [before, mark, after] = highlightSlices(hit.line_content, hit.match_start, hit.match_end);
  const room = Math.max(0, 60 - Array.from(mark).length);
  return [before, mark, Array.from(after).slice(0, room).join("")];
}

/** Rows drawn of a paged list and whether a load-more button is due. */
export function pageOf<T>(rows: readonly T[], shown: number): { rows: readonly T[]; shown: number; total: number; more: boolean } {
  const n = Math.min(shown, rows.length);
  return { rows: rows.length > shown ? rows.slice(0, shown) : rows, shown: n, total: rows.length, more: rows.length > shown };
}

/** Last component of a path split at "/" and "\", the whole path when there is none. */
export function baseName(p: string): string {
  const parts = p.split(/[/\\]/).filter((x) => x !== "");
  return parts.length ? parts[parts.length - 1] : p;
}

// ---- duplicates ----

export interface DuplicateFileInfo {
  name: string;
  path: string;
  modified: number;
}

export interface DuplicateGroup {
  size: number;
  hash: string;
  files: DuplicateFileInfo[];
}

export type KeptMap = Record<string, number>;

/** Position of the file with the smallest modification time; the first on a tie. */
export function oldestIndex(files: readonly DuplicateFileInfo[]): number {
  let best = 0;
  for (let i = 1; i < files.length; i++) if (files[i].modified < files[best].modified) best = i;
  return best;
}

export function mergeGroups(
  groups: readonly DuplicateGroup[],
  added: readonly DuplicateGroup[],
  kept: KeptMap,
): { groups: DuplicateGroup[]; kept: KeptMap } {
  const nextKept = { ...kept };
  for (const g of added) if (!(g.hash in nextKept)) nextKept[g.hash] = oldestIndex(g.files);
  // Array sort is stable, so equal sizes keep their arrival order.
  const all = [...groups, ...added].sort((x, y) => y.size - x.size);
  return { groups: all, kept: nextKept };
}

export function keptOf(kept: KeptMap, hash: string): number {
  return hash in kept ? kept[hash] : 0;
}

/**
 * Drops a deleted file from every group. The kept choice keeps naming the same file; groups left
 * with fewer than two files are no longer duplicates and disappear.
 */
export function removeDuplicatePath(
  groups: readonly DuplicateGroup[],
  kept: KeptMap,
  path: string,
): { groups: DuplicateGroup[]; kept: KeptMap } {
  const nextKept: KeptMap = { ...kept };
  const out: DuplicateGroup[] = [];
  for (const g of groups) {
    const at = g.files.findIndex((f) => f.path === path);
    if (at < 0) {
      out.push(g);
      continue;
    }
    const files = g.files.filter((f) => f.path !== path);
    if (files.length < 2) {
      delete nextKept[g.hash];
      continue;
    }
    const k = keptOf(kept, g.hash);
    if (k === at) nextKept[g.hash] = oldestIndex(files);
    else if (k > at) nextKept[g.hash] = k - 1;
    out.push({ ...g, files });
  }
  return { groups: out, kept: nextKept };
}

export function duplicateSummary(groups: readonly DuplicateGroup[]): { groups: number; files: number; waste: number } {
  let files = 0;
  let waste = 0;
  for (const g of groups) {
    files += g.files.length;
    waste += g.size * Math.max(0, g.files.length - 1);
  }
  return { groups: groups.length, files, waste };
}

export function planDeleteAll(groups: readonly DuplicateGroup[], kept: KeptMap): { paths: string[]; space: number; skipped: number } {
  const paths: string[] = [];
  let space = 0;
  let skipped = 0;
  for (const g of groups) {
    const k = keptOf(kept, g.hash);
    if (k === -1) {
      skipped += 1;
      continue;
    }
    g.files.forEach((f, i) => {
      if (i === k) return;
      paths.push(f.path);
      space += g.size;
    });
  }
  return { paths, space, skipped };
}

// ---- storage ----

export interface KindSummary {
  kind: string;
  label: string;
  size: number;
  count: number;
}

export interface StorageAnalysis {
  categories: KindSummary[];
  largest_files: FileEntry[];
  /** Largest files inside the program's data folder or a trash folder: counted, never offered for deletion. */
  own_files?: string[];
  total_analyzed: number;
}

/** A row of the listing by kind; `own` marks the program's own files (counted, never offered for deletion). */
export type KindEntry = FileEntry & { own?: boolean };

/** A batch of the listing by kind with the reply's marks applied to its entries. */
export function markOwnEntries(entries: readonly FileEntry[], own: unknown): KindEntry[] {
  const marked = new Set(Array.isArray(own) ? own : []);
  return entries.map((e) => (marked.has(e.path) ? { ...e, own: true } : e));
}

export const KIND_PAGE = 200;
export const LARGEST_SHOWN = 10;

function isFixed(v: VolumeInfo): boolean {
  return v.volume_type === "fixed" || v.volume_type === "internal";
}

export function storageRootsForScope(scope: string, homeDir: string, currentDir: string | null, volumes: readonly VolumeInfo[]): string[] {
  if (scope === "home") {
    if (homeDir) return [homeDir];
    return currentDir ? [currentDir] : [];
  }
  if (scope === "all") return volumes.filter(isFixed).map((v) => v.mount_point);
  return [scope];
}

export function storageDepthForScope(scope: string): number {
  return scope === "home" ? 5 : 8;
}

export function kindPercent(size: number, total: number): number {
  return total > 0 ? (size / total) * 100 : 0;
}

export function allSelected(selection: ReadonlySet<string>, paths: readonly string[]): boolean {
  return paths.length > 0 && paths.every((p) => selection.has(p));
}

/** All of `paths` leave the selection when every one is in it; else all join it. */
export function toggledSelectAll(selection: ReadonlySet<string>, paths: readonly string[]): Set<string> {
  const next = new Set(selection);
  if (allSelected(selection, paths)) for (const p of paths) next.delete(p);
  else for (const p of paths) next.add(p);
  return next;
}

export function selectionEstimate(selection: ReadonlySet<string>, largest: readonly FileEntry[], kindFiles: readonly FileEntry[] | null): number {
  const big = new Map(largest.map((e) => [e.path, e.size]));
  const kind = new Map((kindFiles ?? []).map((e) => [e.path, e.size]));
  let sum = 0;
  for (const p of selection) sum += big.get(p) ?? kind.get(p) ?? 0;
  return sum;
}

export function bySizeDesc<T extends FileEntry>(list: readonly T[]): T[] {
  return [...list].sort((a, b) => b.size - a.size);
}

// ---- drive picker ----

export interface ScopeOption {
  value: string;
  label: string;
}

export function scopeOptions(
  volumes: readonly VolumeInfo[],
  text: { home: string; all: string; removable: string },
  size: (n: number) => string,
): ScopeOption[] {
  const title = (v: VolumeInfo) => `${v.label || v.name} (${v.name})`;
  const fixed = volumes.filter(isFixed);
  const out: ScopeOption[] = [{ value: "home", label: text.home }];
  for (const v of fixed) out.push({ value: v.mount_point, label: `${title(v)} · ${size(v.available)}` });
  if (fixed.length > 1) out.push({ value: "all", label: text.all });
  for (const v of volumes) {
    if (isFixed(v) || v.volume_type === "network") continue;
    out.push({ value: v.mount_point, label: `${title(v)} · ${text.removable}` });
  }
  return out;
}

export interface MenuPlace {
  left: number;
  width: number;
  top?: number;
  bottom?: number;
}

/** Where the picker's menu opens: upwards only when it does not fit below and there is more room above. */
export function menuPlacement(
  button: { left: number; top: number; bottom: number; width: number },
  options: number,
  windowW: number,
  windowH: number,
): MenuPlace {
  const width = Math.max(button.width, 240);
  const left = Math.min(Math.max(8, button.left), Math.max(8, windowW - width - 8));
  const height = options * 32 + 16;
  const below = windowH - button.bottom;
  const above = button.top;
  if (below < height + 8 && above > below) return { left, width, bottom: windowH - button.top + 4 };
  return { left, width, top: button.bottom + 4 };
}
