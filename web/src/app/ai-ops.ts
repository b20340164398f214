// Operations of the AI screens: model download, index builds and roots, classification runs and
// the plan's edits. They read and write the AI slice and reach the rest of the page through a
// narrow host, so they run the same in the page (`aiOps`) and under a test.
import { shell, type Unlisten } from "../shell/shell";
import { call } from "./native";
import { aiState, setAi, type AiState } from "./ai-store";
import { coveringRoot, indexedRoots, modelReady } from "./derived";
import { getState, setState } from "./store";
import { chooseFolder, closeModal, notify, openModal } from "./dialogs";
import { refresh, refreshIndexStatus } from "./navigation";
import { loadTags, showTagFiles } from "./tags";
import { translate } from "./i18n-adapter";
import {
  appliedTagOf,
  buildOutcome,
  deleteCategory,
  downloadFailureReason,
  isFinalProgress,
  moveReport,
  progressLine,
  progressPct,
  renameCategory,
  rootProblem,
  type ClassifyPlan,
  type ClassifyProgress,
  type IndexProgress,
} from "./ai-logic";
import type { TranslateValues, UiKey } from "./i18n-adapter";
import type { FileEntry, MainView, VectorIndexStatus } from "./types";

export const BUILD_RESET_MS = 1500;
export const DOWNLOAD_HOLD_MS = 1000;

export interface SemanticReply {
  results: FileEntry[];
  searched_roots: string[];
  searched_file_count: number;
  result_roots: string[];
}

/** What the AI operations need of the rest of the page. */
export interface AiHost {
  t: (key: UiKey, values?: TranslateValues) => string;
  currentDir(): string | null;
  query(): string;
  sep(): string;
  indexStatus(): VectorIndexStatus | null;
  setIndexStatus(status: VectorIndexStatus): void;
  refreshIndexStatus(): void;
  /** Shows a semantic reply as the search view would; switches to it only when asked. */
  showSemantic(query: string, reply: SemanticReply, switchView: boolean): void;
  mainView(): MainView;
  setMainView(view: MainView): void;
  openModal(id: string): void;
  /** Closes the dialog when it is the one shown. */
  closeModal(id: string): void;
  notify(text: string): void;
  loadTags(): Promise<void>;
  showTagFiles(tag: string | null): Promise<void>;
  /** Lists the current folder again without a history step. */
  refresh(): Promise<unknown>;
  pickFolder(title: string): Promise<string | null>;
}

export type AiOps = ReturnType<typeof createAiOps>;

function moveKey<V>(map: Record<string, V>, from: string, to: string): Record<string, V> {
  if (!Object.hasOwn(map, from)) return map;
  const next = { ...map, [to]: map[from] };
  delete next[from];
  return next;
}

function withoutKey<V>(map: Record<string, V>, key: string): Record<string, V> {
  const next = { ...map };
  delete next[key];
  return next;
}

/** A plan as the native side sent it, with the lists it may leave out made empty. */
function normalPlan(raw: unknown): ClassifyPlan {
  const p = (raw ?? {}) as Partial<ClassifyPlan>;
  return {
    categories: p.categories ?? {},
    category_ids: p.category_ids ?? {},
    unclassified: p.unclassified ?? [],
    protected: p.protected ?? [],
    total_files: p.total_files ?? 0,
    confidence_avg: p.confidence_avg ?? 0,
  };
}

