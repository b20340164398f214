import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { AppRoot } from "../../views/AppRoot";
import { entry, fakeLayout, fsHandlers, installFakeShell, resetPage, type Handler } from "./fake-shell";
import type { FileEntry, VolumeInfo } from "../types";
import { requestDelete, sideState } from "../side-store";

const HOME = "/home/u";
const DESK = `${HOME}/Desktop`;

function tree(): Record<string, FileEntry[]> {
  return {
    [HOME]: [entry(DESK, true)],
    [DESK]: [entry(`${DESK}/Projects`, true), entry(`${DESK}/a.txt`), entry(`${DESK}/b.txt`), entry(`${DESK}/c.txt`)],
    [`${DESK}/Projects`]: [],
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
    ...extra,
  });
  render(<AppRoot />);
  return shell;
}

const item = (path: string) => document.querySelector(`[data-mq="${path}"]`) as HTMLElement;
const toast = () => document.querySelector(".qv-toast:not(.busy)")?.textContent ?? "";

async function ready() {
  await waitFor(() => expect(item(`${DESK}/a.txt`)).toBeTruthy());
}

function menuOn(path: string) {
  fireEvent.contextMenu(item(path), { clientX: 50, clientY: 50 });
  return document.querySelector(".qv-ctx-menu") as HTMLElement;
}

const pick = (text: string) => fireEvent.click(screen.getByText(text));

beforeAll(() => fakeLayout());
afterEach(resetPage);

describe("context menu and clipboard", () => {
  it("copies only the clicked item although three are selected", async () => {
    const shell = start();
    await ready();
    fireEvent.click(item(`${DESK}/a.txt`));
    fireEvent.click(item(`${DESK}/b.txt`), { ctrlKey: true });
    fireEvent.click(item(`${DESK}/c.txt`), { ctrlKey: true });
    menuOn(`${DESK}/b.txt`);
    pick("Copy");
    expect(sideState().clipboard).toEqual({ paths: [`${DESK}/b.txt`], op: "copy" });
    expect(shell.calls("clipboard_write_files")).toEqual([{ paths: [`${DESK}/b.txt`] }]);
    expect(document.querySelector(".qv-ctx-menu")).toBeNull();
  });

  it("a paste whose second move fails keeps the first moved, reports it and keeps the cut list", async () => {
    const shell = start({
      move_item: (a) => {
        if (String(a?.src).endsWith("b.txt")) throw "IO error: denied";
        return null;
      },
    });
    await ready();
    fireEvent.click(item(`${DESK}/a.txt`));
    fireEvent.click(item(`${DESK}/b.txt`), { ctrlKey: true });
    fireEvent.keyDown(window, { key: "x", ctrlKey: true });
    expect(sideState().clipboard?.op).toBe("cut");
    menuOn(`${DESK}/Projects`);
    pick("Paste into folder");
    await waitFor(() => expect(toast()).toContain("IO error: denied"));
    expect(shell.calls("move_item").map((a) => a?.src)).toEqual([`${DESK}/a.txt`, `${DESK}/b.txt`]);
    expect(sideState().clipboard?.paths).toHaveLength(2);
  });

  it("files another program put on the system clipboard are copied, and our cut list stays", async () => {
    const shell = start({ clipboard_read_files: () => ["/elsewhere/x.pdf"], copy_item: () => null });
    await ready();
    fireEvent.click(item(`${DESK}/a.txt`));
    fireEvent.keyDown(window, { key: "x", ctrlKey: true });
    fireEvent.click(screen.getByTitle("Ctrl+V"));
    await waitFor(() => expect(shell.calls("copy_item")).toEqual([{ src: "/elsewhere/x.pdf", destDir: DESK }]));
    expect(shell.calls("move_item")).toEqual([]);
    expect(sideState().clipboard?.paths).toEqual([`${DESK}/a.txt`]);
  });

  it("opens near the bottom-right corner inside the window", async () => {
    start();
    await ready();
    fireEvent.contextMenu(item(`${DESK}/a.txt`), { clientX: window.innerWidth - 5, clientY: window.innerHeight - 5 });
    const menu = document.querySelector(".qv-ctx-menu") as HTMLElement;
    expect(menu.style.left).toBe(`${window.innerWidth - 268}px`);
    expect(parseInt(menu.style.top)).toBeGreaterThanOrEqual(8);
  });
});

