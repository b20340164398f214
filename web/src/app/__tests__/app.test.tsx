import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { AppRoot } from "../../views/AppRoot";
import { entry, fakeLayout, fsHandlers, installFakeShell, type Handler } from "./fake-shell";
import { INTERNAL_MIME } from "../drag";
import type { FileEntry } from "../types";
import { setLocale } from "../i18n-adapter";

const HOME = "/home/u";
const DESK = `${HOME}/Desktop`;

function tree(): Record<string, FileEntry[]> {
  return {
    "/": [entry("/home", true)],
    [HOME]: [entry(DESK, true), entry(`${HOME}/Documents`, true)],
    [DESK]: [
      entry(`${DESK}/Projects`, true),
      entry(`${DESK}/Archive`, true),
      entry(`${DESK}/a.txt`),
      entry(`${DESK}/b.txt`),
      entry(`${DESK}/c.txt`),
    ],
    [`${DESK}/Projects`]: [entry(`${DESK}/Projects/plan.md`)],
    [`${DESK}/Archive`]: [],
    [`${HOME}/Documents`]: [],
  };
}

function start(extra: Record<string, Handler> = {}, t = tree()) {
  const shell = installFakeShell({ ...fsHandlers(t, HOME), ...extra });
  const view = render(<AppRoot />);
  return { shell, view };
}

const item = (path: string) => document.querySelector(`[data-mq="${path.replace(/["\\]/g, "\\$&")}"]`) as HTMLElement;
const selected = () => Array.from(document.querySelectorAll("[data-mq].selected")).map((e) => e.getAttribute("data-mq"));

async function ready(path = `${DESK}/a.txt`) {
  await waitFor(() => expect(item(path)).toBeTruthy());
}

function dataTransfer(data: Record<string, string>, files: unknown[] = []) {
  const store = { ...data };
  return {
    get types() {
      const t = Object.keys(store);
      return files.length ? [...t, "Files"] : t;
    },
    files,
    getData: (k: string) => store[k] ?? "",
    setData: (k: string, v: string) => {
      store[k] = v;
    },
    dropEffect: "none",
    effectAllowed: "all",
  };
}

beforeAll(() => fakeLayout());
afterEach(() => {
  cleanup();
  setLocale("en");
  localStorage.clear();
});

describe("start-up", () => {
  it("shows the window, lists the desktop and looks up the tour marker", async () => {
    const { shell } = start();
    await ready();
    await waitFor(() => expect(shell.calls("get_file_info")).toHaveLength(1));
    expect(shell.show).toHaveBeenCalled();
    expect(shell.calls("list_directory")[0]).toEqual({ path: DESK });
    expect(shell.calls("disk_info")[0]).toEqual({ path: HOME });
    expect(shell.calls("list_volumes").length).toBeGreaterThan(0);
    expect(shell.calls("get_file_info")[0]).toEqual({ path: `${HOME}/.quorrelin/config/onboarding_done` });
    expect(document.documentElement.getAttribute("data-os")).toBe("linux");
    expect(document.title).toBe("Quorrelin");
  });

  it("lists / when the platform information fails, and nothing else runs", async () => {
    const { shell } = start({
      get_platform_info: () => {
        throw "boom";
      },
    });
    await ready("/home");
    expect(shell.calls("list_directory")).toEqual([{ path: "/" }]);
    expect(shell.calls("disk_info")).toEqual([]);
    expect(shell.calls("get_file_info")).toEqual([]);
  });

  it("lists the home folder when no place is the desktop", async () => {
    const base = fsHandlers(tree(), HOME);
    const { shell } = start({
      get_platform_info: () => ({ ...(base.get_platform_info!(undefined) as object), quick_access: [] }),
    });
    await ready(DESK);
    expect(shell.calls("list_directory")[0]).toEqual({ path: HOME });
  });
});

