import { afterEach, describe, expect, it, vi } from "vitest";
import { BatchBuffer } from "../batch-buffer";
import { RunTracker } from "../run-tracker";
import {
  highlightSlices,
  menuPlacement,
  mergeGroups,
  pageOf,
  planDeleteAll,
  removeDuplicatePath,
  scopeOptions,
  storageDepthForScope,
  storageRootsForScope,
  toggledSelectAll,
  type DuplicateGroup,
} from "../search-logic";
import type { VolumeInfo } from "../types";

afterEach(() => vi.useRealTimers());

describe("BatchBuffer", () => {
  it("delivers a burst once per interval and the rest on flush", () => {
    vi.useFakeTimers();
    const got: number[][] = [];
    const b = new BatchBuffer<number>((xs) => got.push(xs), 200);
    b.push([1, 2]);
    b.push([3]);
    expect(got).toEqual([]);
    vi.advanceTimersByTime(199);
    expect(got).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(got).toEqual([[1, 2, 3]]);
    // No timer left running once the pending list is empty.
    vi.advanceTimersByTime(1000);
    expect(got.length).toBe(1);
    b.push([4]);
    b.flush();
    expect(got).toEqual([[1, 2, 3], [4]]);
    b.flush();
    vi.advanceTimersByTime(1000);
    expect(got.length).toBe(2);
  });

  it("discard drops pending items for good", () => {
    vi.useFakeTimers();
    const deliver = vi.fn();
    const b = new BatchBuffer<number>(deliver);
    b.push([1]);
    b.discard();
    vi.advanceTimersByTime(1000);
    b.flush();
    expect(deliver).not.toHaveBeenCalled();
  });
});

describe("RunTracker", () => {
  it("accepts only the current run's numeric id", () => {
    const a = new RunTracker();
    const b = new RunTracker();
    const first = a.start();
    const second = a.start();
    const other = b.start();
    // Ids come from one counter: two kinds of work never share one.
    expect(new Set([first, second, other]).size).toBe(3);
    expect(a.accepts(first, first)).toBe(false);
    expect(a.accepts(second, second)).toBe(true);
    expect(a.accepts(null, second)).toBe(false);
    expect(a.accepts(String(second), second)).toBe(false);
    a.invalidate();
    expect(a.accepts(second, second)).toBe(false);
    expect(a.isCurrent(0)).toBe(false);
  });
});

describe("highlightSlices", () => {
  it.each([
    ["plain ascii", "hello world", 6, 11, ["hello ", "world", ""]],
    ["after an emoji, counted in code points", "🎉 party time", 2, 7, ["🎉 ", "party", " time"]],
    ["hit is an emoji", "a😀b", 1, 2, ["a", "😀", "b"]],
    ["CJK", "报告内容", 2, 4, ["报告", "内容", ""]],
    ["end beyond the line", "abc", 1, 99, ["a", "bc", ""]],
    ["start after end", "abc", 2, 1, ["ab", "", "c"]],
    ["negative and NaN", "abc", -5, Number.NaN, ["", "", "abc"]],
  ] as const)("%s", (_n, line, s, e, want) => {
    expect(highlightSlices(line, s, e)).toEqual(want);
  });

  it("keeps markup as text parts", () => {
    expect(highlightSlices("<b>x</b>", 3, 4)).toEqual(["<b>", "x", "</b>"]);
  });
});

describe("pageOf", () => {
  it("pages 1234 rows by 500", () => {
    const rows = Array.from({ length: 1234 }, (_, i) => i);
    expect(pageOf(rows, 500)).toMatchObject({ shown: 500, total: 1234, more: true });
    expect(pageOf(rows, 1000).rows.length).toBe(1000);
    expect(pageOf(rows, 1500)).toMatchObject({ shown: 1234, total: 1234, more: false });
    expect(pageOf([], 500)).toMatchObject({ shown: 0, more: false });
  });
});

const f = (path: string, modified: number) => ({ name: path.slice(1), path, modified });
const group = (hash: string, size: number, files: ReturnType<typeof f>[]): DuplicateGroup => ({ hash, size, files });

