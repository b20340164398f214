import { describe, expect, it } from "vitest";
import { formatSize, formatTime, iconKey, isThumbnailCandidate, kindByExtension } from "../format";
import { crumbs, goUpTarget, isSameOrInside, movablePaths, parentOf } from "../paths";
import { coveringRoot, homeDrive, indexStale, indexSuggestions, volumeStorageFigures } from "../derived";
import { statusFigures, toggledSort, visibleEntries, type StatusSource, type VisibleSource } from "../visible";
import { gridHits, gridLayout, isBand, bandBox, rowHits } from "../marquee";
import { buildTree, flattenTree } from "../tree";
import { nextTaskId } from "../task-ids";
import type { FileEntry, IndexRootInfo, VolumeInfo } from "../types";

const f = (name: string, o: Partial<FileEntry> = {}): FileEntry => ({
  name,
  path: `/d/${name}`,
  is_dir: false,
  size: 0,
  modified: 0,
  kind: "other",
  ...o,
});

describe("display functions", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "1.5 KB"],
    [1048576, "1 MB"],
    [5 * 1024 ** 4, "5 TB"],
  ])("formatSize(%i) = %s", (n, text) => expect(formatSize(n)).toBe(text));

  it("formatTime gives a dash for an unknown time and a dated text otherwise", () => {
    expect(formatTime(0, "en")).toBe("—");
    expect(formatTime(1_800_000_000, "en")).toMatch(/^\d\d\/\d\d\/\d{4} \d\d:\d\d/);
    expect(formatTime(1_800_000_000, "zh")).toMatch(/^\d{4}\/\d\d\/\d\d \d\d:\d\d$/);
  });

  it.each([
    ["archive.tar.gz", "archive"],
    ["README", "other"],
    ["/a/some.dir/file", "other"],
    ["photo.JPG", "image"],
    ["x.tsx", "text"],
    ["report.pdf", "pdf"],
  ])("kindByExtension(%s) = %s", (p, kind) => expect(kindByExtension(p)).toBe(kind));

  it("icon keys share a fetch per extension for files but not for folders", () => {
    expect(iconKey("/a/x.PDF", false, 48)).toBe(iconKey("/b/y.pdf", false, 48));
    expect(iconKey("/a", true, 48)).not.toBe(iconKey("/b", true, 48));
    expect(iconKey("/a/README", false, 48)).toBe("file@48");
  });

  it("thumbnails only for image files", () => {
    expect(isThumbnailCandidate("/a/P.JPG", "image", false)).toBe(true);
    expect(isThumbnailCandidate("/a/p.jpg", "other", false)).toBe(false);
    expect(isThumbnailCandidate("/a/p.jpg", "", false)).toBe(true);
    expect(isThumbnailCandidate("/a/p.jpg", "folder", true)).toBe(false);
  });
});

describe("paths", () => {
  it.each([
    ["/home/u/Desktop", "/", "/home/u"],
    ["/home", "/", "/"],
    ["/", "/", "/"],
    ["C:\\Users\\me", "\\", "C:\\Users"],
    ["C:\\Users", "\\", "C:\\"],
  ])("up from %s is %s", (dir, sep, target) => expect(goUpTarget(dir, sep)).toBe(target));

  it("breadcrumb paths join the components with the separator", () => {
    expect(crumbs("/home/u/Docs", "/").map((c) => c.path)).toEqual(["/home", "/home/u", "/home/u/Docs"]);
    expect(crumbs("/", "/")).toEqual([]);
  });

  it.each([
    ["/a/b/c", "/a/b"],
    ["/a/b/", "/a"],
    ["/a", "/"],
    ["name", "/"],
  ])("parent of %s is %s", (p, parent) => expect(parentOf(p, "/")).toBe(parent));

  it("compares by whole components", () => {
    expect(isSameOrInside("/home/u/Doc", "/home/u/Documents", "/")).toBe(false);
    expect(isSameOrInside("/home/u/Doc", "/home/u/Doc/x", "/")).toBe(true);
    expect(isSameOrInside("/home/u/Doc/", "/home/u/Doc", "/")).toBe(true);
    expect(isSameOrInside("/", "/anything", "/")).toBe(true);
  });

  it("drops paths that cannot move into the folder", () => {
    const dest = "/w/target";
    expect(
      movablePaths(["/w/target", "/w/target/already", "/w", "/w/targetish", "/x/file", "/w/target/"], dest, "/"),
    ).toEqual(["/w/targetish", "/x/file"]);
  });
});

