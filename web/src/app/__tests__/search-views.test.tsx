import { useState, type ReactNode } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { act, cleanup, configure, fireEvent, render, waitFor } from "@testing-library/react";
import { AppRoot } from "../../views/AppRoot";
import { resetStore, useStore } from "../store";
import { useSearchOps } from "../search-ops";
import { StorageView } from "../../views/StorageView";
import { entry, fakeLayout, fsHandlers, installFakeShell, type Handler } from "./fake-shell";
import { installShell, shell } from "../../shell/shell";
import { I18nProvider, setLocale, translate } from "../i18n-adapter";
import type { FileEntry } from "../types";

const HOME = "/home/u";
const DESK = `${HOME}/Desktop`;

/** The fake shell plus a working event bus, so tests can stream events like the native side. */
function start(extra: Record<string, Handler> = {}) {
  const tree: Record<string, FileEntry[]> = {
    [HOME]: [entry(DESK, true)],
    [DESK]: [entry(`${DESK}/a.txt`), entry(`${DESK}/Sub`, true)],
    [`${DESK}/Sub`]: [],
  };
  const fake = installFakeShell({ ...fsHandlers(tree, HOME), cancel_task: () => null, ...extra });
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  installShell({
    ...shell(),
    listen: async (name, fn) => {
      const set = listeners.get(name) ?? new Set();
      set.add(fn as (p: unknown) => void);
      listeners.set(name, set);
      return () => set.delete(fn as (p: unknown) => void);
    },
  });
  const emit = (name: string, payload: unknown) => act(() => listeners.get(name)?.forEach((fn) => fn(payload)));
  render(<AppRoot />);
  return { ...fake, emit, listening: (name: string) => (listeners.get(name)?.size ?? 0) > 0 };
}

/** A command whose reply the test releases. */
function pending() {
  let resolve: (v: unknown) => void = () => {};
  let reject: (e: unknown) => void = () => {};
  const handler: Handler = () =>
    new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
  return { handler, resolve: (v: unknown) => act(() => resolve(v)), reject: (e: unknown) => act(() => reject(e)) };
}

const $ = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const $$ = (sel: string) => Array.from(document.querySelectorAll(sel)) as HTMLElement[];
const files = (n: number, from = 0) => Array.from({ length: n }, (_, i) => entry(`${DESK}/f${String(from + i).padStart(5, "0")}.txt`));

async function ready() {
  await waitFor(() => expect($(".qv-search-input")).toBeTruthy());
  await waitFor(() => expect(document.body.textContent).toContain("a.txt"));
}

function type(text: string) {
  fireEvent.change($(".qv-search-input")!, { target: { value: text } });
}

beforeAll(() => {
  fakeLayout();
  // Rendering over a thousand rows in jsdom is slow on a busy machine; nothing here measures time.
  vi.setConfig({ testTimeout: 30000 });
  configure({ asyncUtilTimeout: 5000 });
});
afterEach(() => {
  cleanup();
  setLocale("en");
  localStorage.clear();
});

describe("name search", () => {
  it("streams results of the current run only, pages them by 500 and stops on cancel", async () => {
    const run = pending();
    const sh = start({ search_files: run.handler });
    await ready();
    type("f");
    type("f0");
    await waitFor(() => expect(sh.calls("search_files")).toHaveLength(1), { timeout: 2000 });
    const args = sh.calls("search_files")[0]!;
    expect(args).toMatchObject({ root: DESK, options: { pattern: "f0", max_depth: 10, include_hidden: false }, scope: "cwd" });
    const id = args.searchId as number;
    expect(sh.listening("search-files-partial")).toBe(true);
    sh.emit("search-files-partial", { search_id: id + 1000, entries: files(5, 90000) });
    sh.emit("search-files-partial", { search_id: id, entries: files(1000) });
    sh.emit("search-files-partial", { search_id: id, entries: files(234, 1000) });
    await waitFor(() => expect($(".qv-load-more")?.textContent).toContain("500/1234"), { timeout: 10000 });
    expect($$(".qv-result-panel .qv-list-row")).toHaveLength(500);
    expect(document.body.textContent).not.toContain("f90000");
    expect($(".qv-search-busy")).toBeTruthy();
    fireEvent.click($(".qv-load-more")!);
    fireEvent.click($(".qv-load-more")!);
    expect($$(".qv-result-panel .qv-list-row")).toHaveLength(1234);
    expect($(".qv-load-more")).toBeNull();

    fireEvent.click($(".qv-search-stop")!);
    expect(sh.calls("cancel_task")).toContainEqual({ taskId: id });
    expect($(".qv-search-busy")).toBeNull();
    // What it lists is not all there is, and it says so.
    expect($(".qv-search-stopped")?.textContent).toBe("Search stopped");
    // Batches still in flight after the cancel are not shown.
    sh.emit("search-files-partial", { search_id: id, entries: files(3, 5000) });
    await new Promise((r) => setTimeout(r, 300));
    expect($$(".qv-result-panel .qv-list-row")).toHaveLength(1234);
    await run.resolve({ total: 1237, cancelled: true });
    await waitFor(() => expect(sh.listening("search-files-partial")).toBe(false));
  }, 30000);

  it("emptying the box drops the running search and returns to the folder", async () => {
    const run = pending();
    const sh = start({ search_files: run.handler });
    await ready();
    type("zz");
    fireEvent.keyDown($(".qv-search-input")!, { key: "Enter" });
    await waitFor(() => expect(sh.calls("search_files")).toHaveLength(1));
    const id = sh.calls("search_files")[0]!.searchId as number;
    fireEvent.click($(".qv-search-clear")!);
    expect(sh.calls("cancel_task")).toContainEqual({ taskId: id });
    sh.emit("search-files-partial", { search_id: id, entries: files(2) });
    await new Promise((r) => setTimeout(r, 300));
    expect($(".qv-result-panel")).toBeNull();
    await run.resolve({ total: 2, cancelled: false });
    expect($(".qv-result-panel")).toBeNull();
  });

  it("a failed search ends quietly with the empty banner", async () => {
    const sh = start({ search_files: () => Promise.reject("search failed: boom") });
    await ready();
    type("nothing");
    fireEvent.keyDown($(".qv-search-input")!, { key: "Enter" });
    await waitFor(() => expect($(".qv-search-empty")).toBeTruthy());
    expect(sh.calls("search_files")).toHaveLength(1);
    expect($(".qv-toast")).toBeNull();
  });
});

