// Records shared by the search and analysis slices, and what a delete leaves of every result view.
import type { FileEntry } from "./types";
import { removeDuplicatePath, type ContentHit } from "./search-logic";
import type { AppState } from "./store";

export type SearchScope = "cwd" | "machine";

export interface SemanticInfo {
  roots: string[];
  files: number;
  query: string;
}

export interface SearchSnapshot {
  query: string;
  contentSearchMode: boolean;
  searchScope: SearchScope;
  searchResults: FileEntry[] | null;
  semanticResults: FileEntry[] | null;
  contentSearchResults: ContentHit[];
  searchShown: number;
  contentShown: number;
}

export interface DuplicatesProgress {
  task_id: number | null;
  phase: string;
  scanned: number;
  candidates_total: number | null;
}

type RemovableRows = Pick<
  AppState,
  "selection" | "nameResults" | "semanticResults" | "duplicateGroups" | "keptIndex" | "kindFiles" | "storageAnalysis" | "storageSelection"
>;

/**
 * What every result view looks like once `gone` paths have really left (trashed or deleted):
 * only those rows go, so items that failed stay visible where they were.
 */
export function withoutRemovedPaths(prev: RemovableRows, gone: ReadonlySet<string>): RemovableRows {
  let groups = prev.duplicateGroups;
  let kept = prev.keptIndex;
  for (const path of gone) {
    const r = removeDuplicatePath(groups, kept, path);
    groups = r.groups;
    kept = r.kept;
  }
  const keep = (e: FileEntry) => !gone.has(e.path);
  return {
    selection: new Set([...prev.selection].filter((p) => !gone.has(p))),
    nameResults: prev.nameResults ? prev.nameResults.filter(keep) : prev.nameResults,
    semanticResults: prev.semanticResults ? prev.semanticResults.filter(keep) : prev.semanticResults,
    duplicateGroups: groups,
    keptIndex: kept,
    kindFiles: prev.kindFiles ? prev.kindFiles.filter(keep) : prev.kindFiles,
    storageAnalysis: prev.storageAnalysis
      ? { ...prev.storageAnalysis, largest_files: prev.storageAnalysis.largest_files.filter(keep) }
      : prev.storageAnalysis,
    storageSelection: new Set([...prev.storageSelection].filter((p) => !gone.has(p))),
  };
}