describe("derived values", () => {
  const root = (r: string, last: number | null = null): IndexRootInfo => ({
    root: r,
    file_count: 1,
    chunk_count: 1,
    last_built_at: last,
  });

  it("covering root by components, in either direction", () => {
    const roots = [root("/home/u/Doc"), root("/home/u/Documents")];
    expect(coveringRoot(roots, "/home/u/Documents/x", "/")?.root).toBe("/home/u/Documents");
    expect(coveringRoot(roots, "/home/u", "/")?.root).toBe("/home/u/Doc");
    expect(coveringRoot([root("/home/u/Doc")], "/home/u/Docs", "/")).toBeNull();
    expect(coveringRoot(roots, null, "/")).toBeNull();
  });

  it("stale after seven days", () => {
    const now = 1_000_000_000_000;
    expect(indexStale(root("/a", now / 1000 - 604_801), now)).toBe(true);
    expect(indexStale(root("/a", now / 1000 - 604_799), now)).toBe(false);
    expect(indexStale(root("/a", null), now)).toBe(false);
  });

  it("index suggestions leave out places that overlap a root", () => {
    const places = ["Desktop", "Documents", "Downloads", "Pictures", "Music", "Videos"].map((l) => ({
      label: l,
      icon_type: l.toLowerCase(),
      path: `/h/${l}`,
    }));
    const s = indexSuggestions(places, [root("/h/Doc"), root("/h/Desktop/sub")], "/");
    expect(s.map((p) => p.label)).toEqual(["Documents", "Downloads", "Pictures", "Music"]);
  });

  const vol = (mount: string, total: number, used: number, type = "fixed"): VolumeInfo => ({
    name: mount,
    label: mount,
    mount_point: mount,
    total,
    used,
    available: total - used,
    is_removable: false,
    volume_type: type,
  });

  it("the home drive is the longest matching mount point, case kept", () => {
    const vols = [vol("/", 100, 10), vol("/home", 500, 50), vol("/HOME/u", 7, 1), vol("/home/us", 9, 1)];
    expect(homeDrive(vols, "/home/u", "/")?.mount_point).toBe("/home");
    expect(homeDrive(vols, "", "/")).toBeNull();
  });

  it("storage figures are never invented", () => {
    const none = volumeStorageFigures("home", [], "/home/u", { total: 0, used: 0 }, "/");
    expect(none).toEqual({ total: null, used: null, pct: 0 });
    const fromDisk = volumeStorageFigures("home", [], "/home/u", { total: 200, used: 50 }, "/");
    expect(fromDisk).toEqual({ total: 200, used: 50, pct: 25 });
    const vols = [vol("/", 100, 10), vol("/media/usb", 40, 20, "removable")];
    expect(volumeStorageFigures("all", vols, "/home/u", { total: 0, used: 0 }, "/")).toEqual({ total: 100, used: 10, pct: 10 });
    expect(volumeStorageFigures("all", [], "", { total: 0, used: 0 }, "/")).toEqual({ total: 0, used: 0, pct: 0 });
    expect(volumeStorageFigures("/media/usb", vols, "/home/u", { total: 0, used: 0 }, "/").pct).toBe(50);
  });
});

