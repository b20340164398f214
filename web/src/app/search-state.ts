import type { FileEntry } from "./types";
import { removeDuplicatePath, type ContentHit, type DuplicateGroup, type KeptMap, type StorageAnalysis } from "./search-logic";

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

export interface PendingDelete {
  paths: string[];
  count: number;
  space: number;
}

export interface PendingSingleDelete {
  path: string;
  name: string;
  source: "duplicate" | "storage" | string;
}

/** State of the search, duplicates and storage views; part of the application state. */
export interface SearchState {
  aiSearchMode: boolean;
  contentSearchMode: boolean;
  searchScope: SearchScope;
  contentResults: ContentHit[];
  nameSearching: boolean;
  contentSearching: boolean;
  semanticSearching: boolean;
  nameShown: number;
  contentShown: number;
  semanticInfo: SemanticInfo | null;
  semanticResultRoots: Record<string, string>;
  searchSnapshot: SearchSnapshot | null;
  duplicateGroups: DuplicateGroup[];
  keptIndex: KeptMap;
  groupShown: Record<string, number>;
  duplicateScanning: boolean;
  duplicateError: string;
  duplicateProgress: DuplicatesProgress | null;
  storageAnalysis: StorageAnalysis | null;
  storageKind: string | null;
  kindFiles: FileEntry[] | null;
  kindListing: boolean;
  kindFilesShowAll: boolean;
  storageSelection: Set<string>;
  storageScope: string;
  pendingDelete: PendingDelete | null;
  pendingSingleDelete: PendingSingleDelete | null;
}

export const initialSearchState: SearchState = {
  aiSearchMode: false,
  contentSearchMode: false,
  searchScope: "cwd",
  contentResults: [],
  nameSearching: false,
  contentSearching: false,
  semanticSearching: false,
  nameShown: 500,
  contentShown: 500,
  semanticInfo: null,
  semanticResultRoots: {},
  searchSnapshot: null,
  duplicateGroups: [],
  keptIndex: {},
  groupShown: {},
  duplicateScanning: false,
  duplicateError: "",
  duplicateProgress: null,
  storageAnalysis: null,
  storageKind: null,
  kindFiles: null,
  kindListing: false,
  kindFilesShowAll: false,
  storageSelection: new Set(),
  storageScope: "home",
  pendingDelete: null,
  pendingSingleDelete: null,
};

interface RemovableRows {
  selection: Set<string>;
  nameResults: FileEntry[] | null;
  semanticResults: FileEntry[] | null;
}

/**
 * What every result view looks like once `gone` paths have really left (trashed or deleted):
 * only those rows go, so items that failed stay visible where they were.
 */
export function withoutRemovedPaths(
  prev: SearchState & RemovableRows,
  gone: ReadonlySet<string>,
): Partial<SearchState> & RemovableRows {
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
