import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { act, fireEvent, render, waitFor } from "@testing-library/react";
import { AppRoot } from "../../views/AppRoot";
import { entry, fakeLayout, fsHandlers, installFakeShell, resetPage, type Handler } from "./fake-shell";
import type { FileEntry } from "../types";
import { getState } from "../store";
import { openModal } from "../dialogs";
import { setUpdateState } from "../update";

const HOME = "/home/u";
const DESK = `${HOME}/Desktop`;
const PROJ = `${DESK}/Projects`;

function tree(): Record<string, FileEntry[]> {
  return {
    [HOME]: [entry(DESK, true)],
    [DESK]: [entry(PROJ, true), entry(`${DESK}/a.txt`), entry(`${DESK}/b.txt`)],
    [PROJ]: [entry(`${PROJ}/readme.txt`)],
  };
}

function start(extra: Record<string, Handler> = {}) {
  // The system clipboard hands back what was last written to it, as a desktop's does.
  let system: string[] = [];
  const shell = installFakeShell({
    ...fsHandlers(tree(), HOME),
    clipboard_write_files: (a) => {
      system = Array.isArray(a?.paths) ? (a.paths as string[]) : [];
      return null;
    },
    clipboard_read_files: () => system,
    ai_get_tags: () => ({}),
    ai_get_tag_files: () => ({}),
    open_in_system: () => null,
    ...extra,
  });
  render(<AppRoot />);
  return shell;
}

const item = (path: string) => document.querySelector(`[data-mq="${path}"]`) as HTMLElement;
const $ = (sel: string) => document.querySelector(sel) as HTMLElement | null;
const ready = () => waitFor(() => expect(item(`${DESK}/a.txt`)).toBeTruthy());

/** The events of one click of a run: the press, the release, the click; the second also a dblclick. */
function clickOf(el: HTMLElement, detail: number) {
  fireEvent.mouseDown(el, { detail });
  fireEvent.mouseUp(el, { detail });
  fireEvent.click(el, { detail });
  if (detail === 2) fireEvent.dblClick(el, { detail });
}

beforeAll(() => fakeLayout());
afterEach(resetPage);

describe("double-click", () => {
  it("on a folder enters it once; the second click acts on nothing that now lies under the pointer", async () => {
    const shell = start();
    await ready();
    clickOf(item(PROJ), 1);
    await waitFor(() => expect(item(`${PROJ}/readme.txt`)).toBeTruthy());
    clickOf(item(`${PROJ}/readme.txt`), 2);
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(shell.calls("open_in_system")).toEqual([]);
    expect(getState().selection.size).toBe(0);
    expect(getState().currentDir).toBe(PROJ);
    expect(shell.calls("list_directory").filter((a) => a?.path === PROJ)).toHaveLength(1);

    // A double-click that begins and ends in one listing still opens the file.
    clickOf(item(`${PROJ}/readme.txt`), 1);
    clickOf(item(`${PROJ}/readme.txt`), 2);
    expect(shell.calls("open_in_system")).toEqual([{ path: `${PROJ}/readme.txt` }]);
  });
});

describe("keys", () => {
  it("Alt+arrows walk the history and Ctrl+Shift+N opens the new-folder dialog", async () => {
    start();
    await ready();
    clickOf(item(PROJ), 1);
    await waitFor(() => expect(getState().currentDir).toBe(PROJ));
    fireEvent.keyDown(window, { key: "ArrowLeft", altKey: true });
    await waitFor(() => expect(getState().currentDir).toBe(DESK));
    fireEvent.keyDown(window, { key: "ArrowRight", altKey: true });
    await waitFor(() => expect(getState().currentDir).toBe(PROJ));
    fireEvent.keyDown(window, { key: "N", code: "KeyN", ctrlKey: true, shiftKey: true });
    expect(getState().modal).toBe("new-folder");
  });

  it("Escape closes the topmost menu or dialog, but not an update being installed", async () => {
    start();
    await ready();
    fireEvent.contextMenu(item(`${DESK}/a.txt`), { clientX: 40, clientY: 40 });
    expect($(".qv-ctx-menu")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect($(".qv-ctx-menu")).toBeNull();

    fireEvent.keyDown(window, { key: "N", code: "KeyN", ctrlKey: true, shiftKey: true });
    const field = $(".qv-modal input")!;
    field.focus();
    fireEvent.keyDown(field, { key: "Escape" });
    expect(getState().modal).toBeNull();

    setUpdateState({ updateInstalling: true });
    act(() => openModal("update-available"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(getState().modal).toBe("update-available");
    act(() => setUpdateState({ updateInstalling: false }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(getState().modal).toBeNull();
  });
});

describe("pastes and new folders", () => {
  it("a cut item pasted into its own folder stays and nothing is reported", async () => {
    const shell = start({ move_item: () => `${DESK}/a (1).txt` });
    await ready();
    fireEvent.click(item(`${DESK}/a.txt`));
    fireEvent.keyDown(window, { key: "x", ctrlKey: true });
    fireEvent.keyDown(window, { key: "v", ctrlKey: true });
    await act(() => new Promise((r) => setTimeout(r, 100)));
    expect(shell.calls("move_item")).toEqual([]);
    expect($(".qv-toast:not(.busy)")?.textContent).not.toBe("Moved");
  });

  it("a name a file or a folder already holds is refused in the dialog", async () => {
    const shell = start({ create_dir: () => null, get_file_info: () => ({}) });
    await ready();
    fireEvent.keyDown(window, { key: "N", code: "KeyN", ctrlKey: true, shiftKey: true });
    const field = $(".qv-modal input")!;
    fireEvent.change(field, { target: { value: "Projects" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect($(".qv-field-error")?.textContent).toBe('An item named "Projects" already exists here.'));
    expect(shell.calls("create_dir")).toEqual([]);
    expect(getState().modal).toBe("new-folder");
  });
});