describe("duplicate groups", () => {
  it("keeps the oldest file by default, first on a tie, sorted by size", () => {
    const m1 = mergeGroups([], [group("a", 10, [f("/x", 300), f("/y", 100), f("/z", 100)])], {});
    const m2 = mergeGroups(m1.groups, [group("b", 50, [f("/p", 5), f("/q", 1)])], { ...m1.kept, a: -1 });
    expect(m2.groups.map((g) => g.hash)).toEqual(["b", "a"]);
    // A choice the user already made is not overwritten by a later batch.
    expect(m2.kept).toEqual({ a: -1, b: 1 });
    expect(m1.kept).toEqual({ a: 1 });
  });

  it.each([
    ["deleting before the kept file moves the choice down", "/p", { g: 2 }, { g: 1 }, 3],
    ["deleting after the kept file leaves it", "/r", { g: 0 }, { g: 0 }, 3],
    ["keep-none stays keep-none", "/p", { g: -1 }, { g: -1 }, 3],
    ["deleting the kept file keeps the oldest left", "/q", { g: 1 }, { g: 1 }, 3],
  ])("%s", (_n, path, kept, want, left) => {
    const g = group("g", 1, [f("/p", 4), f("/q", 3), f("/r", 2), f("/s", 9)]);
    const r = removeDuplicatePath([g], kept, path);
    expect(r.kept).toEqual(want);
    expect(r.groups[0].files.length).toBe(left);
    expect(r.groups[0].files[r.kept.g]?.path ?? null).toBe(
      kept.g === -1 ? null : path === "/q" ? "/r" : g.files[kept.g].path,
    );
  });

  it("drops a group left with one file", () => {
    const r = removeDuplicatePath([group("g", 1, [f("/a", 1), f("/b", 2)])], { g: 0 }, "/b");
    expect(r.groups).toEqual([]);
    expect(r.kept).toEqual({});
  });

  it("plans the bulk delete around kept files and skipped groups", () => {
    const groups = [group("a", 100, [f("/a1", 1), f("/a2", 2), f("/a3", 3)]), group("b", 7, [f("/b1", 1), f("/b2", 2)])];
    expect(planDeleteAll(groups, { a: 2, b: -1 })).toEqual({ paths: ["/a1", "/a2"], space: 200, skipped: 1 });
    expect(planDeleteAll(groups, { a: -1, b: -1 })).toEqual({ paths: [], space: 0, skipped: 2 });
    expect(planDeleteAll(groups, {}).paths).toEqual(["/a2", "/a3", "/b2"]);
  });
});

const vol = (name: string, mount: string, type: string, available = 1024): VolumeInfo => ({
  name,
  label: "",
  mount_point: mount,
  total: 0,
  used: 0,
  available,
  is_removable: false,
  volume_type: type,
});

describe("storage scope", () => {
  const text = { home: "Home", all: "All", removable: "Removable" };
  it.each([
    ["one fixed drive: home and that drive", [vol("sda", "/", "fixed"), vol("nas", "/mnt/nas", "network")], ["home", "/"]],
    [
      "two fixed drives add all; removable last; network never",
      [vol("sda", "/", "fixed"), vol("usb", "/media/usb", "removable"), vol("nvme", "/data", "internal"), vol("nas", "/n", "network")],
      ["home", "/", "/data", "all", "/media/usb"],
    ],
  ])("%s", (_n, volumes, want) => {
    expect(scopeOptions(volumes, text, (n) => `${n} B`).map((o) => o.value)).toEqual(want);
  });

  it("roots and depth per scope", () => {
    const vols = [vol("sda", "/", "fixed"), vol("nvme", "/data", "internal"), vol("usb", "/media/usb", "removable")];
    expect(storageRootsForScope("home", "/home/u", "/tmp", vols)).toEqual(["/home/u"]);
    expect(storageRootsForScope("home", "", "/tmp", vols)).toEqual(["/tmp"]);
    expect(storageRootsForScope("home", "", null, vols)).toEqual([]);
    expect(storageRootsForScope("all", "/home/u", null, vols)).toEqual(["/", "/data"]);
    expect(storageRootsForScope("/media/usb", "/home/u", null, vols)).toEqual(["/media/usb"]);
    expect([storageDepthForScope("home"), storageDepthForScope("all"), storageDepthForScope("/")]).toEqual([5, 8, 8]);
  });

  it("select-all toggles the given paths only", () => {
    const sel = toggledSelectAll(new Set(["/other"]), ["/a", "/b"]);
    expect([...sel].sort()).toEqual(["/a", "/b", "/other"]);
    expect([...toggledSelectAll(sel, ["/a", "/b"])]).toEqual(["/other"]);
    expect([...toggledSelectAll(new Set(), [])]).toEqual([]);
  });

  it("menu opens upwards only near the bottom with more room above", () => {
    const near = menuPlacement({ left: 100, top: 700, bottom: 728, width: 120 }, 4, 1280, 800);
    expect(near).toEqual({ left: 100, width: 240, bottom: 104 });
    const top = menuPlacement({ left: 1200, top: 40, bottom: 68, width: 120 }, 4, 1280, 800);
    expect(top).toEqual({ left: 1032, width: 240, top: 72 });
  });
});