describe("visible entries", () => {
  const base: VisibleSource = {
    mainView: "files",
    entries: [],
    tagFilter: null,
    tagFilterEntries: null,
    nameResults: null,
    semanticResults: null,
    semanticSorted: false,
    query: "",
    sortKey: "name",
    sortAscending: true,
  };
  const entries = [
    f("b.txt", { size: 5, modified: 3 }),
    f("Zed", { is_dir: true, size: 1 }),
    f("a.pdf", { size: 9, modified: 1 }),
    f("alpha", { is_dir: true, size: 7 }),
    f("c.pdf", { size: 5, modified: 2 }),
  ];
  const names = (s: Partial<VisibleSource>) => visibleEntries({ ...base, entries, ...s }).map((e) => e.name);

  it("folders first in either direction, then by the key", () => {
    expect(names({})).toEqual(["alpha", "Zed", "a.pdf", "b.txt", "c.pdf"]);
    expect(names({ sortKey: "size", sortAscending: false })).toEqual(["alpha", "Zed", "a.pdf", "b.txt", "c.pdf"]);
    expect(names({ sortKey: "size" })).toEqual(["Zed", "alpha", "b.txt", "c.pdf", "a.pdf"]);
    expect(names({ sortKey: "modified", sortAscending: false })).toEqual(["Zed", "alpha", "b.txt", "c.pdf", "a.pdf"]);
  });

  it("the name filter ignores case and treats * as a wildcard", () => {
    expect(names({ query: "PDF" })).toEqual(["a.pdf", "c.pdf"]);
    expect(names({ query: "*.pdf" })).toEqual(["a.pdf", "c.pdf"]);
    expect(names({ query: "*" })).toHaveLength(5);
  });

  it("the source follows the view and the tag filter", () => {
    expect(names({ tagFilter: "work", tagFilterEntries: null })).toEqual([]);
    expect(names({ tagFilter: "work", tagFilterEntries: [f("t.md")] })).toEqual(["t.md"]);
    expect(names({ mainView: "search", nameResults: [f("n.md")] })).toEqual(["n.md"]);
    expect(names({ mainView: "search", semanticResults: [f("s.md")], nameResults: [f("n.md")], query: "zzz" })).toEqual([
      "s.md",
    ]);
  });

  it("semantic results keep their rank, folders included, until a column is picked", () => {
    const ranked = [f("zeta.md"), f("Beta", { is_dir: true }), f("alpha.md")];
    const search = { mainView: "search" as const, semanticResults: ranked, query: "zeta" };
    expect(names(search)).toEqual(["zeta.md", "Beta", "alpha.md"]);
    expect(names({ ...search, semanticSorted: true })).toEqual(["Beta", "alpha.md", "zeta.md"]);
    // Name results are no ranking: they follow the column as before.
    expect(names({ mainView: "search", nameResults: ranked })).toEqual(["Beta", "alpha.md", "zeta.md"]);
  });

  it("sort toggling", () => {
    expect(toggledSort("name", true, "name")).toEqual(["name", false]);
    expect(toggledSort("name", false, "name")).toEqual(["name", true]);
    expect(toggledSort("name", false, "size")).toEqual(["size", true]);
  });
});

describe("rubber band geometry", () => {
  it("a press under 4 pixels both ways is no band", () => {
    expect(isBand(bandBox(10, 10, 13, 13))).toBe(false);
    expect(isBand(bandBox(10, 10, 14, 11))).toBe(true);
  });

  it("rows are hit from geometry, including rows far outside the rendered window", () => {
    expect(rowHits(bandBox(5, 36, 50, 80), 36, 44, 1000, 100_000)).toEqual([0]);
    expect(rowHits(bandBox(5, 79, 50, 81), 36, 44, 1000, 100_000)).toEqual([0, 1]);
    const far = rowHits(bandBox(5, 36 + 44 * 90_000 + 1, 50, 36 + 44 * 90_010), 36, 44, 1000, 100_000);
    expect(far[0]).toBe(90_000);
    expect(far.at(-1)).toBe(90_009);
    expect(rowHits(bandBox(1001, 40, 1200, 200), 36, 44, 1000, 10)).toEqual([]);
    expect(rowHits(bandBox(0, 10_000, 10, 20_000), 36, 44, 1000, 3)).toEqual([]);
  });

  it("grid cells are hit strictly, gaps excluded", () => {
    const g = gridLayout(20 + 4 * 120 + 3 * 12 + 20, 20, 12, 120, 130);
    expect(g.cols).toBe(4);
    expect(gridHits(bandBox(21, 21, 150, 30), g, 10)).toEqual([0]);
    expect(gridHits(bandBox(151, 21, 160, 30), g, 10)).toEqual([1]);
    expect(gridHits(bandBox(140, 21, 143, 30), g, 10)).toEqual([]);
    expect(gridHits(bandBox(21, 21, 600, 300), g, 6)).toEqual([0, 1, 2, 3, 4, 5]);
  });
});

