import { vi } from "vitest";
import { cleanup } from "@testing-library/react";
import { installShell, type Shell } from "../../shell/shell";
import type { FileEntry } from "../types";
import { setLocale } from "../i18n-adapter";
import { resetSideForTests } from "../side-store";
import { setUpdateState } from "../update";

export type Handler = (args: Record<string, unknown> | undefined) => unknown;

export function entry(path: string, isDir = false, o: Partial<FileEntry> = {}): FileEntry {
  const name = path.split("/").filter(Boolean).pop() ?? path;
  return { name, path, is_dir: isDir, size: isDir ? 0 : 10, modified: 1_800_000_000, kind: isDir ? "folder" : "text", ...o };
}

/** A shell whose commands are answered by a table; unknown commands reject like the host does. */
export function installFakeShell(handlers: Record<string, Handler>) {
  const invoke = vi.fn(async (name: string, args?: Record<string, unknown>) => {
    const h = handlers[name];
    if (!h) throw `unknown command: ${name}`;
    return h(args);
  });
  const show = vi.fn(async () => {});
  const setTitle = vi.fn(async () => {});
  const s: Shell = {
    invoke: invoke as Shell["invoke"],
    listen: async () => () => {},
    window: { show, setTitle },
    pickFolder: async () => null,
    convertFileSrc: (p) => `http://asset.localhost/${encodeURIComponent(p)}`,
    restart: async () => {},
    updater: { check: async () => null, downloadAndInstall: async () => {} },
    transport: "http",
  };
  installShell(s);
  return { invoke, show, setTitle, calls: (name: string) => invoke.mock.calls.filter((c) => c[0] === name).map((c) => c[1]) };
}

/** A small tree answered by list_directory; missing folders reject with the native text. */
export function fsHandlers(tree: Record<string, FileEntry[]>, home = "/home/u"): Record<string, Handler> {
  return {
    get_platform_info: () => ({
      os: "linux",
      is_mobile: false,
      home,
      separator: "/",
      quick_access: [
        { label: "Desktop", icon_type: "desktop", path: `${home}/Desktop` },
        { label: "Documents", icon_type: "documents", path: `${home}/Documents` },
      ],
    }),
    list_directory: (a) => {
      const p = String(a?.path);
      if (!(p in tree)) throw `Not found: ${p}`;
      return tree[p];
    },
    disk_info: () => ({ total: 0, used: 0, available: 0 }),
    list_volumes: () => [],
    get_vector_index_status: () => {
      throw "unknown command";
    },
    get_file_info: () => ({}),
    get_file_icon: () => "data:image/png;base64,AAAA",
  };
}

/** jsdom lays nothing out; give scroll boxes a size so the virtual lists render rows. */
// Each page test starts from nothing rendered, a fresh side panel, English and empty storage.
export function resetPage() {
  cleanup();
  resetSideForTests();
  setUpdateState({ updateInstalling: false });
  setLocale("en");
  localStorage.clear();
}

export function fakeLayout(width = 1000, height = 800) {
  Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get: () => width });
  Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => height });
  Object.defineProperty(HTMLElement.prototype, "offsetWidth", { configurable: true, get: () => width });
  Object.defineProperty(HTMLElement.prototype, "offsetHeight", { configurable: true, get: () => height });
}
