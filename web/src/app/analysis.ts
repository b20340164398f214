// Analysis views: the duplicate finder and the storage analysis with its per-kind listing.
import type { Unlisten } from "../shell/shell";
import { call } from "./native";
import { getState, setState, type AppState } from "./store";
import { closeModal, notify, openModal, runBusy } from "./dialogs";
import { refresh } from "./navigation";
import { translate } from "./i18n-adapter";
import { BatchBuffer } from "./batch-buffer";
import { RunTracker } from "./run-tracker";
import { cancelRun, endRun, listenAll } from "./search";
import { requestDelete } from "./side-store";
import {
  bySizeDesc,
  markOwnEntries,
  mergeGroups,
  removeDuplicatePath,
  planDeleteAll,
  selectionEstimate,
  storageDepthForScope,
  storageRootsForScope,
  toggledSelectAll,
  type DuplicateGroup,
  type KeptMap,
  type KindEntry,
  type StorageAnalysis,
} from "./search-logic";
import type { DuplicatesProgress } from "./search-state";
import type { FileEntry } from "./types";

export interface AnalysisSlice {
  duplicateGroups: DuplicateGroup[];
  keptIndex: KeptMap;
  groupShown: Record<string, number>;
  duplicateScanning: boolean;
  duplicateError: string;
  duplicateProgress: DuplicatesProgress | null;
  storageAnalysis: StorageAnalysis | null;
  storageKind: string | null;
  kindFiles: KindEntry[] | null;
  kindListing: boolean;
  kindFilesShowAll: boolean;
  storageSelection: Set<string>;
}

export const initialAnalysisSlice: AnalysisSlice = {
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
};

const dup = new RunTracker();
const kind = new RunTracker();
/** Called by the store when a new page starts. */
export function resetAnalysisRuntime(): void {
  cancelRun(dup.id);
  dup.invalidate();
  cancelRun(kind.id);
  kind.invalidate();
}


// ---- duplicates ----

export async function startDuplicateScan(): Promise<void> {
  const root = getState().currentDir;
  if (root === null || dup.id !== 0) return;
  const id = dup.start();
  setState({
    duplicateScanning: true,
    duplicateError: "",
    duplicateGroups: [],
    keptIndex: {},
    groupShown: {},
    duplicateProgress: null,
    mainView: "duplicates",
  });
  const buf = new BatchBuffer<DuplicateGroup>((groups) => {
    if (!dup.isCurrent(id)) return;
    setState((prev) => {
      const m = mergeGroups(prev.duplicateGroups, groups, prev.keptIndex);
      return { duplicateGroups: m.groups, keptIndex: m.kept };
    });
  });
  let stops: Unlisten[] = [];
  try {
    stops = await listenAll([
      ["duplicates-partial", (p) => dup.accepts(p?.task_id, id) && Array.isArray(p.groups) && buf.push(p.groups)],
      ["duplicates-progress", (p: DuplicatesProgress) => dup.accepts(p?.task_id, id) && setState({ duplicateProgress: p })],
    ]);
    if (!dup.isCurrent(id)) return;
    const reply = await call<{ total_groups: number; cancelled: boolean }>("find_duplicates", { root, taskId: id });
    if (!dup.isCurrent(id)) return;
    buf.flush();
    if (reply?.cancelled) notify(translate("scanCancelled"));
    else if ((reply?.total_groups ?? 0) > 0) notify(translate("scanCompleteFound", { count: reply.total_groups }));
    else notify(translate("scanCompleteNone"));
  } catch (err) {
    if (dup.isCurrent(id)) setState({ duplicateError: String(err) });
  } finally {
    endRun(dup, id, buf, stops, () => setState({ duplicateScanning: false }));
  }
}

export function stopDuplicateScan(): void {
  cancelRun(dup.id);
}

/** Leaves the view: a running scan is cancelled so that a new one can start at once. */
export function closeDuplicates(): void {
  cancelRun(dup.id);
  dup.invalidate();
  setState({
    duplicateScanning: false,
    duplicateGroups: [],
    keptIndex: {},
    groupShown: {},
    duplicateError: "",
    duplicateProgress: null,
    mainView: "files",
  });
}

export function deleteAllDuplicates(): void {
  const st = getState();
  const plan = planDeleteAll(st.duplicateGroups, st.keptIndex);
  if (plan.paths.length === 0) {
    notify(translate(plan.skipped > 0 ? "dupAllGroupsSkipped" : "noFilesToDelete"));
    return;
  }
  if (plan.skipped > 0) notify(translate("dupGroupsSkipped", { n: plan.skipped }));
  requestDelete(plan.paths, plan.space);
}

export function setKept(hash: string, index: number): void {
  setState((prev) => ({ keptIndex: { ...prev.keptIndex, [hash]: index } }));
}

export function showAllOfGroup(hash: string, count: number): void {
  setState((prev) => ({ groupShown: { ...prev.groupShown, [hash]: count } }));
}

/** The one confirmation of a single delete from the duplicate or storage view. */
export function askDeleteOne(entry: FileEntry, source: "duplicate" | "storage"): void {
  openModal("single-delete");
  setState({ pendingSingleDelete: { path: entry.path, name: entry.name, source } });
}

