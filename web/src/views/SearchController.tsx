import { createContext, useCallback, useContext, useEffect, useMemo, useRef, type ReactNode } from "react";
import { shell, type Unlisten } from "../shell/shell";
import { call } from "../app/native";
import { useApp } from "../app/app-context";
import { useI18n } from "../app/i18n-adapter";
import { aiReady } from "../app/derived";
import { BatchBuffer } from "../app/batch-buffer";
import { RunTracker } from "../app/run-tracker";
import { requestDelete } from "../app/side-store";
import {
  bySizeDesc,
  mergeGroups,
  planDeleteAll,
  removeDuplicatePath,
  selectionEstimate,
  storageDepthForScope,
  storageRootsForScope,
  toggledSelectAll,
  type ContentHit,
  type DuplicateGroup,
  type StorageAnalysis,
} from "../app/search-logic";
import type { DuplicatesProgress, SearchScope } from "../app/search-state";
import type { FileEntry, VectorIndexStatus } from "../app/types";

const NAME_DEBOUNCE_MS = 500;
const SEMANTIC_DEBOUNCE_MS = 700;

export interface SearchOps {
  setQuery: (text: string) => void;
  submitQuery: () => void;
  clearQuery: () => void;
  runFileSearch: (text: string, scope?: SearchScope, content?: boolean) => Promise<void>;
  cancelFileSearch: () => void;
  setContentSearchMode: (on: boolean) => void;
  setSearchScope: (scope: SearchScope) => void;
  setAiSearchMode: (on: boolean) => void;
  runSemanticSearch: (text: string) => Promise<void>;
  leaveResults: () => void;
  openResultFolder: (entry: FileEntry) => void;
  restoreSearchSnapshot: () => void;
  dropSearchSnapshot: () => void;
  fallbackToKeywordSearch: () => void;
  startDuplicateScan: () => Promise<void>;
  stopDuplicateScan: () => void;
  closeDuplicates: () => void;
  deleteAllDuplicates: () => void;
  setKept: (hash: string, index: number) => void;
  showAllOfGroup: (hash: string, count: number) => void;
  askDeleteOne: (entry: FileEntry, source: "duplicate" | "storage") => void;
  runStorageAnalysis: (scope?: string) => Promise<void>;
  setStorageScope: (scope: string) => void;
  listKindFiles: (kind: string) => Promise<void>;
  closeKindList: () => void;
  closeStorage: () => void;
  toggleStorageSelection: (path: string) => void;
  toggleStorageSelectAll: (paths: string[]) => void;
  deleteStorageSelection: () => void;
  /** For the delete dialogs: a single delete of `path` succeeded. */
  afterSingleDelete: (path: string, source: string) => void;
  /** For the batch delete dialog: the confirmation was accepted for `paths`. */
  beforeBatchDelete: (paths: string[]) => void;
}

const SearchContext = createContext<SearchOps | null>(null);

export function useSearchOps(): SearchOps {
  const ops = useContext(SearchContext);
  if (!ops) throw new Error("useSearchOps needs the search provider above it");
  return ops;
}

async function listenAll(pairs: [string, (payload: any) => void][]): Promise<Unlisten[]> {
  return Promise.all(pairs.map(([name, fn]) => shell().listen(name, fn)));
}

/** Listeners off; a run still current delivers its rest and ends, an overtaken one drops it. */
function endRun<T>(tracker: RunTracker, id: number, buf: BatchBuffer<T>, stops: Unlisten[], onEnd: () => void): void {
  for (const stop of stops) stop();
  if (!tracker.isCurrent(id)) return buf.discard();
  buf.flush();
  onEnd();
  tracker.invalidate();
}

function cancelRun(id: number): void {
  if (id !== 0) call("cancel_task", { taskId: id }).catch(() => {});
}