describe("switches and AI mode", () => {
  it("the content switch reruns the query in the other mode", async () => {
    const sh = start({ search_files: () => ({ total: 0, cancelled: false }), search_file_content: () => ({ total: 0, cancelled: false }) });
    await ready();
    type("abc");
    fireEvent.keyDown($(".qv-search-input")!, { key: "Enter" });
    await waitFor(() => expect(sh.calls("search_files")).toHaveLength(1));
    fireEvent.click($(".qv-search-mode-toggle")!);
    await waitFor(() => expect(sh.calls("search_file_content")).toHaveLength(1));
    expect(sh.calls("search_file_content")[0]).toMatchObject({ pattern: "abc" });
    fireEvent.click($(".qv-search-mode-toggle")!);
    await waitFor(() => expect(sh.calls("search_files")).toHaveLength(2));
    fireEvent.click($$(".qv-scope-seg-btn")[0]);
    await waitFor(() => expect(sh.calls("search_files")).toHaveLength(3));
    expect(sh.calls("search_files")[2]).toMatchObject({ scope: "machine" });
  });

  it.each([
    ["no index yet: Enter shows the empty semantic result", true, "aiEmptySearchedNone"],
    ["no model: Enter asks for the model instead", false, null],
  ] as const)("%s", async (_n, model, key) => {
    const status = { model_downloaded: model, tokenizer_downloaded: model, model_size: 1, tokenizer_size: 1, indexed_file_count: 0, indexed_chunk_count: 0, is_index_loaded: false };
    const sh = start({ get_vector_index_status: () => status, semantic_search: () => Promise.reject("index not initialized") });
    await ready();
    fireEvent.click($(".qv-search-ai-toggle input")!);
    type("tax forms");
    await new Promise((r) => setTimeout(r, 800));
    expect(sh.calls("semantic_search")).toHaveLength(0);
    fireEvent.keyDown($(".qv-search-input")!, { key: "Enter" });
    if (key) {
      await waitFor(() => expect($(".qv-ai-empty")?.textContent).toContain(translate(key)));
      expect(sh.calls("semantic_search")[0]).toEqual({ query: "tax forms", maxResults: 50 });
    } else {
      await waitFor(() => expect(sh.calls("get_vector_index_status").length).toBeGreaterThan(1));
      await new Promise((r) => setTimeout(r, 50));
      expect(sh.calls("semantic_search")).toHaveLength(0);
      expect($(".qv-ai-empty")).toBeNull();
    }
  });
});

