// Search: the box, name and content searches streamed from the native side, the semantic search,
// and the snapshot that brings results back after opening a result's folder.
import { shell, type Unlisten } from "../shell/shell";
import { call } from "./native";
import { getState, setState } from "./store";
import { notify, openModal } from "./dialogs";
import { translate } from "./i18n-adapter";
import { navigateTo, refreshIndexStatus } from "./navigation";
import { aiReady } from "./derived";
import { BatchBuffer } from "./batch-buffer";
import { RunTracker } from "./run-tracker";
import type { ContentHit } from "./search-logic";
import type { SearchScope, SearchSnapshot, SemanticInfo } from "./search-state";
import type { FileEntry, VectorIndexStatus } from "./types";

export interface SearchSlice {
  query: string;
  aiSearchMode: boolean;
  contentSearchMode: boolean;
  searchScope: SearchScope;
  nameResults: FileEntry[] | null;
  semanticResults: FileEntry[] | null;
  semanticSorted: boolean;
  contentResults: ContentHit[];
  nameSearching: boolean;
  contentSearching: boolean;
  /** The shown file search was stopped by the user: what it lists is not all there is. */
  searchStopped: boolean;
  semanticSearching: boolean;
  nameShown: number;
  contentShown: number;
  semanticInfo: SemanticInfo | null;
  semanticResultRoots: Record<string, string>;
  searchSnapshot: SearchSnapshot | null;
}

export const initialSearchSlice: SearchSlice = {
  query: "",
  aiSearchMode: false,
  contentSearchMode: false,
  searchScope: "cwd",
  nameResults: null,
  semanticResults: null,
  semanticSorted: false,
  contentResults: [],
  nameSearching: false,
  contentSearching: false,
  searchStopped: false,
  semanticSearching: false,
  nameShown: 500,
  contentShown: 500,
  semanticInfo: null,
  semanticResultRoots: {},
  searchSnapshot: null,
};

const NAME_DEBOUNCE_MS = 500;
const SEMANTIC_DEBOUNCE_MS = 700;

const search = new RunTracker();
let semanticSeq = 0;
let debounce: ReturnType<typeof setTimeout> | null = null;

export async function listenAll(pairs: [string, (payload: any) => void][]): Promise<Unlisten[]> {
  return Promise.all(pairs.map(([name, fn]) => shell().listen(name, fn)));
}

/** Listeners off; a run still current delivers its rest and ends, an overtaken one drops it. */
export function endRun<T>(tracker: RunTracker, id: number, buf: BatchBuffer<T>, stops: Unlisten[], onEnd: () => void): void {
  for (const stop of stops) stop();
  if (!tracker.isCurrent(id)) return buf.discard();
  buf.flush();
  onEnd();
  tracker.invalidate();
}

export function cancelRun(id: number): void {
  // A task that already ended has nothing to cancel; the native side says so and nothing is lost.
  if (id !== 0) call("cancel_task", { taskId: id }).catch(() => {});
}

export function cancelDebounce(): void {
  if (debounce !== null) clearTimeout(debounce);
  debounce = null;
}

/** Whatever semantic reply is still on its way now answers an older question and is dropped. */
export function staleSemantic(): void {
  semanticSeq += 1;
  if (getState().semanticSearching) setState({ semanticSearching: false });
}

/** Called by the store when a new page starts. */
export function resetSearchRuntime(): void {
  cancelDebounce();
  cancelRun(search.id);
  search.invalidate();
  semanticSeq += 1;
}


/** Stops the running name or content search: native scan cancelled, late events dropped. */
function endSearch(): void {
  cancelRun(search.id);
  search.invalidate();
}

export async function runFileSearch(text: string, scope?: SearchScope, content?: boolean): Promise<void> {
  const st = getState();
  const dir = st.currentDir;
  if (dir === null || text.trim() === "") return;
  const contentMode = content ?? st.contentSearchMode;
  const where = scope ?? st.searchScope;
  // An overtaken scan would go on walking (a whole machine, possibly) for results nobody sees.
  endSearch();
  staleSemantic();
  const id = search.start();
  setState({
    searchSnapshot: null,
    semanticResults: null,
    nameSearching: !contentMode,
    contentSearching: contentMode,
    searchStopped: false,
    nameShown: 500,
    contentShown: 500,
    mainView: "search",
    nameResults: contentMode ? null : [],
    contentResults: [],
  });
  const nameBuf = new BatchBuffer<FileEntry>((items) => {
    if (search.isCurrent(id)) setState((prev) => ({ nameResults: [...(prev.nameResults ?? []), ...items] }));
  });
  const contentBuf = new BatchBuffer<ContentHit>((items) => {
    if (search.isCurrent(id)) setState((prev) => ({ contentResults: [...prev.contentResults, ...items] }));
  });
  let stops: Unlisten[] = [];
  try {
    stops = await listenAll([
      ["search-files-partial", (p) => search.accepts(p?.search_id, id) && Array.isArray(p.entries) && nameBuf.push(p.entries)],
      ["content-search-partial", (p) => search.accepts(p?.task_id, id) && Array.isArray(p.results) && contentBuf.push(p.results)],
    ]);
    if (!search.isCurrent(id)) return;
    try {
      if (contentMode) await call("search_file_content", { taskId: id, root: dir, pattern: text, maxDepth: 20, scope: where });
      else
        await call("search_files", {
          searchId: id,
          root: dir,
          options: { pattern: text, max_depth: 10, include_hidden: false },
          scope: where,
        });
    } catch {
      // A rejected pattern or an unreadable tree ends the search quietly with what it streamed.
    }
    if (search.isCurrent(id)) {
      (contentMode ? contentBuf : nameBuf).flush();
      setState(contentMode ? { contentSearching: false } : { nameSearching: false });
    }
  } catch (err) {
    // The event stream could not be opened: nothing will ever arrive, so say so.
    if (search.isCurrent(id)) notify(translate("operationFailed", { error: String(err) }));
  } finally {
    nameBuf.flush();
    contentBuf.flush();
    for (const stop of stops) stop();
    if (search.isCurrent(id)) setState({ nameSearching: false, contentSearching: false });
  }
}

