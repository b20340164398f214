import { describe, expect, it } from "vitest";
import {
  batchArchiveName,
  clampMenuPosition,
  extractDestName,
  groupTrashByFolder,
  passwordStrength,
  pasteSource,
  validFolderName,
  type TrashItem,
} from "../file-actions";

describe("passwordStrength", () => {
  it.each([
    ["", 0],
    ["abcdefghi", 0], // nine lower-case letters: one class only
    ["abcdefgh1", 1], // a digit makes two classes
    ["Abc12", 0], // three classes but too short
    ["abcdefghij12", 2], // twelve characters, two classes
    ["Abcdefg1", 2], // eight characters, three classes
    ["abcdefg!", 1],
    ["ÄÖÜäöüß1", 1], // non-ASCII letters count as "other"
    ["🔑🔑🔑🔑🔑🔑🔑a", 1], // eight characters (fifteen UTF-16 units), two classes
  ])("%j → %i", (pw, want) => expect(passwordStrength(pw)).toBe(want));

  it("counts a short emoji password by characters, not UTF-16 units", () => {
    // Four emoji are eight UTF-16 units but four characters: too short.
    expect(passwordStrength("🔑🔑a1")).toBe(0);
  });
});

const trash = (name: string, original: string, at: number, size = 1): TrashItem => ({
  name,
  original_path: original,
  trash_path: `/t/${name}`,
  deleted_at: at,
  size,
  is_dir: false,
});

describe("groupTrashByFolder", () => {
  it("groups by parent, sums sizes, newest first in and across groups", () => {
    const groups = groupTrashByFolder([
      trash("a", "/home/u/docs/a", 100, 5),
      trash("x", "/home/u/pics/x", 500, 1),
      trash("b", "/home/u/docs/b", 300, 7),
      trash("z", "", 200, 2),
      trash("w", "C:\\Users\\u\\w.txt", 50, 1),
      trash("r", "/r", 10, 1),
    ]);
    expect(groups.map((g) => g.dir)).toEqual(["/home/u/pics", "/home/u/docs", "", "C:\\Users\\u", "/r"]);
    const docs = groups[1];
    expect(docs.items.map((i) => i.name)).toEqual(["b", "a"]);
    expect(docs.totalSize).toBe(12);
    expect(docs.latest).toBe(300);
    // A separator in first position is not a parent: the whole path is the group.
    expect(groups[4].items[0].name).toBe("r");
  });

  it("keeps first-appearance order for groups with equal times", () => {
    const groups = groupTrashByFolder([trash("a", "/p/a", 1), trash("b", "/q/b", 1)]);
    expect(groups.map((g) => g.dir)).toEqual(["/p", "/q"]);
  });
});

describe("pasteSource", () => {
  const cut = { paths: ["/a", "/b"], op: "cut" as const };
  it.each([
    ["system list of another program is copied", ["/x"], cut, { paths: ["/x"], op: "copy" }],
    ["our own cut list on the system clipboard moves", ["/a", "/b"], cut, { paths: ["/a", "/b"], op: "cut" }],
    ["empty system clipboard falls back to ours", [], cut, { paths: ["/a", "/b"], op: "cut" }],
    ["nothing anywhere", [], null, null],
  ])("%s", (_name, system, internal, want) => {
    const got = pasteSource(system as string[], internal);
    expect(got && { paths: got.paths, op: got.op }).toEqual(want);
  });
});

describe("validFolderName", () => {
  it.each([
    ["  Reports ", "Reports"],
    ["", null],
    ["   ", null],
    [".", null],
    ["..", null],
    ["a/../../x", null],
    ["a\\b", null],
    ["nul\0byte", null],
    ["...", "..."],
    ["报告 2026", "报告 2026"],
  ])("%j → %j", (raw, want) => expect(validFolderName(raw)).toBe(want));
});

describe("menu placement and archive names", () => {
  it.each([
    [100, 100, { x: 100, y: 100 }],
    [1270, 790, { x: 1280 - 268, y: 800 - 308 }],
    [1000, 100, { x: 1000, y: 100 }],
    [1030, 100, { x: 1280 - 268, y: 100 }],
    [10, 250, { x: 10, y: 250 }],
  ])("(%i, %i) in 1280×800", (x, y, want) => expect(clampMenuPosition(x, y, 1280, 800)).toEqual(want));

  it("keeps the menu at least 8 pixels from the top of a short window", () => {
    expect(clampMenuPosition(10, 100, 1280, 200).y).toBe(8);
  });

  it.each([
    ["Data.ZIP", "Data"],
    ["backup.rar", "backup.rar"],
    ["a.zip.zip", "a.zip"],
  ])("extracts %s into %s", (name, want) => expect(extractDestName(name)).toBe(want));

  it("names a batch archive after the UTC time", () => {
    expect(batchArchiveName(new Date(Date.UTC(2026, 11, 17, 5, 1, 2, 345)))).toBe("archive-2026-12-17T05-01-02.zip");
  });
});
