// The search and analysis operations under one name, for views that use several of them.
import * as search from "./search";
import * as analysis from "./analysis";

export const searchOps = {
  setQuery: search.setQuery,
  submitQuery: search.submitQuery,
  clearQuery: search.clearQuery,
  runFileSearch: search.runFileSearch,
  cancelFileSearch: search.cancelFileSearch,
  setContentSearchMode: search.setContentSearchMode,
  setSearchScope: search.setSearchScope,
  setAiSearchMode: search.setAiSearchMode,
  runSemanticSearch: search.runSemanticSearch,
  leaveResults: search.leaveResults,
  openResultFolder: search.openResultFolder,
  restoreSearchSnapshot: search.restoreSearchSnapshot,
  dropSearchSnapshot: search.dropSearchSnapshot,
  fallbackToKeywordSearch: search.fallbackToKeywordSearch,
  startDuplicateScan: analysis.startDuplicateScan,
  stopDuplicateScan: analysis.stopDuplicateScan,
  closeDuplicates: analysis.closeDuplicates,
  deleteAllDuplicates: analysis.deleteAllDuplicates,
  setKept: analysis.setKept,
  showAllOfGroup: analysis.showAllOfGroup,
  askDeleteOne: analysis.askDeleteOne,
  runStorageAnalysis: analysis.runStorageAnalysis,
  setStorageScope: analysis.setStorageScope,
  listKindFiles: analysis.listKindFiles,
  closeKindList: analysis.closeKindList,
  closeStorage: analysis.closeStorage,
  toggleStorageSelection: analysis.toggleStorageSelection,
  toggleStorageSelectAll: analysis.toggleStorageSelectAll,
  deleteStorageSelection: analysis.deleteStorageSelection,
};

export type SearchOps = typeof searchOps;

export function useSearchOps(): SearchOps {
  return searchOps;
}