export function createAiOps(host: AiHost) {
  const t = host.t;
  const notify = (text: string) => host.notify(text);
  const roots = () => indexedRoots(host.indexStatus());
  const idleBuild: Partial<AiState> = { indexBuilding: false, indexProgressText: "", indexProgressPct: 0 };

  async function downloadModel(): Promise<void> {
    if (aiState().modelDownloading) return;
    setAi({ modelDownloading: true, modelDownloadPct: 0, modelDownloadSource: "" });
    let stop: Unlisten | null = null;
    try {
      stop = await shell().listen<{ pct?: number; is_tokenizer?: boolean; source?: string }>("model-download-progress", (p) => {
        const pct = Math.max(0, Math.min(100, Math.round(Number(p?.pct) || 0)));
        setAi({
          modelDownloadPct: pct,
          modelDownloadFile: p?.is_tokenizer ? "tokenizer" : "model",
          ...(p?.source ? { modelDownloadSource: String(p.source) } : {}),
        });
      });
      await call("download_embedding_model");
      setAi({ modelDownloadPct: 100 });
      host.refreshIndexStatus();
    } catch (err) {
      notify(t("modelDownloadFailed", { error: downloadFailureReason(err) }));
    } finally {
      stop?.();
      setTimeout(() => setAi({ modelDownloading: false, modelDownloadPct: 0 }), DOWNLOAD_HOLD_MS);
    }
  }

  /**
   * Starts the build of `root` and follows it to its final event; `onEnd` learns whether it
   * stored anything. Resolves true once the native build has started.
   */
  async function startBuild(root: string, onEnd?: (ok: boolean) => void): Promise<boolean> {
    setAi({ indexBuilding: true, indexProgressText: t("aiSearchIndexing"), indexProgressPct: 0 });
    let lastError: string | null = null;
    let stops: Unlisten[] = [];
    let over = false;
    const stopAll = () => {
      for (const stop of stops) stop();
      stops = [];
    };
    const onProgress = (p: IndexProgress) => {
      if (over || !p) return;
      setAi({ indexProgressPct: progressPct(p), indexProgressText: progressLine(p, t) });
      if (!isFinalProgress(p)) return;
      over = true;
      stopAll();
      const outcome = buildOutcome(p, lastError, t);
      setTimeout(() => {
        setAi(idleBuild);
        notify(outcome.text);
        if (!outcome.failed) host.refreshIndexStatus();
      }, BUILD_RESET_MS);
      onEnd?.(!outcome.failed);
    };
    try {
      stops = await Promise.all([
        shell().listen<unknown>("index-error", (p) => {
          lastError = typeof p === "string" ? p : JSON.stringify(p);
        }),
        shell().listen<IndexProgress>("index-progress", onProgress),
      ]);
      if (over) stopAll();
      await call("build_vector_index", { root });
      return true;
    } catch (err) {
      over = true;
      stopAll();
      setAi(idleBuild);
      notify(t("indexBuildFailed", { error: String(err) }));
      return false;
    }
  }

  /** A build of one folder; an indexed root itself is updated, a folder overlapping one refused. */
  async function buildIndexFor(root: string): Promise<boolean> {
    if (aiState().indexBuilding) return false;
    const problem = rootProblem(root, roots(), host.sep(), true);
    if (problem) {
      notify(t(problem));
      return false;
    }
    return startBuild(root);
  }

  /** The hub's and the model dialog's build: the covering root, or else the current folder. */
  async function buildCurrentFolderIndex(): Promise<void> {
    const dir = host.currentDir();
    if (dir === null || aiState().indexBuilding) return;
    const cover = coveringRoot(roots(), dir, host.sep());
    const root = cover ? cover.root : dir;
    const problem = rootProblem(root, roots(), host.sep(), true);
    if (problem) {
      notify(t(problem));
      host.closeModal("ai-search-index-build");
      return;
    }
    const query = host.query().trim();
    const afterBuild = async (ok: boolean) => {
      if (!ok || query === "") {
        host.closeModal("ai-search-index-build");
        return;
      }
      try {
        const reply = await call<SemanticReply>("semantic_search", { query, maxResults: 50 });
        const results = Array.isArray(reply?.results) ? reply.results : [];
        host.showSemantic(query, { ...reply, results }, results.length > 0);
        host.closeModal("ai-search-index-build");
      } catch (err) {
        notify(t("aiSearchFailed", { error: String(err) }));
      }
    };
    const started = await startBuild(root, (ok) => void afterBuild(ok));
    if (!started) host.closeModal("ai-search-index-build");
  }

  /** The hub's build buttons: the build dialog with the model, else the model dialog. */
  function buildFromHub(modelIsReady: boolean): void {
    if (aiState().indexBuilding) return;
    setAi({ aiHubOpen: false });
    if (modelIsReady) {
      host.openModal("ai-search-index-build");
      void buildCurrentFolderIndex();
    } else host.openModal("ai-search-model-download");
  }

  async function addIndexRoot(): Promise<void> {
    if (aiState().indexBuilding) return;
    const picked = await host.pickFolder(t("addIndexRoot"));
    if (typeof picked !== "string" || picked === "") return;
    const problem = rootProblem(picked, roots(), host.sep(), false);
    if (problem) {
      notify(t(problem));
      return;
    }
    try {
      const status = await call<VectorIndexStatus>("load_existing_index", { root: picked });
      host.setIndexStatus(status);
      notify(t("indexRootAdded"));
    } catch {
      if (await buildIndexFor(picked)) notify(t("indexRootAdded"));
    }
  }

  async function removeIndexRootOf(root: string): Promise<void> {
    try {
      const status = await call<VectorIndexStatus>("remove_index_root", { root });
      host.setIndexStatus(status);
      notify(t("indexRootRemoved"));
    } catch (err) {
      notify(t("operationFailed", { error: String(err) }));
    }
  }

  function toggleHub(): void {
    const open = !aiState().aiHubOpen;
    setAi({ aiHubOpen: open });
    if (open) host.refreshIndexStatus();
  }

  // ---- classification ----

  function openStrategyDialog(): void {
    if (host.currentDir() !== null) host.openModal("ai-strategy");
  }

  async function startClassification(): Promise<void> {
    const dir = host.currentDir();
    const a = aiState();
    if (dir === null || a.classifying) return;
    const custom = a.classifyStrategy === "custom";
    if (custom && a.schemeText.trim() === "") {
      notify(t("customSchemeEmpty"));
      return;
    }
    host.closeModal("ai-strategy");
    setAi({
      classifying: true,
      classifyPlan: null,
      classifyProgress: null,
      appliedTag: null,
      classifyError: "",
      tagsApplied: false,
      moveOutcome: null,
    });
    host.setMainView("ai-classify");
    let stop: Unlisten | null = null;
    try {
      stop = await shell().listen<ClassifyProgress>("classify-progress", (p) => setAi({ classifyProgress: p }));
    } catch {
      // The run goes on without a live count.
    }
    try {
      await call("ai_model_status");
      const files = await call<unknown[]>("list_all_files", { root: dir });
      if (!Array.isArray(files) || files.length === 0) {
        setAi({ classifyError: t("noFilesToAnalyze") });
      } else {
        notify(t("analyzingFiles", { count: files.length }));
        const plan = custom
          ? await call("ai_classify_custom", { files, schemeText: a.schemeText })
          : await call("ai_classify_files", { files, strategy: a.classifyStrategy });
        setAi({ classifyPlan: normalPlan(plan), categoryShown: {}, categoryCollapsed: {} });
      }
    } catch (err) {
      setAi({ classifyError: String(err) });
    } finally {
      stop?.();
      setAi({ classifying: false, classifyProgress: null });
    }
  }

  async function applyPlan(): Promise<void> {
    const a = aiState();
    const plan = a.classifyPlan;
    if (!plan || a.applyingPlan) return;
    setAi({ applyingPlan: true });
    try {
      if (a.organiseMode === "tag") {
        const added = await call<string[]>("ai_tag_files", { plan });
        await host.loadTags();
        setAi({ appliedTag: appliedTagOf(plan), tagsApplied: true });
        notify(t("tagsAddedToast", { count: Array.isArray(added) ? added.length : 0 }));
      } else {
        const lines = await call<string[]>("ai_execute_classify", { plan });
        const report = moveReport(Array.isArray(lines) ? lines : []);
        await host.loadTags();
        setAi({ classifyPlan: null, tagsApplied: false });
        await host.refresh();
        const done = t("aiOrganizeDone", { count: report.moved });
        if (report.failed.length > 0) {
          // What failed stays on screen: the user has to learn which files did not move.
          setAi({ moveOutcome: report });
          notify(`${done} · ${report.failed.length} ${t("fail")}`);
        } else {
          host.setMainView("files");
          notify(done);
        }
      }
    } catch (err) {
      notify(t("operationFailed", { error: String(err) }));
    } finally {
      setAi({ applyingPlan: false });
    }
  }

  function confirmAndApplyPlan(): void {
    const a = aiState();
    if (!a.classifyPlan || a.applyingPlan) return;
    if (a.organiseMode === "move") host.openModal("classify-move-confirm");
    else void applyPlan();
  }

  function startRename(key: string, shownName: string): void {
    setAi({ renamingCategory: key, categoryRenameText: shownName });
  }

  function renameCategoryTo(oldKey: string, text: string): void {
    setAi({ renamingCategory: null });
    const plan = aiState().classifyPlan;
    if (!plan) return;
    const r = renameCategory(plan, oldKey, text);
    if (r.kind === "unchanged") return;
    if (r.kind === "refused") {
      notify(t(r.key));
      return;
    }
    setAi((prev) => ({
      classifyPlan: r.plan,
      categoryShown: moveKey(prev.categoryShown, oldKey, r.name),
      categoryCollapsed: moveKey(prev.categoryCollapsed, oldKey, r.name),
    }));
    notify(t("catRenamed", { name: r.name }));
  }

  function removeCategory(key: string): void {
    const plan = aiState().classifyPlan;
    if (!plan) return;
    const r = deleteCategory(plan, key);
    setAi((prev) => ({
      renamingCategory: null,
      classifyPlan: r.plan,
      categoryShown: withoutKey(prev.categoryShown, key),
    }));
    notify(t("catDeleted", { name: key, count: r.count }));
  }

  function leaveClassify(): void {
    host.setMainView("files");
    setAi({ classifyPlan: null, classifyError: "", tagsApplied: false, appliedTag: null, moveOutcome: null });
  }

  function viewTaggedFiles(): void {
    const tag = aiState().appliedTag;
    host.setMainView("files");
    setAi({ classifyPlan: null, tagsApplied: false });
    if (tag) void host.showTagFiles(tag);
  }

  return {
    downloadModel,
    buildIndexFor,
    buildCurrentFolderIndex,
    buildFromHub,
    addIndexRoot,
    removeIndexRootOf,
    toggleHub,
    closeHub: () => setAi({ aiHubOpen: false }),
    openStrategyDialog,
    startClassification,
    applyPlan,
    confirmAndApplyPlan,
    startRename,
    renameCategoryTo,
    removeCategory,
    leaveClassify,
    viewTaggedFiles,
  };
}

