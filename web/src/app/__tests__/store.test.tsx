// The page's store and the operations beside its slices, driven without the page around them.
import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, render } from "@testing-library/react";
import { entry, fakeLayout, fsHandlers, installFakeShell, type Handler } from "./fake-shell";
import { FolderPane } from "../../views/FolderViews";
import { I18nProvider } from "../i18n-adapter";
import { getState, resetStore, setState, useFields } from "../store";
import { navigateTo, refresh, startUp } from "../navigation";
import { clearQuery, runFileSearch, runSemanticSearch, setAiSearchMode } from "../search";
import { closeModal, openContextMenu } from "../dialogs";
import { openPreview } from "../preview";
import { transferEach } from "../drop";
import { registerModal } from "../modals";
import { fileActions } from "../use-file-actions";
import { appOps } from "../app-context";
import { aiOps } from "../ai-ops";
import { installShell, shell } from "../../shell/shell";
import { setLocale, translate } from "../i18n-adapter";
import type { FileEntry } from "../types";
import type { TrashItem } from "../file-actions";

const HOME = "/home/u";
const DESK = `${HOME}/Desktop`;
const tree: Record<string, FileEntry[]> = {
  [HOME]: [entry(DESK, true)],
  [DESK]: [entry(`${DESK}/a.txt`)],
  [`${HOME}/Documents`]: [entry(`${HOME}/Documents/d.txt`)],
};

/** A command whose reply the test releases. */
function held() {
  let resolve: (v: unknown) => void = () => {};
  let reject: (e: unknown) => void = () => {};
  const handler: Handler = () => new Promise((res, rej) => ((resolve = res), (reject = rej)));
  return { handler, resolve: (v: unknown) => resolve(v), reject: (e: unknown) => reject(e) };
}

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

registerModal("preview", { component: () => null });
afterEach(() => {
  cleanup();
  resetStore();
});

describe("store", () => {
  it("a component re-renders only when a field it reads changes", () => {
    resetStore();
    let renders = 0;
    function Probe() {
      renders += 1;
      const s = useFields("currentDir");
      return <span>{s.currentDir}</span>;
    }
    render(<Probe />);
    expect(renders).toBe(1);
    act(() => setState({ toastText: "unrelated" }));
    expect(renders).toBe(1);
    act(() => setState({ currentDir: "/x" }));
    expect(renders).toBe(2);
    expect(document.body.textContent).toBe("/x");
  });

  it("a reset starts a new page: fresh sets, and the given fields over the initial state", () => {
    setState({ query: "old", selection: new Set(["/a"]) });
    resetStore({ homeDir: HOME });
    expect(getState()).toMatchObject({ query: "", homeDir: HOME, mainView: "files" });
    expect(getState().selection.size).toBe(0);
  });
});

describe("navigation", () => {
  it("a navigation brings the folder view back; a refresh keeps the view and its results", async () => {
    installFakeShell(fsHandlers(tree, HOME));
    resetStore();
    await navigateTo(DESK);
    const results = [entry(`${DESK}/a.txt`)];
    setState({ mainView: "search", query: "a", nameResults: results });
    await refresh();
    expect(getState()).toMatchObject({ mainView: "search", query: "a", nameResults: results });
    setState({ mainView: "storage-analysis" });
    await navigateTo(`${HOME}/Documents`);
    expect(getState()).toMatchObject({ mainView: "files", currentDir: `${HOME}/Documents`, nameResults: null, query: "" });
  });

  it("the start-up fallback to home never overrides a place clicked meanwhile", async () => {
    const desktop = held();
    installFakeShell({
      ...fsHandlers(tree, HOME),
      list_directory: (a) => (a?.path === DESK ? desktop.handler(a) : tree[String(a?.path)]),
    });
    resetStore();
    const started = startUp();
    await flush();
    await navigateTo(`${HOME}/Documents`);
    desktop.reject("Not found");
    await started;
    expect(getState().currentDir).toBe(`${HOME}/Documents`);
  });
});

describe("search", () => {
  const aiStatus = { model_downloaded: true, tokenizer_downloaded: true, is_index_loaded: true };
  const reply = { results: [entry(`${DESK}/late.txt`)], searched_roots: [DESK], searched_file_count: 1, result_roots: [DESK] };

  it.each([
    ["turning AI off", () => setAiSearchMode(false)],
    ["emptying the box", () => clearQuery()],
    ["a name search", () => void runFileSearch("a")],
    ["a navigation", () => void navigateTo(DESK)],
  ])("a late semantic reply is dropped after %s", async (_name, newer) => {
    const semantic = held();
    installFakeShell({
      ...fsHandlers(tree, HOME),
      get_vector_index_status: () => aiStatus,
      semantic_search: semantic.handler,
      search_files: () => null,
      cancel_task: () => null,
    });
    resetStore({ currentDir: DESK, aiSearchMode: true });
    const run = runSemanticSearch("late");
    await flush();
    expect(getState().semanticSearching).toBe(true);
    act(newer);
    await flush();
    semantic.resolve(reply);
    await run;
    expect(getState().semanticResults).toBeNull();
    expect(getState().semanticSearching).toBe(false);
  });
});

