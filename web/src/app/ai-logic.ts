// Pure rules of the AI screens: the index build's progress line and outcome, which folders may
// become index roots, category colours and the edits a user makes to a classification plan.
import { isSameOrInside, stripTrailingSeps } from "./paths";
import type { TranslateValues, UiKey } from "./i18n-adapter";
import type { IndexRootInfo } from "./types";

type T = (key: UiKey, values?: TranslateValues) => string;

export interface IndexProgress {
  processed: number;
  total: number;
  file_count: number;
  chunk_count: number;
  errors: number;
  elapsed_secs?: number;
  estimated_remaining_secs: number;
  phase: string;
  finished: boolean;
}

/** "/", "\", or a bare drive ("C:", "C:\"): never indexed as a whole. */
export function isWholeDiskRoot(path: string): boolean {
  return path === "/" || path === "\\" || /^[A-Za-z]:\\?$/.test(path);
}

export function progressPct(p: IndexProgress): number {
  return p.total > 0 ? Math.round((p.processed / p.total) * 100) : 0;
}

export function remainingText(secs: number, t: T): string | null {
  if (!(secs >= 1)) return null;
  if (secs < 60) return t("etaSeconds", { n: Math.ceil(secs) });
  return t("etaMinutes", { n: Math.ceil(secs / 60) });
}

function phaseLabel(phase: string, t: T): string {
  if (phase === "metadata") return t("aiSearchIndexMeta");
  if (phase === "native") return t("indexPhaseNative");
  return t("aiSearchIndexing");
}

/** The line under the build's bar: label, counts, percentage and the time left. */
export function progressLine(p: IndexProgress, t: T): string {
  const label = phaseLabel(p.phase, t);
  if (p.total === 0) return `${label}… ${p.processed}`;
  const eta = remainingText(p.estimated_remaining_secs, t);
  const line = `${label} ${p.processed}/${p.total} (${progressPct(p)}%)`;
  return eta ? `${line}  ⏱ ${eta}` : line;
}

export function isFinalProgress(p: IndexProgress): boolean {
  return p.phase === "fulltext" && p.finished;
}

/** The notice that ends a build; a build with errors but stored files counts as a success. */
export function buildOutcome(p: IndexProgress, lastError: string | null, t: T): { failed: boolean; text: string } {
  if (p.errors > 0 && p.file_count === 0) {
    const error = lastError ?? t("indexBuildErrors", { n: p.errors });
    return { failed: true, text: t("indexBuildFailed", { error }) };
  }
  const result = t("indexResultSummary", { count: p.file_count, chunks: p.chunk_count });
  return { failed: false, text: t("indexBuilt", { result }) };
}

/**
 * Why a folder may not get its own index: the whole disk, or an overlap with an indexed root
 * (judged by whole path components, so "Doc" and "Documents" do not overlap). A folder equal to a
 * root is allowed only where the caller means an update of that root.
 */
export function rootProblem(
  path: string,
  roots: readonly IndexRootInfo[],
  sep: string,
  equalAllowed: boolean,
): "aiScopeWholeDisk" | "indexRootOverlap" | null {
  if (isWholeDiskRoot(path)) return "aiScopeWholeDisk";
  const p = stripTrailingSeps(path);
  for (const r of roots) {
    const root = stripTrailingSeps(r.root);
    if (root === p) {
      if (equalAllowed) continue;
      return "indexRootOverlap";
    }
    if (isSameOrInside(root, p, sep) || isSameOrInside(p, root, sep)) return "indexRootOverlap";
  }
  return null;
}

/** The last "/"-separated part of a root, or the whole root when it has none. */
export function rootLabel(root: string): string {
  const parts = root.split("/").filter((x) => x !== "");
  return parts.length ? parts[parts.length - 1] : root;
}

// ---- classification ----

export interface ClassifyItem {
  file_path: string;
  file_name: string;
  category: string;
  category_id: string;
  tag: string;
  target_folder: string;
  confidence: number;
  is_protected: boolean;
  protection_reason: string;
}

export interface ClassifyPlan {
  categories: Record<string, ClassifyItem[]>;
  category_ids: Record<string, string>;
  unclassified: ClassifyItem[];
  protected: ClassifyItem[];
  total_files: number;
  confidence_avg: number;
}

export interface ClassifyProgress {
  processed: number;
  total: number;
  phase: string;
}

export const CATEGORY_COLORS: Readonly<Record<string, string>> = {
  work: "#3b82f6", life: "#f97316", education: "#8b5cf6", family: "#ec4899", assets: "#d97706",
  media: "#06b6d4", finance: "#10b981", tech: "#3b82f6", hr: "#f97316", project: "#6366f1",
  marketing: "#ec4899", legal: "#ef4444", meeting: "#06b6d4", personal: "#8b5cf6", health: "#f43f5e",
  household: "#d97706", recipe: "#65a30d", travel: "#0ea5e9", insurance: "#14b8a6", shopping: "#c026d3",
  resume: "#4f46e5", study: "#2563eb", exam: "#dc2626", language: "#059669", kids_edu: "#7c3aed",
  kids_health: "#e11d48", identity: "#475569", assets_doc: "#92400e", media_files: "#0e7490", design: "#d946ef",
};