describe("navigation", () => {
  it("a failed listing shows the native text and keeps folder and history", async () => {
    const t = tree();
    const { shell } = start({}, t);
    await ready();
    fireEvent.click(item(`${DESK}/Projects`));
    await ready(`${DESK}/Projects/plan.md`);
    delete t[DESK];
    fireEvent.click(screen.getByLabelText("back"));
    await screen.findByText(`Not found: ${DESK}`);
    expect(document.querySelector(".qv-grid")).toBeNull();
    // The shown folder is still Projects: up goes to the desktop, not above it.
    t[DESK] = tree()[DESK];
    fireEvent.click(screen.getByLabelText("Up one level"));
    await ready();
    expect(shell.calls("list_directory").map((a) => a?.path)).toEqual([DESK, `${DESK}/Projects`, DESK, DESK]);
  });

  it("back, forward and crumbs move through the history", async () => {
    start();
    await ready();
    const back = screen.getByLabelText("back") as HTMLButtonElement;
    const fwd = screen.getByLabelText("forward") as HTMLButtonElement;
    expect(back.disabled).toBe(true);
    fireEvent.click(item(`${DESK}/Projects`));
    await ready(`${DESK}/Projects/plan.md`);
    expect(back.disabled).toBe(false);
    fireEvent.click(back);
    await ready();
    expect(fwd.disabled).toBe(false);
    fireEvent.click(fwd);
    await ready(`${DESK}/Projects/plan.md`);
    expect(fwd.disabled).toBe(true);
    fireEvent.click(screen.getByText("u"));
    await ready(DESK);
    fireEvent.click(back);
    await ready(`${DESK}/Projects/plan.md`);
  });
});

describe("selection", () => {
  it("click, modifier click and the batch bar", async () => {
    start();
    await ready();
    fireEvent.click(item(`${DESK}/a.txt`));
    expect(selected()).toEqual([`${DESK}/a.txt`]);
    fireEvent.click(item(`${DESK}/c.txt`), { shiftKey: true });
    expect(selected().sort()).toEqual([`${DESK}/a.txt`, `${DESK}/c.txt`]);
    expect(screen.getByText("2 selected", { selector: ".qv-batch-count" })).toBeTruthy();
    expect(screen.getByText("5 items")).toBeTruthy();
    fireEvent.click(item(`${DESK}/a.txt`), { ctrlKey: true });
    expect(selected()).toEqual([`${DESK}/c.txt`]);
    fireEvent.click(item(`${DESK}/b.txt`));
    expect(selected()).toEqual([`${DESK}/b.txt`]);
  });

  it("the rubber band selects rows from geometry; a plain press on empty space clears", async () => {
    start();
    await ready();
    fireEvent.click(screen.getByLabelText("List view"));
    await ready();
    fireEvent.click(item(`${DESK}/c.txt`));
    const body = document.querySelector(".qv-list-body") as HTMLElement;
    // Header 36 px, rows 44 px: the band from y 40 to 130 covers rows 0 to 2.
    fireEvent.mouseDown(body, { button: 0, clientX: 5, clientY: 40 });
    expect(selected()).toEqual([]);
    fireEvent.mouseMove(document, { clientX: 7, clientY: 42 });
    expect(document.querySelector(".qv-marquee")).toBeNull();
    fireEvent.mouseMove(document, { clientX: 50, clientY: 130 });
    expect(document.querySelector(".qv-marquee")).toBeTruthy();
    fireEvent.mouseUp(document);
    expect(selected()).toEqual([`${DESK}/Archive`, `${DESK}/Projects`, `${DESK}/a.txt`]);
    // With Ctrl held the earlier selection stays and grows.
    fireEvent.mouseDown(body, { button: 0, clientX: 5, clientY: 170, ctrlKey: true });
    fireEvent.mouseMove(document, { clientX: 50, clientY: 200 });
    fireEvent.mouseUp(document);
    expect(selected()).toHaveLength(4);
  });
});

