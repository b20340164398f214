import { useMemo } from "react";
import { useFields } from "./store";
import { visibleEntries } from "./visible";
import { tagsByPath } from "./tags";
import type { FileEntry, TagInfo } from "./types";

/** The rows the main view shows now (folder, tag filter or results), filtered and sorted. */
export function useVisibleRows(): FileEntry[] {
  const s = useFields("mainView", "entries", "tagFilter", "tagFilterEntries", "nameResults", "semanticResults", "semanticSorted", "query", "sortKey", "sortAscending");
  return useMemo(
    () => visibleEntries(s),
    [s],
  );
}

/** The tags of a path, for the chips of every view. */
export function useTagsOf(): (path: string) => TagInfo[] {
  const s = useFields("tags", "tagFiles");
  return useMemo(() => {
    const m = tagsByPath(s.tags, s.tagFiles);
    return (p: string) => m.get(p) ?? [];
  }, [s]);
}