export function SearchProvider({ children }: { children: ReactNode }) {
  const app = useApp();
  const { t } = useI18n();
  const { set, notify, runBusy, navigateTo, openModal, refreshIndexStatus } = app;
  const live = useRef(app.state);
  live.current = app.state;

  const search = useRef(new RunTracker()).current;
  const dup = useRef(new RunTracker()).current;
  const kind = useRef(new RunTracker()).current;
  const semanticSeq = useRef(0);
  const debounce = useRef<ReturnType<typeof setTimeout> | null>(null);

  const cancelDebounce = useCallback(() => {
    if (debounce.current !== null) clearTimeout(debounce.current);
    debounce.current = null;
  }, []);

  // A navigation empties the box; the delayed search of the old text must not fire after it.
  useEffect(() => {
    if (app.state.query === "") cancelDebounce();
  }, [app.state.query, cancelDebounce]);

  /** Stops the running name or content search: native scan cancelled, late events dropped. */
  const endSearch = useCallback(() => {
    cancelRun(search.id);
    search.invalidate();
  }, [search]);

  const runFileSearch = useCallback(
    async (text: string, scope?: SearchScope, content?: boolean) => {
      const st = live.current;
      const dir = st.currentDir;
      if (dir === null || text.trim() === "") return;
      const contentMode = content ?? st.contentSearchMode;
      const where = scope ?? st.searchScope;
      // An overtaken scan would go on walking (a whole machine, possibly) for results nobody sees.
      endSearch();
      const id = search.start();
      set({
        searchSnapshot: null,
        semanticResults: null,
        nameSearching: !contentMode,
        contentSearching: contentMode,
        nameShown: 500,
        contentShown: 500,
        mainView: "search",
        nameResults: contentMode ? null : [],
        contentResults: [],
      });
      const nameBuf = new BatchBuffer<FileEntry>((items) => {
        if (search.isCurrent(id)) set((prev) => ({ nameResults: [...(prev.nameResults ?? []), ...items] }));
      });
      const contentBuf = new BatchBuffer<ContentHit>((items) => {
        if (search.isCurrent(id)) set((prev) => ({ contentResults: [...prev.contentResults, ...items] }));
      });
      let stops: Unlisten[] = [];
      try {
        stops = await listenAll([
          ["search-files-partial", (p) => search.accepts(p?.search_id, id) && Array.isArray(p.entries) && nameBuf.push(p.entries)],
          ["content-search-partial", (p) => search.accepts(p?.task_id, id) && Array.isArray(p.results) && contentBuf.push(p.results)],
        ]);
        if (!search.isCurrent(id)) return;
        try {
          if (contentMode)
            await call("search_file_content", { taskId: id, root: dir, pattern: text, maxDepth: 20, scope: where });
          else
            await call("search_files", {
              searchId: id,
              root: dir,
              options: { pattern: text, max_depth: 10, include_hidden: false },
              scope: where,
            });
        } catch {
          // A failed scan ends quietly with what it streamed so far.
        }
        if (search.isCurrent(id)) {
          (contentMode ? contentBuf : nameBuf).flush();
          set(contentMode ? { contentSearching: false } : { nameSearching: false });
        }
      } finally {
        nameBuf.flush();
        contentBuf.flush();
        for (const stop of stops) stop();
        if (search.isCurrent(id)) set({ nameSearching: false, contentSearching: false });
      }
    },
    [set, search, endSearch],
  );

  const cancelFileSearch = useCallback(() => {
    endSearch();
    set({ nameSearching: false, contentSearching: false });
  }, [endSearch, set]);

  const runSemanticSearch = useCallback(
    async (text: string) => {
      if (live.current.currentDir === null || text.trim() === "") return;
      const n = ++semanticSeq.current;
      set({ searchSnapshot: null });
      try {
        const status = await call<VectorIndexStatus>("get_vector_index_status");
        if (n !== semanticSeq.current) return;
        set({ indexStatus: status });
        if (!status?.model_downloaded || !status?.tokenizer_downloaded) {
          openModal("ai-search-model-download");
          return;
        }
        set({ nameResults: null, contentResults: [], semanticSearching: true });
        const reply = await call<{
          results: FileEntry[];
          searched_roots: string[];
          searched_file_count: number;
          result_roots: string[];
        }>("semantic_search", { query: text, maxResults: 50 });
        if (n !== semanticSeq.current) return;
        const results = Array.isArray(reply?.results) ? reply.results : [];
        const roots: Record<string, string> = {};
        results.forEach((r, i) => (roots[r.path] = reply.result_roots?.[i] ?? ""));
        set({
          semanticInfo: { roots: reply.searched_roots ?? [], files: reply.searched_file_count ?? 0, query: text },
          semanticResultRoots: roots,
          semanticResults: results,
          semanticSearching: false,
          mainView: "search",
        });
      } catch (err) {
        if (n !== semanticSeq.current) return;
        const msg = String(err);
        if (msg.includes("not initialized")) {
          set({
            semanticInfo: { roots: [], files: 0, query: text },
            semanticResults: [],
            semanticSearching: false,
            mainView: "search",
          });
        } else {
          set({ semanticSearching: false });
          notify(t("aiSearchFailed", { error: msg }));
        }
      }
    },
    [set, openModal, notify, t],
  );

  const emptyBox = useCallback(() => {
    cancelDebounce();
    endSearch();
    set({
      query: "",
      nameResults: null,
      contentResults: [],
      semanticResults: null,
      nameSearching: false,
      contentSearching: false,
      searchSnapshot: null,
      mainView: "files",
    });
  }, [cancelDebounce, endSearch, set]);

  const setQuery = useCallback(
    (text: string) => {
      cancelDebounce();
      if (text.trim() === "") {
        emptyBox();
        set({ query: text });
        return;
      }
      const st = live.current;
      set({ query: text, semanticResults: null });
      if (st.aiSearchMode) {
        set({ nameResults: null, contentResults: [] });
        if (aiReady(st.indexStatus))
          debounce.current = setTimeout(() => void runSemanticSearch(text), SEMANTIC_DEBOUNCE_MS);
        return;
      }
      debounce.current = setTimeout(() => void runFileSearch(text), NAME_DEBOUNCE_MS);
    },
    [cancelDebounce, emptyBox, set, runSemanticSearch, runFileSearch],
  );

  const submitQuery = useCallback(() => {
    const st = live.current;
    if (st.query.trim() === "") return;
    cancelDebounce();
    if (st.aiSearchMode) void runSemanticSearch(st.query);
    else void runFileSearch(st.query);
  }, [cancelDebounce, runSemanticSearch, runFileSearch]);

  const setContentSearchMode = useCallback(
    (on: boolean) => {
      const st = live.current;
      const wasAi = st.aiSearchMode;
      set(on ? { contentSearchMode: true, aiSearchMode: false, semanticResults: null } : { contentSearchMode: false });
      if (st.query.trim() !== "" && !wasAi) {
        cancelDebounce();
        void runFileSearch(st.query, undefined, on);
      }
    },
    [set, cancelDebounce, runFileSearch],
  );

  const setSearchScope = useCallback(
    (scope: SearchScope) => {
      const st = live.current;
      if (scope === st.searchScope) return;
      set({ searchScope: scope });
      if (st.query.trim() !== "" && !st.aiSearchMode) {
        cancelDebounce();
        void runFileSearch(st.query, scope);
      }
    },
    [set, cancelDebounce, runFileSearch],
  );

  const setAiSearchMode = useCallback(
    (on: boolean) => {
      cancelDebounce();
      if (on) {
        endSearch();
        set({
          aiSearchMode: true,
          contentSearchMode: false,
          nameResults: null,
          contentResults: [],
          nameSearching: false,
          contentSearching: false,
          searchSnapshot: null,
        });
        if (!aiReady(live.current.indexStatus)) refreshIndexStatus();
      } else {
        set({ aiSearchMode: false, semanticResults: null, semanticInfo: null, semanticResultRoots: {} });
      }
    },
    [cancelDebounce, endSearch, set, refreshIndexStatus],
  );

  const openResultFolder = useCallback(
    (entry: FileEntry) => {
      const st = live.current;
      if (st.nameSearching || st.contentSearching) cancelFileSearch();
      set({
        searchSnapshot: {
          query: st.query,
          contentSearchMode: st.contentSearchMode,
          searchScope: st.searchScope,
          searchResults: st.nameResults,
          semanticResults: st.semanticResults,
          contentSearchResults: st.contentResults,
          searchShown: st.nameShown,
          contentShown: st.contentShown,
        },
        mainView: "files",
      });
      void navigateTo(entry.path);
    },
    [cancelFileSearch, set, navigateTo],
  );

  const restoreSearchSnapshot = useCallback(() => {
    const snap = live.current.searchSnapshot;
    if (!snap) return;
    cancelDebounce();
    set({
      query: snap.query,
      contentSearchMode: snap.contentSearchMode,
      searchScope: snap.searchScope,
      nameResults: snap.searchResults,
      semanticResults: snap.semanticResults,
      contentResults: snap.contentSearchResults,
      nameShown: snap.searchShown,
      contentShown: snap.contentShown,
      searchSnapshot: null,
      tagFilter: null,
      tagFilterEntries: null,
      mainView: "search",
    });
  }, [cancelDebounce, set]);

  const fallbackToKeywordSearch = useCallback(() => {
    const q = live.current.query;
    if (q.trim() === "") return;
    set({ aiSearchMode: false, semanticResults: null, semanticInfo: null });
    void runFileSearch(q, "machine", false);
  }, [set, runFileSearch]);

  // ---- duplicates ----

  const startDuplicateScan = useCallback(async () => {
    const root = live.current.currentDir;
    if (root === null || dup.id !== 0) return;
    const id = dup.start();
    set({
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
      set((prev) => {
        const m = mergeGroups(prev.duplicateGroups, groups, prev.keptIndex);
        return { duplicateGroups: m.groups, keptIndex: m.kept };
      });
    });
    let stops: Unlisten[] = [];
    try {
      stops = await listenAll([
        ["duplicates-partial", (p) => dup.accepts(p?.task_id, id) && Array.isArray(p.groups) && buf.push(p.groups)],
        ["duplicates-progress", (p: DuplicatesProgress) => dup.accepts(p?.task_id, id) && set({ duplicateProgress: p })],
      ]);
      if (!dup.isCurrent(id)) return;
      const reply = await call<{ total_groups: number; cancelled: boolean }>("find_duplicates", { root, taskId: id });
      if (!dup.isCurrent(id)) return;
      buf.flush();
      if (reply?.cancelled) notify(t("scanCancelled"));
      else if ((reply?.total_groups ?? 0) > 0) notify(t("scanCompleteFound", { count: reply.total_groups }));
      else notify(t("scanCompleteNone"));
    } catch (err) {
      if (dup.isCurrent(id)) set({ duplicateError: String(err) });
    } finally {
      endRun(dup, id, buf, stops, () => set({ duplicateScanning: false }));
    }
  }, [dup, set, notify, t]);

  const stopDuplicateScan = useCallback(() => cancelRun(dup.id), [dup]);

  /** Leaves the view: a running scan is cancelled so that a new one can start at once. */
  const closeDuplicates = useCallback(() => {
    cancelRun(dup.id);
    dup.invalidate();
    set({ duplicateScanning: false, duplicateGroups: [], keptIndex: {}, groupShown: {}, duplicateError: "", duplicateProgress: null, mainView: "files" });
  }, [dup, set]);

  const deleteAllDuplicates = useCallback(() => {
    const st = live.current;
    const plan = planDeleteAll(st.duplicateGroups, st.keptIndex);
    if (plan.paths.length === 0) {
      notify(t(plan.skipped > 0 ? "dupAllGroupsSkipped" : "noFilesToDelete"));
      return;
    }
    if (plan.skipped > 0) notify(t("dupGroupsSkipped", { n: plan.skipped }));
    requestDelete(plan.paths, plan.space);
  }, [notify, t, set]);

  const setKept = useCallback(
    (hash: string, index: number) => set((prev) => ({ keptIndex: { ...prev.keptIndex, [hash]: index } })),
    [set],
  );

  const showAllOfGroup = useCallback(
    (hash: string, count: number) => set((prev) => ({ groupShown: { ...prev.groupShown, [hash]: count } })),
    [set],
  );

  const askDeleteOne = useCallback(
    (entry: FileEntry, source: "duplicate" | "storage") => {
      set({ pendingSingleDelete: { path: entry.path, name: entry.name, source } });
      openModal("delete-confirm", entry);
    },
    [set, openModal],
  );

  // ---- storage ----

  const stopKindListing = useCallback(() => {
    cancelRun(kind.id);
    kind.invalidate();
  }, [kind]);

  const runStorageAnalysis = useCallback(
    async (scope?: string) => {
      const st = live.current;
      if (st.currentDir === null) return;
      const sc = scope ?? st.storageScope;
      const roots = storageRootsForScope(sc, st.homeDir, st.currentDir, st.volumes);
      try {
        const reply = await runBusy(t("busyStorage"), () =>
          call<StorageAnalysis>("analyze_storage", { roots, maxDepth: storageDepthForScope(sc) }),
        );
        stopKindListing();
        set({
          storageAnalysis: {
            categories: Array.isArray(reply?.categories) ? reply.categories : [],
            largest_files: Array.isArray(reply?.largest_files) ? reply.largest_files : [],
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
        notify(t("analysisFailed", { error: String(err) }));
      }
    },
    [runBusy, t, set, notify, stopKindListing],
  );

  const setStorageScope = useCallback(
    (scope: string) => {
      set({ storageScope: scope });
      void runStorageAnalysis(scope);
    },
    [set, runStorageAnalysis],
  );

  const listKindFiles = useCallback(
    async (k: string) => {
      // Another kind replaces the running listing instead of being ignored until it ends.
      stopKindListing();
      const st = live.current;
      const id = kind.start();
      set({ storageKind: k, kindListing: true, kindFilesShowAll: false, storageSelection: new Set(), kindFiles: [] });
      const buf = new BatchBuffer<FileEntry>((entries) => {
        if (kind.isCurrent(id)) set((prev) => ({ kindFiles: bySizeDesc([...(prev.kindFiles ?? []), ...entries]) }));
      });
      let stops: Unlisten[] = [];
      try {
        stops = await listenAll([
          ["kind-files-partial", (p) => kind.accepts(p?.task_id, id) && Array.isArray(p.entries) && buf.push(p.entries)],
        ]);
        if (!kind.isCurrent(id)) return;
        await call("list_files_by_kind", {
          taskId: id,
          roots: storageRootsForScope(st.storageScope, st.homeDir, st.currentDir, st.volumes),
          maxDepth: storageDepthForScope(st.storageScope),
          kinds: [k],
        });
        if (kind.isCurrent(id)) buf.flush();
      } catch (err) {
        if (kind.isCurrent(id)) {
          notify(t("analysisFailed", { error: String(err) }));
          set({ storageKind: null, kindFiles: null });
        }
      } finally {
        endRun(kind, id, buf, stops, () => set({ kindListing: false }));
      }
    },
    [kind, set, notify, t, stopKindListing],
  );

  const closeKindList = useCallback(() => {
    stopKindListing();
    set({ storageKind: null, kindFiles: null, kindListing: false, kindFilesShowAll: false, storageSelection: new Set() });
  }, [stopKindListing, set]);

  const closeStorage = useCallback(() => {
    closeKindList();
    set({ storageAnalysis: null, mainView: "files" });
  }, [closeKindList, set]);

  const toggleStorageSelection = useCallback(
    (path: string) =>
      set((prev) => {
        const next = new Set(prev.storageSelection);
        if (next.has(path)) next.delete(path);
        else next.add(path);
        return { storageSelection: next };
      }),
    [set],
  );

  const toggleStorageSelectAll = useCallback(
    (paths: string[]) => set((prev) => ({ storageSelection: toggledSelectAll(prev.storageSelection, paths) })),
    [set],
  );

  const deleteStorageSelection = useCallback(() => {
    const st = live.current;
    if (st.storageSelection.size === 0) return;
    const paths = [...st.storageSelection];
    const space = selectionEstimate(st.storageSelection, st.storageAnalysis?.largest_files ?? [], st.kindFiles);
    requestDelete(paths, space);
  }, [set]);

  const afterSingleDelete = useCallback(
    (path: string, source: string) =>
      set((prev) => {
        const patch: Partial<typeof prev> = {};
        if (source === "duplicate" && prev.mainView === "duplicates") {
          const r = removeDuplicatePath(prev.duplicateGroups, prev.keptIndex, path);
          patch.duplicateGroups = r.groups;
          patch.keptIndex = r.kept;
        }
        if (source === "storage" && prev.storageAnalysis)
          patch.storageAnalysis = {
            ...prev.storageAnalysis,
            largest_files: prev.storageAnalysis.largest_files.filter((e) => e.path !== path),
          };
        if (prev.kindFiles) patch.kindFiles = prev.kindFiles.filter((e) => e.path !== path);
        if (prev.storageSelection.has(path)) {
          const sel = new Set(prev.storageSelection);
          sel.delete(path);
          patch.storageSelection = sel;
        }
        return patch;
      }),
    [set],
  );

  const beforeBatchDelete = useCallback(
    (paths: string[]) =>
      set((prev) => {
        const patch: Partial<typeof prev> = {};
        if (prev.mainView === "duplicates") {
          patch.duplicateGroups = [];
          patch.keptIndex = {};
          patch.mainView = "files";
        }
        if (prev.storageSelection.size > 0) {
          const gone = new Set(paths);
          if (prev.kindFiles) patch.kindFiles = prev.kindFiles.filter((e) => !gone.has(e.path));
          if (prev.storageAnalysis)
            patch.storageAnalysis = {
              ...prev.storageAnalysis,
              largest_files: prev.storageAnalysis.largest_files.filter((e) => !gone.has(e.path)),
            };
          patch.storageSelection = new Set();
        }
        return patch;
      }),
    [set],
  );

  // Scans that nobody can see any more are stopped: leaving a view by any road cancels its scan.
  const view = app.state.mainView;
  useEffect(() => {
    if (view !== "duplicates" && dup.id !== 0) {
      cancelRun(dup.id);
      dup.invalidate();
      set({ duplicateScanning: false });
    }
    if (view !== "storage-analysis" && kind.id !== 0) {
      stopKindListing();
      set({ kindListing: false });
    }
  }, [view, dup, kind, set, stopKindListing]);

  useEffect(
    () => () => {
      cancelDebounce();
      cancelRun(search.id);
      cancelRun(dup.id);
      cancelRun(kind.id);
    },
    [cancelDebounce, search, dup, kind],
  );

  const ops = useMemo<SearchOps>(
    () => ({
      setQuery,
      submitQuery,
      clearQuery: emptyBox,
      runFileSearch,
      cancelFileSearch,
      setContentSearchMode,
      setSearchScope,
      setAiSearchMode,
      runSemanticSearch,
      leaveResults: emptyBox,
      openResultFolder,
      restoreSearchSnapshot,
      dropSearchSnapshot: () => set({ searchSnapshot: null }),
      fallbackToKeywordSearch,
      startDuplicateScan,
      stopDuplicateScan,
      closeDuplicates,
      deleteAllDuplicates,
      setKept,
      showAllOfGroup,
      askDeleteOne,
      runStorageAnalysis,
      setStorageScope,
      listKindFiles,
      closeKindList,
      closeStorage,
      toggleStorageSelection,
      toggleStorageSelectAll,
      deleteStorageSelection,
      afterSingleDelete,
      beforeBatchDelete,
    }),
    [
      setQuery, submitQuery, emptyBox, runFileSearch, cancelFileSearch, setContentSearchMode, setSearchScope,
      setAiSearchMode, runSemanticSearch, openResultFolder, restoreSearchSnapshot, set, fallbackToKeywordSearch,
      startDuplicateScan, stopDuplicateScan, closeDuplicates, deleteAllDuplicates, setKept, showAllOfGroup,
      askDeleteOne, runStorageAnalysis, setStorageScope, listKindFiles, closeKindList, closeStorage,
      toggleStorageSelection, toggleStorageSelectAll, deleteStorageSelection, afterSingleDelete, beforeBatchDelete,
    ],
  );

  return <SearchContext.Provider value={ops}>{children}</SearchContext.Provider>;
}

