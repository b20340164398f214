import { appOps } from "../app/app-context";
import { useFields } from "../app/store";
import type { FileEntry } from "../app/types";
import { SearchResultView, SemanticBusy } from "./SearchView";
import { DuplicatesView } from "./DuplicatesView";
import { StorageView } from "./StorageView";

/** The result views that take the place of the folder views. */
export function AnalysisViews({ rows }: { rows: FileEntry[] }) {
  const s = useFields("mainView", "semanticSearching", "storageAnalysis");
  if (s.semanticSearching) return <SemanticBusy />;
  if (s.mainView === "search") return <SearchResultView rows={rows} />;
  if (s.mainView === "duplicates") return <DuplicatesView />;
  if (s.mainView === "storage-analysis" && s.storageAnalysis) return <StorageView />;
  return null;
}