/** A navigation leaves the results: searches still running or waiting to start are dropped. */
export function leaveSearch(): void {
  cancelDebounce();
  endSearch();
  staleSemantic();
  if (getState().nameSearching || getState().contentSearching) setState({ nameSearching: false, contentSearching: false });
}

export function cancelFileSearch(): void {
  const st = getState();
  const running = st.nameSearching || st.contentSearching;
  endSearch();
  setState({ nameSearching: false, contentSearching: false, searchStopped: running });
}

export async function runSemanticSearch(text: string): Promise<void> {
  if (getState().currentDir === null || text.trim() === "") return;
  const n = ++semanticSeq;
  setState({ searchSnapshot: null });
  try {
    const status = await call<VectorIndexStatus>("get_vector_index_status");
    if (n !== semanticSeq) return;
    setState({ indexStatus: status });
    if (!status?.model_downloaded || !status?.tokenizer_downloaded) {
      openModal("ai-search-model-download");
      return;
    }
    setState({ nameResults: null, contentResults: [], semanticSearching: true });
    const reply = await call<{
      results: FileEntry[];
      searched_roots: string[];
      searched_file_count: number;
      result_roots: string[];
    }>("semantic_search", { query: text, maxResults: 50 });
    if (n !== semanticSeq) return;
    const results = Array.isArray(reply?.results) ? reply.results : [];
    const roots: Record<string, string> = {};
    results.forEach((r, i) => (roots[r.path] = reply.result_roots?.[i] ?? ""));
    setState({
      semanticInfo: { roots: reply.searched_roots ?? [], files: reply.searched_file_count ?? 0, query: text },
      semanticResultRoots: roots,
      semanticResults: results,
      semanticSorted: false,
      semanticSearching: false,
      mainView: "search",
    });
  } catch (err) {
    if (n !== semanticSeq) return;
    const msg = String(err);
    if (msg.includes("not initialized")) {
      setState({
        semanticInfo: { roots: [], files: 0, query: text },
        semanticResults: [],
        semanticSearching: false,
        mainView: "search",
      });
    } else {
      setState({ semanticSearching: false });
      notify(translate("aiSearchFailed", { error: msg }));
    }
  }
}

/** Empties the box and leaves the results for the folder view. */
export function clearQuery(): void {
  cancelDebounce();
  endSearch();
  staleSemantic();
  setState({
    query: "",
    nameResults: null,
    contentResults: [],
    semanticResults: null,
    nameSearching: false,
    contentSearching: false,
    searchSnapshot: null,
    mainView: "files",
  });
}

export const leaveResults = clearQuery;

export function setQuery(text: string): void {
  cancelDebounce();
  if (text.trim() === "") {
    clearQuery();
    setState({ query: text });
    return;
  }
  const st = getState();
  setState({ query: text, semanticResults: null });
  if (st.aiSearchMode) {
    setState({ nameResults: null, contentResults: [] });
    if (aiReady(st.indexStatus)) debounce = setTimeout(() => void runSemanticSearch(text), SEMANTIC_DEBOUNCE_MS);
    return;
  }
  debounce = setTimeout(() => void runFileSearch(text), NAME_DEBOUNCE_MS);
}

export function submitQuery(): void {
  const st = getState();
  if (st.query.trim() === "") return;
  cancelDebounce();
  if (st.aiSearchMode) void runSemanticSearch(st.query);
  else void runFileSearch(st.query);
}

export function setContentSearchMode(on: boolean): void {
  const st = getState();
  const wasAi = st.aiSearchMode;
  setState(on ? { contentSearchMode: true, aiSearchMode: false, semanticResults: null } : { contentSearchMode: false });
  if (on) staleSemantic();
  if (st.query.trim() !== "" && !wasAi) {
    cancelDebounce();
    void runFileSearch(st.query, undefined, on);
  }
}

export function setSearchScope(scope: SearchScope): void {
  const st = getState();
  if (scope === st.searchScope) return;
  setState({ searchScope: scope });
  if (st.query.trim() !== "" && !st.aiSearchMode) {
    cancelDebounce();
    void runFileSearch(st.query, scope);
  }
}

export function setAiSearchMode(on: boolean): void {
  cancelDebounce();
  if (on) {
    endSearch();
    setState({
      aiSearchMode: true,
      contentSearchMode: false,
      nameResults: null,
      contentResults: [],
      nameSearching: false,
      contentSearching: false,
      searchSnapshot: null,
    });
    if (!aiReady(getState().indexStatus)) refreshIndexStatus();
  } else {
    staleSemantic();
    setState({ aiSearchMode: false, semanticResults: null, semanticInfo: null, semanticResultRoots: {} });
  }
}

export function openResultFolder(entry: FileEntry): void {
  const st = getState();
  if (st.nameSearching || st.contentSearching) cancelFileSearch();
  setState({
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
}

export function restoreSearchSnapshot(): void {
  const snap = getState().searchSnapshot;
  if (!snap) return;
  cancelDebounce();
  setState({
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
}

export function dropSearchSnapshot(): void {
  setState({ searchSnapshot: null });
}

export function fallbackToKeywordSearch(): void {
  const q = getState().query;
  if (q.trim() === "") return;
  setState({ aiSearchMode: false, semanticResults: null, semanticInfo: null });
  void runFileSearch(q, "machine", false);
}