describe("dialogs", () => {
  it("closing a dialog forgets what fed it; a new context menu starts folded", async () => {
    installFakeShell({ read_text_file: () => "body" });
    resetStore();
    openPreview(entry(`${DESK}/a.txt`));
    await flush();
    expect(getState()).toMatchObject({ modal: "preview", previewText: "body" });
    setState({ emptyTrashConfirm: true, contextTagMenuOpen: true });
    closeModal();
    expect(getState()).toMatchObject({ modal: null, previewEntry: null, previewText: null, emptyTrashConfirm: false });
    openContextMenu(1, 2, entry(`${DESK}/a.txt`));
    expect(getState().contextTagMenuOpen).toBe(false);
  });
});

describe("transferEach", () => {
  it.each([
    ["stop", { done: 1, failed: 1 }, ["/s/1", "/s/2"]],
    ["continue", { done: 2, failed: 1 }, ["/s/1", "/s/2", "/s/3"]],
  ] as const)("policy %s", async (policy, counts, tried) => {
    const sh = installFakeShell({
      copy_item: (a) => {
        if (a?.src === "/s/2") throw "denied";
        return null;
      },
    });
    resetStore();
    const out = await transferEach(["/s/1", "/s/2", "/s/3"], "/d", "copy_item", policy);
    expect(out).toMatchObject(counts);
    expect(sh.calls("copy_item").map((c) => c?.src)).toEqual(tried);
    if (policy === "stop") expect(out.error).toBe("denied");
  });
});

describe("list rows with content matches", () => {
  it("show the first match cut 60 characters after its start, +N for the rest, every match in the tooltip", () => {
    fakeLayout();
    installFakeShell({ get_file_icon: () => "" });
    const a = entry(`${DESK}/a.txt`);
    const long = `intro needle ${"x".repeat(80)}`;
    resetStore({
      viewMode: "list",
      contentResults: [
        { path: a.path, name: "a.txt", line_number: 2, line_content: long, match_start: 6, match_end: 12 },
        { path: a.path, name: "a.txt", line_number: 9, line_content: "needle again", match_start: 0, match_end: 6 },
      ],
    });
    render(
      <I18nProvider>
        <FolderPane rows={[a, entry(`${DESK}/b.txt`)]} />
      </I18nProvider>,
    );
    const matches = document.querySelectorAll(".qv-content-match");
    expect(matches).toHaveLength(1);
    // Sixty characters from the start of the match: "needle", the space and 53 more.
    expect(matches[0].textContent).toBe(`L2: intro needle ${"x".repeat(53)} +1`);
    expect(matches[0].querySelector("mark")!.textContent).toBe("needle");
    expect(matches[0].getAttribute("title")).toBe(`L2: ${long}\nL9: needle again`);
  });
});

describe("folder chooser", () => {
  const pickers: [string, () => Promise<unknown>][] = [
    ["move to a chosen folder", () => fileActions(appOps, translate).moveToChosen([`${DESK}/a.txt`])],
    ["add an index root", () => aiOps.addIndexRoot()],
  ];

  it.each(pickers)("is labelled in the page's language (%s)", async (_, pick) => {
    installFakeShell({});
    let asked: unknown = null;
    installShell({ ...shell(), pickFolder: async (o) => ((asked = o), null) });
    resetStore({ currentDir: DESK });
    setLocale("zh");
    try {
      await pick();
      expect(asked).toMatchObject({ labels: { up: translate("goUp"), cancel: "取消", choose: translate("confirm") } });
    } finally {
      setLocale("en");
    }
  });

  it.each(pickers)("that fails to open says so (%s)", async (_, pick) => {
    installFakeShell({});
    installShell({ ...shell(), pickFolder: async () => Promise.reject("no display") });
    resetStore({ currentDir: DESK });
    await pick();
    expect(getState().toastText).toBe("Operation failed: no display");
  });
});

describe("trash", () => {
  const item: TrashItem = { name: "a.txt", trash_path: "/t/a.txt", original_path: `${DESK}/a.txt`, size: 1, deleted_at: 0, is_dir: false };
  it.each([
    ["one item", (a: ReturnType<typeof fileActions>) => a.restoreOne(item)],
    ["a group", (a: ReturnType<typeof fileActions>) => a.restoreGroup([item])],
  ])("a restore whose trash cannot be read again says so (%s)", async (_, restore) => {
    installFakeShell({
      ...fsHandlers(tree, HOME),
      restore_from_trash: () => null,
      restore_from_trash_batch: () => ({ restored: 1, failed: [] }),
      list_trash: () => Promise.reject("trash gone"),
    });
    resetStore();
    await navigateTo(DESK);
    await restore(fileActions(appOps, translate));
    expect(getState().toastText).toBe("Cannot read Trash: trash gone");
  });
});