/** The single delete confirmed: to the trash, then only that row leaves the views. */
export async function confirmSingleDelete(): Promise<void> {
  const pending = getState().pendingSingleDelete;
  closeModal();
  if (!pending) return;
  try {
    await runBusy(translate("busyDeleting"), () => call("move_to_trash", { path: pending.path }));
  } catch (err) {
    notify(translate("deleteFailed", { error: String(err) }));
    return;
  }
  setState((prev) => {
    const patch: Partial<AppState> = {};
    if (pending.source === "duplicate" && prev.mainView === "duplicates") {
      const r = removeDuplicatePath(prev.duplicateGroups, prev.keptIndex, pending.path);
      patch.duplicateGroups = r.groups;
      patch.keptIndex = r.kept;
    }
    if (pending.source === "storage" && prev.storageAnalysis)
      patch.storageAnalysis = {
        ...prev.storageAnalysis,
        largest_files: prev.storageAnalysis.largest_files.filter((e) => e.path !== pending.path),
      };
    if (prev.kindFiles) patch.kindFiles = prev.kindFiles.filter((e) => e.path !== pending.path);
    if (prev.storageSelection.has(pending.path)) {
      const sel = new Set(prev.storageSelection);
      sel.delete(pending.path);
      patch.storageSelection = sel;
    }
    return patch;
  });
  await refresh();
  notify(translate("deletedName", { name: pending.name }));
}

// ---- storage ----

function stopKindListing(): void {
  cancelRun(kind.id);
  kind.invalidate();
}

/** Analyses the one storage scope (or `scope`, which then becomes it) and shows the result. */
export async function runStorageAnalysis(scope?: string): Promise<void> {
  const st = getState();
  if (st.currentDir === null) return;
  const sc = scope ?? st.storageScope;
  if (scope !== undefined && scope !== st.storageScope) setState({ storageScope: scope });
  const roots = storageRootsForScope(sc, st.homeDir, st.currentDir, st.volumes);
  try {
    const reply = await runBusy(translate("busyStorage"), () =>
      call<StorageAnalysis>("analyze_storage", { roots, maxDepth: storageDepthForScope(sc) }),
    );
    // A newer scope was chosen while this one ran: its own run will show its figures.
    if (getState().storageScope !== sc) return;
    stopKindListing();
    setState({
      storageAnalysis: {
        categories: Array.isArray(reply?.categories) ? reply.categories : [],
        largest_files: Array.isArray(reply?.largest_files) ? reply.largest_files : [],
        own_files: Array.isArray(reply?.own_files) ? reply.own_files : [],
        total_analyzed: reply?.total_analyzed ?? 0,
      },
      storageKind: null,
      kindFiles: null,
      kindListing: false,
      kindFilesShowAll: false,
      storageSelection: new Set(),
      mainView: "storage-analysis",
    });
  } catch (err) {
    notify(translate("analysisFailed", { error: String(err) }));
  }
}

export function setStorageScope(scope: string): void {
  void runStorageAnalysis(scope);
}

export async function listKindFiles(k: string): Promise<void> {
  // Another kind replaces the running listing instead of being ignored until it ends.
  stopKindListing();
  const st = getState();
  const id = kind.start();
  setState({ storageKind: k, kindListing: true, kindFilesShowAll: false, storageSelection: new Set(), kindFiles: [] });
  const buf = new BatchBuffer<KindEntry>((entries) => {
    if (kind.isCurrent(id)) setState((prev) => ({ kindFiles: bySizeDesc([...(prev.kindFiles ?? []), ...entries]) }));
  });
  let stops: Unlisten[] = [];
  try {
    stops = await listenAll([
      ["kind-files-partial", (p) => kind.accepts(p?.task_id, id) && Array.isArray(p.entries) && buf.push(markOwnEntries(p.entries, p.own_files))],
    ]);
    if (!kind.isCurrent(id)) return;
    await call("list_files_by_kind", {
      taskId: id,
      roots: storageRootsForScope(st.storageScope, st.homeDir, st.currentDir ?? st.homeDir, st.volumes),
      maxDepth: storageDepthForScope(st.storageScope),
      kinds: [k],
    });
    if (kind.isCurrent(id)) buf.flush();
  } catch (err) {
    if (kind.isCurrent(id)) {
      notify(translate("analysisFailed", { error: String(err) }));
      setState({ storageKind: null, kindFiles: null });
    }
  } finally {
    endRun(kind, id, buf, stops, () => setState({ kindListing: false }));
  }
}

export function closeKindList(): void {
  stopKindListing();
  setState({ storageKind: null, kindFiles: null, kindListing: false, kindFilesShowAll: false, storageSelection: new Set() });
}

export function closeStorage(): void {
  closeKindList();
  setState({ storageAnalysis: null, mainView: "files" });
}

export function toggleStorageSelection(path: string): void {
  setState((prev) => {
    const next = new Set(prev.storageSelection);
    if (next.has(path)) next.delete(path);
    else next.add(path);
    return { storageSelection: next };
  });
}

export function toggleStorageSelectAll(paths: string[]): void {
  setState((prev) => ({ storageSelection: toggledSelectAll(prev.storageSelection, paths) }));
}

export function deleteStorageSelection(): void {
  const st = getState();
  if (st.storageSelection.size === 0) return;
  const paths = [...st.storageSelection];
  const space = selectionEstimate(st.storageSelection, st.storageAnalysis?.largest_files ?? [], st.kindFiles);
  requestDelete(paths, space);
}

/** Scans nobody can see any more are stopped: leaving a view by any road cancels its scan. */
export function stopHiddenScans(): void {
  const view = getState().mainView;
  if (view !== "duplicates" && dup.id !== 0) {
    cancelRun(dup.id);
    dup.invalidate();
    setState({ duplicateScanning: false });
  }
  if (view !== "storage-analysis" && kind.id !== 0) {
    stopKindListing();
    setState({ kindListing: false });
  }
}