describe("file dialogs", () => {
  it("new folder refuses names that would leave the current folder", async () => {
    const shell = start({
      create_dir: () => null,
      get_file_info: (a) => {
        if (String(a?.path).endsWith("/Reports")) throw "IO error: No such file or directory";
        return {};
      },
    });
    await ready();
    fireEvent.click(screen.getByTitle("Ctrl+Shift+N"));
    const field = screen.getByPlaceholderText("Folder name");
    for (const bad of ["a/../../x", "..", "a\\b"]) {
      fireEvent.change(field, { target: { value: bad } });
      fireEvent.keyDown(field, { key: "Enter" });
    }
    expect(shell.calls("create_dir")).toEqual([]);
    expect(document.querySelector(".qv-field-error")).toBeTruthy();
    fireEvent.change(field, { target: { value: "  Reports " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(shell.calls("create_dir")).toEqual([{ path: `${DESK}/Reports` }]));
  });

  it("delete one item: trash is the focused choice, permanent delete asks twice", async () => {
    const shell = start({ delete_item: () => null, move_to_trash: () => null });
    await ready();
    fireEvent.click(item(`${DESK}/a.txt`));
    fireEvent.keyDown(window, { key: "Delete" });
    const trashBtn = await screen.findByText("Move to Trash");
    expect(document.activeElement).toBe(trashBtn);
    const perm = screen.getByText("Delete permanently");
    expect(perm.className).toContain("danger");
    fireEvent.click(perm);
    expect(shell.calls("delete_item")).toEqual([]);
    fireEvent.click(screen.getByText("Delete permanently"));
    await waitFor(() => expect(shell.calls("delete_item")).toEqual([{ path: `${DESK}/a.txt` }]));
  });

  it("batch trash gives one notice naming what moved and what failed", async () => {
    start({ move_to_trash_batch: () => ({ moved: 1, failed: [`${DESK}/b.txt`] }) });
    await ready();
    act(() => requestDelete([`${DESK}/a.txt`, `${DESK}/b.txt`]));
    fireEvent.click(screen.getByText("Delete"));
    await waitFor(() => expect(toast()).toBe("Deleted 1 file(s) · 1 file(s) failed to delete"));
  });

  it("emptying the trash asks first and names the count", async () => {
    const items = [
      { name: "a", original_path: "/p/a", trash_path: "/t/a", deleted_at: 2000, size: 3, is_dir: false },
      { name: "b", original_path: "", trash_path: "/t/b", deleted_at: 1000, size: 4, is_dir: false },
    ];
    const shell = start({ list_trash: () => items, empty_trash: () => null });
    await ready();
    fireEvent.click(screen.getByTitle("Trash"));
    await screen.findByText("Unknown origin");
    fireEvent.click(screen.getByText("Empty Trash"));
    expect(shell.calls("empty_trash")).toEqual([]);
    expect(screen.getByText(/Permanently delete 2 item\(s\)/)).toBeTruthy();
    fireEvent.click(screen.getAllByText("Empty Trash").pop()!);
    await waitFor(() => expect(shell.calls("empty_trash")).toHaveLength(1));
  });

  it("the export's confirm waits for a medium password", async () => {
    start();
    await ready();
    menuOn(`${DESK}/a.txt`);
    pick("Export as encrypted ZIP");
    const field = await screen.findByPlaceholderText(/password/i);
    const confirm = document.querySelector(".qv-modal .qv-btn.primary") as HTMLButtonElement;
    fireEvent.change(field, { target: { value: "abcdefghi" } });
    expect(confirm.disabled).toBe(true);
    fireEvent.change(field, { target: { value: "abcdefgh1" } });
    expect(confirm.disabled).toBe(false);
  });
});

describe("archives", () => {
  it("decrypt sends the password as typed and ignores a blank one", async () => {
    const t = tree();
    t[DESK].push(entry(`${DESK}/s.zip`, false, { kind: "archive" }));
    const shell = installFakeShell({
      ...fsHandlers(t, HOME),
      ai_get_tags: () => ({}),
      ai_get_tag_files: () => ({}),
      decrypt_zip: (a) => {
        if (a?.key !== "pw ") throw "wrong_password";
        return `${DESK}/s`;
      },
    });
    render(<AppRoot />);
    await ready();
    menuOn(`${DESK}/s.zip`);
    pick("Decrypt archive");
    const field = await screen.findByPlaceholderText(/password/i);
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(shell.calls("decrypt_zip")).toEqual([]);
    fireEvent.change(field, { target: { value: "pw" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(toast()).toMatch(/password/i));
    fireEvent.change(field, { target: { value: "pw " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(shell.calls("decrypt_zip")).toHaveLength(2));
    expect(shell.calls("decrypt_zip")[1]).toEqual({ archive: `${DESK}/s.zip`, key: "pw " });
  });

  it.each([
    ["Data.ZIP", `${DESK}/Data`],
    ["backup.rar", `${DESK}/backup.rar`],
  ])("extracting %s goes into %s", async (name, dest) => {
    const t = tree();
    t[DESK].push(entry(`${DESK}/${name}`, false, { kind: "archive" }));
    const shell = installFakeShell({ ...fsHandlers(t, HOME), decompress: () => null });
    render(<AppRoot />);
    await ready();
    menuOn(`${DESK}/${name}`);
    pick("Extract here");
    await waitFor(() => expect(shell.calls("decompress")).toEqual([{ path: `${DESK}/${name}`, destDir: dest }]));
  });
});

describe("archive replies that name what was left out", () => {
  // The archive or folder was made with everything else: the notice says so, never "failed".
  it.each([
    [
      "Extract here",
      "decompress",
      "Data.zip",
      "Data",
      `Extracted into ${DESK}/Data except: a.bin: compression method 9 (Deflate64) is not supported`,
      "Extracted into Data, except: a.bin: compression method 9 (Deflate64) is not supported",
    ],
    [
      "Compress to ZIP",
      "compress",
      "Data",
      "Data (1).zip",
      `Archive ${DESK}/Data (1).zip written without: ${DESK}/Data/pipe (not a regular file or folder)`,
      `Compressed into Data (1).zip, without: ${DESK}/Data/pipe (not a regular file or folder)`,
    ],
  ])("%s", async (action, command, target, made, reply, notice) => {
    const t = tree();
    t[DESK].push(entry(`${DESK}/${target}`, !target.endsWith(".zip"), { kind: target.endsWith(".zip") ? "archive" : "folder" }));
    installFakeShell({
      ...fsHandlers(t, HOME),
      [command]: () => {
        t[DESK] = [...t[DESK], entry(`${DESK}/${made}`, !made.endsWith(".zip"))];
        throw reply;
      },
    });
    render(<AppRoot />);
    await ready();
    menuOn(`${DESK}/${target}`);
    pick(action);
    await waitFor(() => expect(toast()).toBe(notice));
    await waitFor(() => expect(item(`${DESK}/${made}`)).toBeTruthy());
  });

  it("a decryption that passed over entries closes its dialog and names them", async () => {
    const t = tree();
    t[DESK].push(entry(`${DESK}/s.zip`, false, { kind: "archive" }));
    installFakeShell({
      ...fsHandlers(t, HOME),
      decrypt_zip: () => {
        throw `Extracted into ${DESK}/s except: b.bin: compression method 9 (Deflate64) is not supported`;
      },
    });
    render(<AppRoot />);
    await ready();
    menuOn(`${DESK}/s.zip`);
    pick("Decrypt archive");
    const field = await screen.findByPlaceholderText(/password/i);
    fireEvent.change(field, { target: { value: "pw" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(toast()).toBe("Extracted into s, except: b.bin: compression method 9 (Deflate64) is not supported"));
    expect(screen.queryByPlaceholderText(/password/i)).toBeNull();
  });

  it("any other error is still a failure", async () => {
    const t = tree();
    t[DESK].push(entry(`${DESK}/Data.zip`, false, { kind: "archive" }));
    installFakeShell({
      ...fsHandlers(t, HOME),
      decompress: () => {
        throw "IO error: No space left on device (os error 28)";
      },
    });
    render(<AppRoot />);
    await ready();
    menuOn(`${DESK}/Data.zip`);
    pick("Extract here");
    await waitFor(() => expect(toast()).toBe("Decompress failed: IO error: No space left on device (os error 28)"));
  });
});

describe("sidebar", () => {
  const vol = (o: Partial<VolumeInfo>): VolumeInfo => ({
    name: "Disk",
    label: "",
    mount_point: "/",
    total: 0,
    used: 0,
    available: 0,
    is_removable: false,
    volume_type: "fixed",
    ...o,
  });

  it("unknown disk figures show a dash and an empty bar", async () => {
    start();
    await ready();
    expect(document.querySelector(".qv-storage-text")?.textContent).toBe("—");
    expect((document.querySelector(".qv-bar-fill") as HTMLElement).style.width).toBe("0%");
  });

  it("the home drive is the longest mount point holding home", async () => {
    start({
      list_volumes: () => [
        vol({ mount_point: "/", total: 1000, used: 100 }),
        vol({ name: "Home", mount_point: "/home", total: 4096, used: 1024 }),
      ],
    });
    await ready();
    await waitFor(() => expect(document.querySelector(".qv-storage-text")?.textContent).toBe("1 KB / 4 KB"));
  });

  it("a network drive's menu offers no eject", async () => {
    start({ list_volumes: () => [vol({ name: "Share", mount_point: "/mnt/s", volume_type: "network" })] });
    await ready();
    await waitFor(() => expect(document.querySelector(".qv-volume")).toBeTruthy());
    fireEvent.contextMenu(document.querySelector(".qv-volume")!);
    expect(document.querySelector(".qv-tag-edit-menu")?.textContent).toBe("Share");
  });

  it("renaming a tag moves its files in the store; a failure is reported, not claimed", async () => {
    const store: Record<string, string[]> = { Work: ["/f1", "/f2"] };
    const shell = start({
      ai_get_tag_files: () => ({ ...store }),
      ai_add_tag: (a) => {
        (store[String(a?.tag)] ??= []).push(String(a?.path));
        return null;
      },
      ai_remove_tag: (a) => {
        store[String(a?.tag)] = (store[String(a?.tag)] ?? []).filter((p) => p !== a?.path);
        if (!store[String(a?.tag)].length) delete store[String(a?.tag)];
        return null;
      },
    });
    await ready();
    await waitFor(() => expect(document.querySelector(".qv-tag-count")?.textContent).toBe("2"));
    fireEvent.contextMenu(screen.getByText("Work"));
    fireEvent.click(screen.getByText(/Rename/));
    const field = document.querySelector(".qv-tag-rename-input") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "Jobs" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(toast()).toBe("Tag renamed"));
    expect(store).toEqual({ Jobs: ["/f1", "/f2"] });
    expect(shell.calls("ai_remove_tag")).toHaveLength(2);
  });

  it("clear all tags keeps the lists when the store refuses", async () => {
    start({
      ai_clear_all_tags: () => {
        throw "IO error: read-only";
      },
    });
    await ready();
    fireEvent.click(screen.getByText(/Clear all tags/));
    fireEvent.click(screen.getAllByText("Clear all tags").pop()!);
    await waitFor(() => expect(toast()).toContain("IO error: read-only"));
    expect(screen.getByText("Work")).toBeTruthy();
  });
});
