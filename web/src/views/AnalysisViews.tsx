import { appOps } from "../app/app-context";
import { useFields } from "../app/store";
import type { FileEntry } from "../app/types";
import { SearchResultView } from "./SearchView";
import { AiBusy } from "./ai/Mascot";
import { ClassifyView } from "./ai/ClassifyView";
import { classifyViewActive, useAiSelect } from "../app/ai-store";
import { DuplicatesView } from "./DuplicatesView";
import { StorageView } from "./StorageView";

/** The result views that take the place of the folder views. */
export function AnalysisViews({ rows }: { rows: FileEntry[] }) {
  const s = useFields("mainView", "semanticSearching", "storageAnalysis");
  const classifyShown = useAiSelect(classifyViewActive);
  if (s.semanticSearching) return <AiBusy />;
  if (s.mainView === "search") return <SearchResultView rows={rows} />;
  if (s.mainView === "duplicates") return <DuplicatesView />;
  if (s.mainView === "storage-analysis" && s.storageAnalysis) return <StorageView />;
  if (s.mainView === "ai-classify" && classifyShown) return <ClassifyView />;
  return null;
}