describe("tree", () => {
  const rows = [f("Desktop", { path: "/h/u/Desktop", is_dir: true }), f("x", { path: "/h/u/Desktop/x" }), f("d", { path: "/h/u/Docs/d" })];

  it("nodes on the desktop path start unfolded; choices override", () => {
    const tree = buildTree(rows, "/");
    let flat = flattenTree(tree, new Map(), "/h/u/Desktop", "/");
    expect(flat.map((r) => `${r.depth}:${r.node.name}:${r.open}`)).toEqual([
      "0:h:true",
      "1:u:true",
      "2:Desktop:true",
      "3:x:false",
      "2:Docs:false",
    ]);
    expect(flat[2].node.entry?.path).toBe("/h/u/Desktop");
    expect(flat[0].node.path).toBe("/h");
    flat = flattenTree(tree, new Map([["/h/u", false]]), "/h/u/Desktop", "/");
    expect(flat.map((r) => r.node.name)).toEqual(["h", "u"]);
    flat = flattenTree(tree, new Map(), null, "/");
    expect(flat.map((r) => r.node.name)).toEqual(["h"]);
  });
});

describe("task ids", () => {
  it("one counter for every kind of cancellable work", () => {
    const a = nextTaskId();
    const b = nextTaskId();
    expect(b).toBe(a + 1);
  });
});

describe("statusFigures", () => {
  const f = (name: string, size: number) => ({ name, path: `/d/${name}`, size, is_dir: false }) as FileEntry;
  const rows = [f("a", 10), f("b", 5)];
  const none: StatusSource = {
    mainView: "files",
    contentSearchMode: false,
    nameResults: null,
    semanticResults: null,
    contentResults: [],
    duplicateGroups: [],
    storageAnalysis: null,
    storageKind: null,
    kindFiles: null,
  };
  it.each<[string, Partial<StatusSource>, ReturnType<typeof statusFigures>, FileEntry[]?]>([
    ["the folder's rows", {}, { count: 2, size: 15 }],
    // A folder shows "—" for its size: its directory record adds nothing to the total.
    ["a folder's rows without the folders' own sizes", { mainView: "files" }, { count: 3, size: 15 }, [...rows, { ...f("dir", 4096), is_dir: true }]],
    ["name results as shown", { mainView: "search", nameResults: rows }, { count: 2, size: 15 }],
    ["content hits, without a size", { mainView: "search", contentSearchMode: true, contentResults: [{ path: "/x" }] }, { count: 1, size: null }],
    ["every copy of every duplicate group", { mainView: "duplicates", duplicateGroups: [{ size: 4, files: [1, 2, 3] }] }, { count: 3, size: 12 }],
    ["a storage kind's listing", { mainView: "storage-analysis", storageKind: "pdf", kindFiles: [f("c", 7)] }, { count: 1, size: 7 }],
    ["the analysed kinds", { mainView: "storage-analysis", storageAnalysis: { categories: [{ size: 9, count: 2 }, { size: 1, count: 1 }] } }, { count: 3, size: 10 }],
    ["nothing on the classification screen", { mainView: "ai-classify" }, null],
  ])("counts %s", (_what, over, want, shown = rows) => {
    expect(statusFigures({ ...none, ...over }, shown)).toEqual(want);
  });
});