/** The AI operations of the page, bound to its store and its other operations. */
export const aiOps = createAiOps({
  t: (key, values) => translate(key, values),
  currentDir: () => getState().currentDir,
  query: () => getState().query,
  sep: () => getState().platformInfo?.separator || "/",
  indexStatus: () => getState().indexStatus,
  setIndexStatus: (status) => setState({ indexStatus: status }),
  refreshIndexStatus,
  showSemantic: (query, reply, switchView) => {
    const roots: Record<string, string> = {};
    reply.results.forEach((r, i) => (roots[r.path] = reply.result_roots?.[i] ?? ""));
    setState({
      semanticInfo: { roots: reply.searched_roots ?? [], files: reply.searched_file_count ?? 0, query },
      semanticResultRoots: roots,
      semanticResults: reply.results,
      semanticSorted: false,
      ...(switchView ? { mainView: "search" as const } : {}),
    });
  },
  mainView: () => getState().mainView,
  setMainView: (view) => setState({ mainView: view }),
  openModal: (id) => openModal(id),
  closeModal: (id) => {
    if (getState().modal === id) closeModal();
  },
  notify,
  loadTags,
  showTagFiles,
  refresh,
  pickFolder: async (title) => {
    try {
      return await chooseFolder(title);
    } catch (err) {
      notify(translate("operationFailed", { error: String(err) }));
      return null;
    }
  },
});

/** The folder menu's "build index": a build when the model is there, else the model dialog. */
export function buildIndexFromMenu(folder: string): void {
  if (getState().indexBuilding) return;
  if (modelReady(getState().indexStatus)) void aiOps.buildIndexFor(folder);
  else openModal("ai-search-model-download");
}
