import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShell, type Shell } from "../../shell/shell";
import { createAiOps, type AiHost } from "../ai-ops";
import { aiState, resetAiForTests, setAi } from "../ai-store";
import { translateIn } from "../i18n-adapter";
import type { ClassifyItem, ClassifyPlan } from "../ai-logic";
import type { VectorIndexStatus } from "../types";

type Handler = (args: Record<string, unknown> | undefined) => unknown;

/** A shell that logs listens and calls in order and lets the test emit events. */
function fakeShell(handlers: Record<string, Handler>) {
  const log: string[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const s: Shell = {
    invoke: (async (name: string, args?: Record<string, unknown>) => {
      log.push(`call ${name}`);
      const h = handlers[name];
      if (!h) throw `unknown command: ${name}`;
      return h(args);
    }) as Shell["invoke"],
    listen: (async (event: string, fn: (p: unknown) => void) => {
      log.push(`listen ${event}`);
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(fn);
      return () => {
        log.push(`stop ${event}`);
        listeners.get(event)!.delete(fn);
      };
    }) as Shell["listen"],
    window: { show: async () => {}, setTitle: async () => {} },
    pickFolder: async () => null,
    convertFileSrc: (p) => p,
    restart: async () => {},
    updater: { check: async () => null, downloadAndInstall: async () => {} },
    transport: "http",
  };
  installShell(s);
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((fn) => fn(payload));
  return { log, emit, listening: (event: string) => listeners.get(event)?.size ?? 0 };
}

const t: AiHost["t"] = (key, values) => translateIn("en", key, values);

function host(o: Partial<AiHost> = {}) {
  const notes: string[] = [];
  const h: AiHost = {
    t,
    currentDir: () => "/home/u/notes",
    query: () => "",
    sep: () => "/",
    indexStatus: () => null as VectorIndexStatus | null,
    setIndexStatus: vi.fn(),
    refreshIndexStatus: vi.fn(),
    showSemantic: vi.fn(),
    mainView: () => "files",
    setMainView: vi.fn(),
    openModal: vi.fn(),
    closeModal: vi.fn(),
    notify: (text) => notes.push(text),
    loadTags: vi.fn(async () => {}),
    showTagFiles: vi.fn(async () => {}),
    refresh: vi.fn(async () => true),
    pickFolder: async () => null,
    ...o,
  };
  return { h, notes };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const final = { processed: 3, total: 3, file_count: 3, chunk_count: 9, errors: 0, estimated_remaining_secs: 0, phase: "fulltext", finished: true };

beforeEach(() => resetAiForTests());
afterEach(() => vi.useRealTimers());

describe("index build", () => {
  it("listens before it starts, follows the progress and ends 1500 ms after the final event", async () => {
    const sh = fakeShell({ build_vector_index: () => "Index build started in background" });
    const { h, notes } = host();
    const ops = createAiOps(h);
    expect(await ops.buildIndexFor("/home/u/notes")).toBe(true);
    expect(sh.log).toEqual(["listen index-error", "listen index-progress", "call build_vector_index"]);
    expect(await ops.buildIndexFor("/home/u/other")).toBe(false);

    sh.emit("index-progress", { ...final, phase: "native", finished: false, processed: 1, estimated_remaining_secs: 61 });
    expect(aiState().indexProgressText).toBe(`${t("indexPhaseNative")} 1/3 (33%)  ⏱ ${t("etaMinutes", { n: 2 })}`);
    vi.useFakeTimers();
    sh.emit("index-progress", final);
    expect(sh.listening("index-progress") + sh.listening("index-error")).toBe(0);
    expect(aiState().indexBuilding).toBe(true);
    vi.advanceTimersByTime(1500);
    expect(aiState()).toMatchObject({ indexBuilding: false, indexProgressText: "", indexProgressPct: 0 });
    expect(notes).toEqual([t("indexBuilt", { result: t("indexResultSummary", { count: 3, chunks: 9 }) })]);
    expect(h.refreshIndexStatus).toHaveBeenCalled();
  });

  it("a refused start is reported with the native text and leaves nothing running", async () => {
    const sh = fakeShell({ build_vector_index: () => Promise.reject("Model not downloaded, please download first") });
    const { h, notes } = host();
    expect(await createAiOps(h).buildIndexFor("/home/u/notes")).toBe(false);
    expect(notes).toEqual([t("indexBuildFailed", { error: "Model not downloaded, please download first" })]);
    expect(aiState().indexBuilding).toBe(false);
    expect(sh.listening("index-progress") + sh.listening("index-error")).toBe(0);
  });

  it("the current folder's build updates the covering root and then searches the query it started with", async () => {
    const sh = fakeShell({
      build_vector_index: (a) => `started ${a?.root}`,
      semantic_search: (a) => ({ results: [{ path: "/home/u/notes/a.txt" }], searched_roots: ["/home/u/notes"], searched_file_count: 3, result_roots: [a?.query] }),
    });
    let query = "apples";
    const status = {
      indexed_roots: [{ root: "/home/u/notes", file_count: 3, chunk_count: 9, last_built_at: 1 }],
    } as VectorIndexStatus;
    const { h } = host({ currentDir: () => "/home/u/notes/sub", query: () => query, indexStatus: () => status });
    await createAiOps(h).buildCurrentFolderIndex();
    expect(sh.log.at(-1)).toBe("call build_vector_index");
    query = "changed meanwhile";
    sh.emit("index-progress", final);
    await flush();
    expect(h.showSemantic).toHaveBeenCalledWith("apples", expect.objectContaining({ searched_file_count: 3 }), true);
    expect(h.closeModal).toHaveBeenCalledWith("ai-search-index-build");
  });
});

describe("model download", () => {
  it("listens first, shows the source and holds the bar for a second after the end", async () => {
    const sh = fakeShell({
      download_embedding_model: () => {
        sh.emit("model-download-progress", { pct: 40, is_tokenizer: false, source: "hub.example" });
        sh.emit("model-download-progress", { pct: 70, is_tokenizer: true, source: "" });
        expect(aiState()).toMatchObject({ modelDownloadPct: 70, modelDownloadFile: "tokenizer", modelDownloadSource: "hub.example" });
        return null;
      },
    });
    const { h } = host();
    vi.useFakeTimers();
    await createAiOps(h).downloadModel();
    expect(sh.log.slice(0, 2)).toEqual(["listen model-download-progress", "call download_embedding_model"]);
    expect(aiState()).toMatchObject({ modelDownloading: true, modelDownloadPct: 100 });
    vi.advanceTimersByTime(1000);
    expect(aiState()).toMatchObject({ modelDownloading: false, modelDownloadPct: 0 });
  });
});

function item(path: string, o: Partial<ClassifyItem> = {}): ClassifyItem {
  return { file_path: path, file_name: path.split("/").pop()!, category: "", category_id: "", tag: "", target_folder: "", confidence: 1, is_protected: false, protection_reason: "", ...o };
}
const plan: ClassifyPlan = {
  categories: { a: [item("/d/1"), item("/d/2")], b: [item("/d/3")] },
  category_ids: {},
  unclassified: [],
  protected: [],
  total_files: 3,
  confidence_avg: 1,
};

describe("applying a plan", () => {
  it("a move run with failed lines stays in the view and reports both counts", async () => {
    fakeShell({ ai_execute_classify: () => ["/d/1 → /d/a/1", "Failed: /d/2 → /d/a/2: IO error: gone", "/d/3 → /d/b/3"] });
    const { h, notes } = host();
    setAi({ classifyPlan: plan, organiseMode: "move" });
    await createAiOps(h).applyPlan();
    expect(aiState()).toMatchObject({ classifyPlan: null, applyingPlan: false, moveOutcome: { moved: 2, failed: ["Failed: /d/2 → /d/a/2: IO error: gone"] } });
    expect(h.setMainView).not.toHaveBeenCalled();
    expect(h.refresh).toHaveBeenCalled();
    expect(notes).toEqual([`${t("aiOrganizeDone", { count: 2 })} · 1 ${t("fail")}`]);
  });

  it("a rejected tag run is reported and the plan stays", async () => {
    fakeShell({ ai_tag_files: () => Promise.reject("Failed to serialize tag: disk full") });
    const { h, notes } = host();
    setAi({ classifyPlan: plan, organiseMode: "tag" });
    await createAiOps(h).applyPlan();
    expect(notes).toEqual([t("operationFailed", { error: "Failed to serialize tag: disk full" })]);
    expect(aiState()).toMatchObject({ classifyPlan: plan, tagsApplied: false, applyingPlan: false });
  });

  it("a tag run names the largest category and counts what the store added", async () => {
    fakeShell({ ai_tag_files: () => ["/d/1", "/d/2"] });
    const { h, notes } = host();
    setAi({ classifyPlan: plan, organiseMode: "tag" });
    await createAiOps(h).applyPlan();
    expect(aiState()).toMatchObject({ appliedTag: "a", tagsApplied: true });
    expect(notes).toEqual([t("tagsAddedToast", { count: 2 })]);
  });
});
