import type { FileEntry, MainView, SortKey } from "./types";

export interface VisibleSource {
  mainView: MainView;
  entries: FileEntry[];
  tagFilter: string | null;
  tagFilterEntries: FileEntry[] | null;
  nameResults: FileEntry[] | null;
  semanticResults: FileEntry[] | null;
  /** The user picked a sort column since the semantic results came: until then they keep their rank. */
  semanticSorted: boolean;
  query: string;
  sortKey: SortKey;
  sortAscending: boolean;
}

const collator = new Intl.Collator();

export function compareEntries(a: FileEntry, b: FileEntry, key: SortKey, ascending: boolean): number {
  if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
  let c: number;
  switch (key) {
    case "size":
      c = a.size - b.size;
      break;
    case "modified":
      c = a.modified - b.modified;
      break;
    case "kind":
      c = collator.compare(a.kind, b.kind);
      break;
    default:
      c = collator.compare(a.name.toLowerCase(), b.name.toLowerCase());
  }
  return ascending ? c : -c;
}

/** The rows the folder and result views draw: source, name filter, then a stable sort. */
export function visibleEntries(s: VisibleSource): FileEntry[] {
  let source: FileEntry[];
  const semantic = s.mainView === "search" && s.semanticResults !== null;
  if (s.mainView === "search") source = s.semanticResults ?? s.nameResults ?? [];
  else if (s.tagFilter !== null) source = s.tagFilterEntries ?? [];
  else source = s.entries;

  let rows = source;
  // A "*" means "anything" to the native name search, so the filter must not look for it
  // literally or "*.pdf" would hide every PDF.
  const needle = s.query.replace(/\*/g, "").toLowerCase();
  if (!semantic && needle !== "") rows = source.filter((e) => e.name.toLowerCase().includes(needle));
  // The reply is ranked best match first; a name order would bury the best match.
  if (semantic && !s.semanticSorted) return rows;

  const keyed = rows.map((e, i) => ({ e, i, n: s.sortKey === "name" ? e.name.toLowerCase() : "" }));
  keyed.sort((x, y) => {
    let c: number;
    if (x.e.is_dir !== y.e.is_dir) return x.e.is_dir ? -1 : 1;
    if (s.sortKey === "name") c = collator.compare(x.n, y.n);
    else c = compareEntries(x.e, y.e, s.sortKey, true);
    if (!s.sortAscending) c = -c;
    return c !== 0 ? c : x.i - y.i;
  });
  return keyed.map((k) => k.e);
}

export function toggledSort(key: SortKey, ascending: boolean, clicked: SortKey): [SortKey, boolean] {
  return clicked === key ? [key, !ascending] : [clicked, true];
}

export interface StatusSource {
  mainView: MainView;
  contentSearchMode: boolean;
  nameResults: FileEntry[] | null;
  semanticResults: FileEntry[] | null;
  contentResults: { path: string }[];
  duplicateGroups: { size: number; files: unknown[] }[];
  storageAnalysis: { categories: { size: number; count: number }[] } | null;
  storageKind: string | null;
  kindFiles: FileEntry[] | null;
}

/**
 * What the status bar counts: the items the view in front shows, and their total size where the
 * view knows it (content hits and the classification screen have none); null counts nothing.
 */
export function statusFigures(s: StatusSource, rows: FileEntry[]): { count: number; size: number | null } | null {
  // A folder's own size is its directory record, not what it holds: the views show "—" for it.
  const sum = (list: FileEntry[]) => list.reduce((n, e) => n + (e.is_dir ? 0 : e.size || 0), 0);
  switch (s.mainView) {
    case "files":
      return { count: rows.length, size: sum(rows) };
    case "search":
      if (s.semanticResults === null && s.nameResults === null && s.contentSearchMode)
        return { count: s.contentResults.length, size: null };
      return { count: rows.length, size: sum(rows) };
    case "duplicates": {
      let count = 0;
      let size = 0;
      for (const g of s.duplicateGroups) {
        count += g.files.length;
        size += g.size * g.files.length;
      }
      return { count, size };
    }
    case "storage-analysis":
      if (s.storageKind !== null && s.kindFiles !== null) return { count: s.kindFiles.length, size: sum(s.kindFiles) };
      if (!s.storageAnalysis) return null;
      return {
        count: s.storageAnalysis.categories.reduce((n, c) => n + c.count, 0),
        size: s.storageAnalysis.categories.reduce((n, c) => n + c.size, 0),
      };
    default:
      return null;
  }
}