describe("content search", () => {
  it("marks the hit by code points and keeps outside text as text", async () => {
    const run = pending();
    const sh = start({ search_file_content: run.handler });
    await ready();
    fireEvent.click($(".qv-search-mode-toggle")!);
    type("party");
    fireEvent.keyDown($(".qv-search-input")!, { key: "Enter" });
    await waitFor(() => expect(sh.calls("search_file_content")).toHaveLength(1));
    const args = sh.calls("search_file_content")[0]!;
    expect(args).toMatchObject({ root: DESK, pattern: "party", maxDepth: 20, scope: "cwd" });
    sh.emit("content-search-partial", {
      task_id: args.taskId,
      results: [
        { path: `${DESK}/n.md`, name: "<img src=x onerror=alert(1)>.md", line_number: 3, line_content: "🎉🎉 party <b>on</b>", match_start: 3, match_end: 8 },
        { path: `${DESK}/r.docx`, name: "r.docx", line_number: 0, line_content: "…party…", match_start: 1, match_end: 6 },
      ],
    });
    await run.resolve({ total: 2, cancelled: false });
    await waitFor(() => expect($$(".qv-content-row")).toHaveLength(2));
    expect($$("mark").map((m) => m.textContent)).toEqual(["party", "party"]);
    expect($(".qv-content-row-snippet")!.textContent).toBe("🎉🎉 party <b>on</b>");
    expect($(".qv-content-row img[src='x']")).toBeNull();
    expect($$(".qv-content-row-line").map((e) => e.textContent)).toEqual(["L3", "L0"]);
    expect($(".qv-search-empty")).toBeNull();
  });
});

describe("duplicates", () => {
  const grp = (hash: string, size: number, mods: number[]) => ({
    size,
    hash,
    files: mods.map((m, i) => ({ name: `${hash}${i}.bin`, path: `${DESK}/${hash}${i}.bin`, modified: m })),
  });

  it("streams groups, and back cancels the scan so that a new one starts at once", async () => {
    const first = pending();
    let calls = 0;
    const second = pending();
    const sh = start({ find_duplicates: (a) => (++calls === 1 ? first.handler(a) : second.handler(a)) });
    await ready();
    fireEvent.click($(".qv-dedup-btn")!);
    await waitFor(() => expect(sh.calls("find_duplicates")).toHaveLength(1));
    const id = sh.calls("find_duplicates")[0]!.taskId as number;
    expect(sh.calls("find_duplicates")[0]).toEqual({ root: DESK, taskId: id });
    sh.emit("duplicates-progress", { task_id: id, phase: "walk", scanned: 500, candidates_total: null });
    sh.emit("duplicates-partial", { task_id: id, groups: [grp("s", 10, [300, 100, 100]), grp("b", 99, [1, 2])] });
    sh.emit("duplicates-partial", { task_id: id + 7, groups: [grp("x", 5000, [1, 2])] });
    await waitFor(() => expect($$(".qv-dup-group")).toHaveLength(2));
    expect($(".qv-dup-group-name")!.textContent).toBe("b0.bin");
    const small = $$(".qv-dup-group")[1];
    expect(small.querySelector(".qv-dup-file.kept .qv-dup-file-name")!.textContent).toBe("s1.bin");
    expect($(".qv-search-busy")!.textContent).toContain("500");

    fireEvent.click($(".qv-result-back")!);
    expect(sh.calls("cancel_task")).toContainEqual({ taskId: id });
    expect($(".qv-dup-group")).toBeNull();
    fireEvent.click($(".qv-dedup-btn")!);
    await waitFor(() => expect(sh.calls("find_duplicates")).toHaveLength(2));
    // The old run's late reply neither reports nor ends the new one.
    await first.resolve({ total_groups: 2, cancelled: true });
    expect($(".qv-search-busy")).toBeTruthy();
    await second.reject("Task execution failed: gone");
    await waitFor(() => expect($(".qv-ai-error-state")?.textContent).toContain("Task execution failed: gone"));
  });

  it("with every group on keep-none the bulk delete deletes nothing", async () => {
    const run = pending();
    const sh = start({ find_duplicates: run.handler });
    await ready();
    fireEvent.click($(".qv-dedup-btn")!);
    await waitFor(() => expect(sh.calls("find_duplicates")).toHaveLength(1));
    const id = sh.calls("find_duplicates")[0]!.taskId as number;
    sh.emit("duplicates-partial", { task_id: id, groups: [grp("s", 10, [1, 2]), grp("t", 20, [5, 1, 3])] });
    await run.resolve({ total_groups: 2, cancelled: false });
    await waitFor(() => expect($$(".qv-dup-group")).toHaveLength(2));
    for (const marker of $$(".qv-dup-keep")) fireEvent.click(marker);
    expect($$(".qv-dup-keep")).toHaveLength(0);
    expect($$(".qv-dup-toggle-keep")).toHaveLength(5);
    fireEvent.click($(".qv-result-action")!);
    expect($(".qv-toast")!.textContent).toBe(translate("dupAllGroupsSkipped"));
  });
});

function Harness({ children }: { children: ReactNode }) {
  useState(() => resetStore({ currentDir: DESK, homeDir: HOME }));
  const toast = useStore((st) => st.toastText);
  return (
    <I18nProvider>
      {children}
      <div className="toast">{toast}</div>
    </I18nProvider>
  );
}

