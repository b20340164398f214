import type { FileEntry, MainView, SortKey } from "./types";

export interface VisibleSource {
  mainView: MainView;
  entries: FileEntry[];
  tagFilter: string | null;
  tagFilterEntries: FileEntry[] | null;
  nameResults: FileEntry[] | null;
  semanticResults: FileEntry[] | null;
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