describe("in-place rename", () => {
  it.each([
    ["a new name is sent trimmed", "  renamed.txt ", { oldPath: `${DESK}/a.txt`, newName: "renamed.txt" }],
    ["the same name sends nothing", "a.txt", null],
    ["blank text sends nothing", "   ", null],
  ])("%s", async (_label, text, expected) => {
    const { shell } = start({ rename_item: () => null });
    await ready();
    fireEvent.click(item(`${DESK}/a.txt`));
    fireEvent.keyDown(window, { key: "F2" });
    const field = document.querySelector(".qv-inline-rename") as HTMLInputElement;
    expect(field.value).toBe("a.txt");
    fireEvent.change(field, { target: { value: text } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(document.querySelector(".qv-inline-rename")).toBeNull());
    expect(shell.calls("rename_item")).toEqual(expected ? [expected] : []);
    if (expected) await screen.findByText("Renamed");
  });

  it("a failure keeps the field and shows the native text", async () => {
    start({
      rename_item: () => {
        throw "IO error: exists";
      },
    });
    await ready();
    fireEvent.click(item(`${DESK}/a.txt`));
    fireEvent.keyDown(window, { key: "F2" });
    const field = document.querySelector(".qv-inline-rename") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "b.txt" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await screen.findByText("Rename failed: IO error: exists");
    expect(document.querySelector(".qv-inline-rename")).toBeTruthy();
  });

  it("F2 does nothing with two selected; Escape ends renaming", async () => {
    start();
    await ready();
    fireEvent.click(item(`${DESK}/a.txt`));
    fireEvent.click(item(`${DESK}/b.txt`), { ctrlKey: true });
    fireEvent.keyDown(window, { key: "F2" });
    expect(document.querySelector(".qv-inline-rename")).toBeNull();
    fireEvent.click(item(`${DESK}/b.txt`));
    fireEvent.keyDown(window, { key: "F2" });
    fireEvent.keyDown(document.querySelector(".qv-inline-rename")!, { key: "Escape" });
    expect(document.querySelector(".qv-inline-rename")).toBeNull();
  });
});

describe("drag and drop", () => {
  it("an internal drag moves onto a folder; what is already there stays", async () => {
    const { shell } = start({ move_entries: (a) => (a?.paths as string[]).map((p) => p.replace(DESK, `${DESK}/Archive`)) });
    await ready();
    fireEvent.click(item(`${DESK}/a.txt`));
    fireEvent.click(item(`${DESK}/b.txt`), { ctrlKey: true });
    const dt = dataTransfer({});
    fireEvent.dragStart(item(`${DESK}/a.txt`), { dataTransfer: dt });
    expect(dt.types).toEqual([INTERNAL_MIME]);
    fireEvent.dragOver(item(`${DESK}/Archive`), { dataTransfer: dt });
    expect(item(`${DESK}/Archive`).className).toContain("qv-drop-target");
    fireEvent.drop(item(`${DESK}/Archive`), { dataTransfer: dt });
    await screen.findByText("Moved 2 items");
    expect(shell.calls("move_entries")).toEqual([{ paths: [`${DESK}/a.txt`, `${DESK}/b.txt`], destDir: `${DESK}/Archive` }]);
  });

  it("a move that stops part-way shows the folder and the tags as they now are", async () => {
    const { shell } = start({
      move_entries: () => {
        throw "IO error: Permission denied (os error 13)";
      },
    });
    await ready();
    const listed = shell.calls("list_directory").length;
    const tagLoads = shell.calls("ai_get_tag_files").length;
    const dt = dataTransfer({});
    fireEvent.dragStart(item(`${DESK}/a.txt`), { dataTransfer: dt });
    fireEvent.dragOver(item(`${DESK}/Archive`), { dataTransfer: dt });
    fireEvent.drop(item(`${DESK}/Archive`), { dataTransfer: dt });
    await screen.findByText(/Permission denied/);
    await waitFor(() => expect(shell.calls("list_directory").length).toBeGreaterThan(listed));
    await waitFor(() => expect(shell.calls("ai_get_tag_files").length).toBeGreaterThan(tagLoads));
  });

  it("text from another program is never taken for a move", async () => {
    const { shell } = start({ move_entries: () => [] });
    await ready();
    for (const dt of [
      dataTransfer({ "text/plain": JSON.stringify([`${HOME}/Documents`]) }),
      dataTransfer({ [INTERNAL_MIME]: JSON.stringify([`${HOME}/Documents`]) }),
    ]) {
      fireEvent.dragOver(item(`${DESK}/Archive`), { dataTransfer: dt });
      fireEvent.drop(item(`${DESK}/Archive`), { dataTransfer: dt });
      fireEvent.drop(document.querySelector(".qv-main")!, { dataTransfer: dt });
    }
    await act(async () => {});
    expect(shell.calls("move_entries")).toEqual([]);
    expect(shell.calls("copy_item")).toEqual([]);
  });

  it("dropped system files are copied into the shown folder and failures are counted", async () => {
    const { shell } = start({
      copy_item: (a) => {
        if (String(a?.src).endsWith("bad")) throw "Permission denied: bad";
        return null;
      },
    });
    await ready();
    const dt = dataTransfer({ "text/uri-list": "file:///tmp/one%20file\r\nfile:///tmp/bad\r\nhttp://x/y" }, [{}]);
    fireEvent.dragOver(document.querySelector(".qv-main")!, { dataTransfer: dt });
    expect(document.querySelector(".qv-app")!.className).toContain("qv-drag-over");
    // A system drop on a folder row still copies into the shown folder.
    fireEvent.drop(item(`${DESK}/Archive`), { dataTransfer: dt });
    await screen.findByText("Copied 1 files · 1 failed");
    expect(shell.calls("copy_item")).toEqual([
      { src: "/tmp/one file", destDir: DESK },
      { src: "/tmp/bad", destDir: DESK },
    ]);
    expect(document.querySelector(".qv-app")!.className).not.toContain("qv-drag-over");
  });
});

describe("tree view", () => {
  it("the desktop path starts unfolded; toggles fold; a row without an entry navigates", async () => {
    const t = tree();
    t["/home"] = [entry(HOME, true)];
    const { shell } = start({}, t);
    await ready();
    fireEvent.click(screen.getByLabelText("Tree view"));
    await ready();
    const rowOf = (name: string) =>
      Array.from(document.querySelectorAll(".qv-tree-item")).find((r) => r.querySelector(".qv-tree-name")?.textContent === name) as HTMLElement;
    expect(rowOf("u").querySelector(".qv-tree-toggle")!.textContent).toBe("▼");
    fireEvent.click(rowOf("u").querySelector(".qv-tree-toggle")!);
    expect(item(`${DESK}/a.txt`)).toBeNull();
    expect(rowOf("u").querySelector(".qv-tree-toggle")!.textContent).toBe("▶");
    fireEvent.click(rowOf("home"));
    await waitFor(() => expect(shell.calls("list_directory").at(-1)).toEqual({ path: "/home" }));
  });
});

describe("language picker", () => {
  it("switches the interface; only Chinese changes the window title", async () => {
    start();
    await ready();
    fireEvent.click(document.querySelector(".qv-lang-trigger")!);
    fireEvent.click(screen.getByText("简体中文"));
    await waitFor(() => expect(document.title).not.toBe("Quorrelin"));
    expect(document.title.startsWith("Quorrelin ")).toBe(true);
    expect(document.querySelector(".qv-lang-dropdown")).toBeNull();
    expect(screen.getByText("5 项")).toBeTruthy();
    expect(localStorage.getItem("quorrelin-locale")).toBe("zh");
    fireEvent.click(document.querySelector(".qv-lang-trigger")!);
    fireEvent.click(screen.getByText("Deutsch"));
    await waitFor(() => expect(document.title).toBe("Quorrelin"));
  });
});

describe("start-up without a desktop folder", () => {
  it("falls back to the home folder", async () => {
    const t = tree();
    delete t[DESK];
    const { shell } = start({}, t);
    await ready(`${HOME}/Documents`);
    expect(shell.calls("list_directory")).toEqual([{ path: DESK }, { path: HOME }]);
    expect(document.querySelector(".qv-error")).toBeNull();
    expect((screen.getByLabelText("back") as HTMLButtonElement).disabled).toBe(true);
  });
});