function OpenStorage() {
  const ops = useSearchOps();
  return <button className="open-storage" onClick={() => void ops.runStorageAnalysis()} />;
}

describe("storage", () => {
  const big = (i: number) => entry(`${HOME}/big${i}.iso`, false, { size: 1000 - i, kind: "archive" });
  function startStorage(extra: Record<string, Handler>) {
    const sh = installFakeShell({ cancel_task: () => null, ...extra });
    const listeners = new Map<string, (p: unknown) => void>();
    installShell({ ...shell(), listen: async (n, fn) => (listeners.set(n, fn as (p: unknown) => void), () => listeners.delete(n)) });
    render(
      <Harness>
        <OpenStorage />
        <StorageView />
      </Harness>,
    );
    fireEvent.click($(".open-storage")!);
    return { ...sh, emit: (n: string, p: unknown) => act(() => listeners.get(n)?.(p)) };
  }

  it("select-all of the largest files takes only the ten shown", async () => {
    const sh = startStorage({
      analyze_storage: () => ({
        categories: [{ kind: "archive", label: "Archives", size: 19000, count: 20 }],
        largest_files: Array.from({ length: 20 }, (_, i) => big(i)),
        total_analyzed: 0,
      }),
    });
    await waitFor(() => expect($(".qv-storage-cat")).toBeTruthy());
    expect(sh.calls("analyze_storage")[0]).toEqual({ roots: [HOME], maxDepth: 5 });
    expect($(".qv-storage-cat-pct")!.textContent).toBe("0.0%");
    expect($$(".qv-dup-file")).toHaveLength(10);
    fireEvent.click($(".qv-select-all")!);
    expect($(".qv-storage-bulkbar")!.textContent).toContain(translate("selectedN", { count: 10 }));
    expect($$(".qv-dup-file.selected")).toHaveLength(10);
  });

  it("another kind replaces the running listing, which is cancelled", async () => {
    const first = pending();
    const second = pending();
    let n = 0;
    const sh = startStorage({
      analyze_storage: () => ({
        categories: [
          { kind: "video", label: "", size: 50, count: 1 },
          { kind: "image", label: "", size: 30, count: 300 },
        ],
        largest_files: [],
        total_analyzed: 100,
      }),
      list_files_by_kind: (a) => (++n === 1 ? first.handler(a) : second.handler(a)),
    });
    await waitFor(() => expect($$(".qv-storage-cat")).toHaveLength(2));
    expect($$(".qv-storage-cat-pct").map((e) => e.textContent)).toEqual(["50.0%", "30.0%"]);
    fireEvent.click($$(".qv-storage-cat")[0]);
    await waitFor(() => expect(sh.calls("list_files_by_kind")).toHaveLength(1));
    const firstId = sh.calls("list_files_by_kind")[0]!.taskId as number;
    expect(sh.calls("list_files_by_kind")[0]).toMatchObject({ roots: [HOME], maxDepth: 5, kinds: ["video"] });
    fireEvent.click($$(".qv-storage-cat")[1]);
    expect(sh.calls("cancel_task")).toContainEqual({ taskId: firstId });
    await waitFor(() => expect(sh.calls("list_files_by_kind")).toHaveLength(2));
    const id = sh.calls("list_files_by_kind")[1]!.taskId as number;
    sh.emit("kind-files-partial", { task_id: firstId, entries: [entry(`${HOME}/old.mp4`)] });
    const imgs = Array.from({ length: 250 }, (_, i) => entry(`${HOME}/p${i}.png`, false, { size: i, kind: "image" }));
    sh.emit("kind-files-partial", { task_id: id, entries: imgs });
    await first.resolve({ total: 1, cancelled: true });
    await second.resolve({ total: 250, cancelled: false });
    await waitFor(() => expect($$(".qv-dup-file")).toHaveLength(200));
    expect(document.body.textContent).not.toContain("old.mp4");
    // Largest first.
    expect($(".qv-dup-file-name")!.textContent).toBe("p249.png");
    expect($(".qv-show-more")!.textContent).toContain("50");
    fireEvent.click($(".qv-select-all")!);
    expect($(".qv-storage-bulkbar")!.textContent).toContain(translate("selectedN", { count: 250 }));
  });

  it("a failed listing closes the kind list with the error", async () => {
    startStorage({
      analyze_storage: () => ({ categories: [{ kind: "pdf", label: "", size: 1, count: 1 }], largest_files: [], total_analyzed: 1 }),
      list_files_by_kind: () => Promise.reject("IO error: denied"),
    });
    await waitFor(() => expect($(".qv-storage-cat")).toBeTruthy());
    fireEvent.click($(".qv-storage-cat")!);
    await waitFor(() => expect($(".toast")!.textContent).toBe(translate("analysisFailed", { error: "IO error: denied" })));
    expect($(".qv-tag-badge")).toBeNull();
  });
});
