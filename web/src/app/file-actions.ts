// Pure rules of the file actions, kept apart from the views so they can be tested alone.

import { stripTrailingSeps } from "./paths";

/** The front end's own clipboard; the system clipboard mirrors its paths. */
export interface InternalClipboard {
  paths: string[];
  op: "copy" | "cut";
  /** The system clipboard took the paths: from then on it holds the newest copy, ours or not. */
  mirrored?: boolean;
}

/** A batch delete awaiting confirmation; `space` is 0 when no size is known. */
export interface PendingDelete {
  paths: string[];
  count: number;
  space: number;
}

export interface TrashItem {
  name: string;
  original_path: string;
  trash_path: string;
  deleted_at: number;
  size: number;
  is_dir: boolean;
}

export interface TrashGroup {
  dir: string;
  items: TrashItem[];
  totalSize: number;
  latest: number;
}

/** 0 too weak, 1 medium, 2 strong; the native side checks again on export. */
export function passwordStrength(text: string): 0 | 1 | 2 {
  if (text === "") return 0;
  let lower = false;
  let upper = false;
  let digit = false;
  let other = false;
  for (const ch of text) {
    if (ch >= "a" && ch <= "z") lower = true;
    else if (ch >= "A" && ch <= "Z") upper = true;
    else if (ch >= "0" && ch <= "9") digit = true;
    else other = true;
  }
  const classes = Number(lower) + Number(upper) + Number(digit) + Number(other);
  // Length in code points: an emoji is one character typed, not two.
  const length = Array.from(text).length;
  if (length < 8 || classes < 2) return 0;
  if (length < 12 && classes < 3) return 1;
  return 2;
}

function trashParent(original: string): string {
  const cut = Math.max(original.lastIndexOf("/"), original.lastIndexOf("\\"));
  return cut > 0 ? original.slice(0, cut) : original;
}

export function groupTrashByFolder(items: TrashItem[]): TrashGroup[] {
  const groups = new Map<string, TrashGroup>();
  for (const item of items) {
    const dir = trashParent(item.original_path);
    let g = groups.get(dir);
    if (!g) {
      g = { dir, items: [], totalSize: 0, latest: -Infinity };
      groups.set(dir, g);
    }
    g.items.push(item);
    g.totalSize += item.size || 0;
    g.latest = Math.max(g.latest, item.deleted_at);
  }
  const out = Array.from(groups.values());
  for (const g of out) g.items.sort((a, b) => b.deleted_at - a.deleted_at);
  // Array sort is stable, so groups with equal times keep their order of first appearance.
  out.sort((a, b) => b.latest - a.latest);
  return out;
}

export const UNKNOWN_GROUP = "__unknown__";

export function trashGroupKey(g: TrashGroup): string {
  return g.dir === "" ? UNKNOWN_GROUP : g.dir;
}

/**
 * What a paste copies or moves: the system clipboard wins when it holds files (another program
 * may have put them there); it is a move only when it still holds our own cut list.
 */
export function pasteSource(
  system: string[],
  internal: InternalClipboard | null,
): { paths: string[]; op: "copy" | "cut"; fromInternal: boolean } | null {
  if (system.length > 0) {
    const op = internal && internal.paths[0] === system[0] ? internal.op : "copy";
    return { paths: system, op, fromInternal: false };
  }
  if (!internal || internal.paths.length === 0) return null;
  // The system clipboard had our paths and now holds no files: another program copied
  // something since, and the newest clipboard wins, so there is nothing to paste.
  if (internal.mirrored) return null;
  return { paths: internal.paths, op: internal.op, fromInternal: true };
}

/**
 * A typed folder name must stay one component of the current folder: separators or dot names
 * would create folders elsewhere.
 */
export function validFolderName(raw: string): string | null {
  const name = raw.trim();
  if (name === "" || name === "." || name === "..") return null;
  if (/[/\\\0]/.test(name)) return null;
  return name;
}

const MENU_W = 260;
const MENU_H = 300;

export function clampMenuPosition(x: number, y: number, width: number, height: number): { x: number; y: number } {
  const nx = x + MENU_W > width ? width - MENU_W - 8 : x;
  const ny = y + MENU_H > height ? Math.max(8, height - 308) : y;
  return { x: nx, y: ny };
}

/** The folder an archive extracts into: its name less a final ".zip" of any case. */
export function extractDestName(name: string): string {
  return name.replace(/\.zip$/i, "");
}

/**
 * A compress or extract reply that left out only some items: the archive or folder was made and
 * holds the rest, so the page reports it as made and names what it left out. Null for any other
 * error, after which nothing was made.
 */
export function partlyDone(error: string): { made: string; left: string } | null {
  const m = /^(?:Archive (.+?) written without|Extracted into (.+?) except): (.+)$/s.exec(error);
  return m ? { made: m[1] ?? m[2], left: m[3] } : null;
}

/** "archive-2026-12-17T05-01-02.zip" in UTC. */
export function batchArchiveName(now: Date): string {
  return `archive-${now.toISOString().slice(0, 19).replace(/[:.]/g, "-")}.zip`;
}

export function lastComponent(p: string): string {
  const trimmed = stripTrailingSeps(p);
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  return cut < 0 ? trimmed : trimmed.slice(cut + 1);
}

export function isZipPath(p: string): boolean {
  return p.toLowerCase().endsWith(".zip");
}

/** Writes text to the system clipboard, falling back to the page's copy command. */
export async function copyTextToClipboard(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    try {
      const area = document.createElement("textarea");
      area.value = text;
      area.style.position = "fixed";
      area.style.opacity = "0";
      area.style.left = "-9999px";
      document.body.appendChild(area);
      area.select();
      const ok = document.execCommand("copy");
      area.remove();
      return ok;
    } catch {
      return false;
    }
  }
}

/** The batch-trash notice: one text that states both what moved and what did not. */
export function batchTrashNotice(moved: number, failed: number, t: (k: "deletedCount" | "deleteFailedCount", v: Record<string, number>) => string): string {
  if (failed === 0) return t("deletedCount", { count: moved });
  return `${t("deletedCount", { count: moved })} · ${t("deleteFailedCount", { n: failed })}`;
}

/** The reply of a "Restore all": ids of the items that stayed, why, and where renamed ones went. */
export interface RestoreSummary {
  restored: number;
  failed: string[];
  reasons?: string[];
  renamed?: string[];
}

type RestoreKeys = "trashRestoredCount" | "trashRestoredRenamed" | "trashNotRestored";

/**
 * The notice of a "Restore all": how many came back, which came back under a new name, and
 * which stayed in the trash with the reason for each, named as the trash list names them.
 */
export function restoreReport(
  s: RestoreSummary,
  items: TrashItem[],
  t: (k: RestoreKeys, v: Record<string, string | number>) => string,
): string {
  const nameOf = new Map(items.map((i) => [i.trash_path, i.name]));
  const parts = [t("trashRestoredCount", { count: s.restored })];
  const renamed = s.renamed ?? [];
  if (renamed.length) parts.push(t("trashRestoredRenamed", { names: renamed.map(lastComponent).join(", ") }));
  if (s.failed.length) {
    const stayed = s.failed.map((id, i) => {
      const why = s.reasons?.[i];
      const name = nameOf.get(id) ?? lastComponent(id);
      return why ? `${name} (${why})` : name;
    });
    parts.push(t("trashNotRestored", { items: stayed.join("; ") }));
  }
  return parts.join(" · ");
}