export const CATEGORY_PALETTE = [
  "#3b82f6", "#10b981", "#f97316", "#8b5cf6", "#ec4899", "#06b6d4",
  "#d97706", "#14b8a6", "#6366f1", "#f43f5e", "#65a30d", "#c026d3",
] as const;

/** djb2 over UTF-16 code units, kept to 32 bits. */
export function djb2(text: string): number {
  let h = 5381;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 33) + text.charCodeAt(i)) >>> 0;
  return h;
}

export function categoryColor(id: string | null | undefined, name: string): string {
  if (id && Object.hasOwn(CATEGORY_COLORS, id)) return CATEGORY_COLORS[id];
  return CATEGORY_PALETTE[djb2(name) % CATEGORY_PALETTE.length];
}

/** The id a category's label and colour come from. */
export function categoryIdOf(plan: ClassifyPlan, key: string): string {
  return plan.category_ids[key] ?? plan.categories[key]?.[0]?.category_id ?? "";
}

/** Non-empty categories, largest first; equal counts keep the plan's order. */
export function orderedCategories(plan: ClassifyPlan): [string, ClassifyItem[]][] {
  return Object.entries(plan.categories)
    .filter(([, items]) => items.length > 0)
    .sort((a, b) => b[1].length - a[1].length);
}

/** A category name becomes a folder name: nothing that leaves the folder or names no folder. */
export function validFolderName(name: string): boolean {
  return name !== "." && name !== ".." && !/[/\\\0]/.test(name);
}

export type RenameResult =
  | { kind: "unchanged" }
  | { kind: "refused"; key: "catRenameExists" | "invalidFolderName" }
  | { kind: "renamed"; name: string; plan: ClassifyPlan };

function retarget(folder: string, name: string): string {
  const cut = Math.max(folder.lastIndexOf("/"), folder.lastIndexOf("\\"));
  return `${cut < 0 ? folder : folder.slice(0, cut)}/${name}`;
}

export function renameCategory(plan: ClassifyPlan, oldKey: string, text: string): RenameResult {
  const n = text.trim();
  if (n === "" || n === oldKey || !Object.hasOwn(plan.categories, oldKey)) return { kind: "unchanged" };
  if (Object.hasOwn(plan.categories, n)) return { kind: "refused", key: "catRenameExists" };
  if (!validFolderName(n)) return { kind: "refused", key: "invalidFolderName" };
  const categories: Record<string, ClassifyItem[]> = {};
  for (const [key, items] of Object.entries(plan.categories)) {
    if (key !== oldKey) {
      categories[key] = items;
      continue;
    }
    categories[n] = items.map((it) => ({
      ...it,
      category: n,
      tag: n,
      category_id: "",
      target_folder: it.target_folder ? retarget(it.target_folder, n) : it.target_folder,
    }));
  }
  const category_ids = { ...plan.category_ids };
  delete category_ids[oldKey];
  return { kind: "renamed", name: n, plan: { ...plan, categories, category_ids } };
}

/** The category leaves the plan; its items go, unchanged, to the unclassified ones. */
export function deleteCategory(plan: ClassifyPlan, key: string): { plan: ClassifyPlan; count: number } {
  const items = plan.categories[key] ?? [];
  const categories = { ...plan.categories };
  delete categories[key];
  const category_ids = { ...plan.category_ids };
  delete category_ids[key];
  return { plan: { ...plan, categories, category_ids, unclassified: [...plan.unclassified, ...items] }, count: items.length };
}

/** The category with the most unprotected items; the first in the plan's order wins a tie. */
export function appliedTagOf(plan: ClassifyPlan): string | null {
  let best: string | null = null;
  let most = 0;
  for (const [key, items] of Object.entries(plan.categories)) {
    const n = items.filter((it) => !it.is_protected).length;
    if (n > most) {
      best = key;
      most = n;
    }
  }
  return best;
}

export function unprotectedCount(plan: ClassifyPlan): number {
  let n = 0;
  for (const items of Object.values(plan.categories)) n += items.filter((it) => !it.is_protected).length;
  return n;
}

const FAILED = "Failed: ";
const SKIPPED = "Skipped (protected): ";

/** What a move run did, from its result lines. */
export function moveReport(lines: readonly string[]): { moved: number; failed: string[] } {
  let moved = 0;
  const failed: string[] = [];
  for (const line of lines) {
    if (line.startsWith(FAILED)) failed.push(line);
    else if (!line.startsWith(SKIPPED)) moved += 1;
  }
  return { moved, failed };
}

/** The size of the model and tokenizer download, for texts shown before it ran. */
export const MODEL_DOWNLOAD_SIZE = "120 MB";

/**
 * The reason of a failed model download: the native text already opens with the English
 * prefix the notice translates, which would otherwise be read twice.
 */
export function downloadFailureReason(err: unknown): string {
  return String(err).replace(/^Model download failed: /, "");
}

/**
 * The folders a move run of `plan` moves files into (each file's category folder beside it,
 * made where missing), in order, and the distinct places they are made in.
 */
export function moveTargets(plan: ClassifyPlan): { folders: string[]; places: string[] } {
  const folders = new Set<string>();
  for (const items of Object.values(plan.categories))
    for (const it of items) if (!it.is_protected && it.target_folder) folders.add(it.target_folder);
  const sorted = [...folders].sort();
  const places = new Set(sorted.map((f) => f.slice(0, Math.max(f.lastIndexOf("/"), 1))));
  return { folders: sorted, places: [...places] };
}
