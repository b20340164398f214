import { describe, expect, it } from "vitest";
import {
  appliedTagOf,
  buildOutcome,
  categoryColor,
  deleteCategory,
  djb2,
  downloadFailureReason,
  moveReport,
  orderedCategories,
  progressLine,
  renameCategory,
  rootProblem,
  type ClassifyItem,
  type ClassifyPlan,
  type IndexProgress,
} from "../ai-logic";
import { translateIn } from "../i18n-adapter";
import type { IndexRootInfo } from "../types";

const t = (key: Parameters<typeof translateIn>[1], values?: Parameters<typeof translateIn>[2]) => translateIn("en", key, values);

function progress(o: Partial<IndexProgress>): IndexProgress {
  return { processed: 0, total: 0, file_count: 0, chunk_count: 0, errors: 0, estimated_remaining_secs: 0, phase: "native", finished: false, ...o };
}

describe("index build progress", () => {
  it("shows the phase and a running count while the total is unknown", () => {
    expect(progressLine(progress({ phase: "metadata", total: 0, processed: 37 }), t)).toBe(`${t("aiSearchIndexMeta")}… 37`);
  });

  it.each([
    [0.4, null],
    [59.2, t("etaSeconds", { n: 60 })],
    [61, t("etaMinutes", { n: 2 })],
  ])("%s s left shows %s", (secs, eta) => {
    const line = progressLine(progress({ processed: 1, total: 3, estimated_remaining_secs: secs }), t);
    const head = `${t("indexPhaseNative")} 1/3 (33%)`;
    expect(line).toBe(eta ? `${head}  ⏱ ${eta}` : head);
  });

  it("fails only when errors left no file, naming the last index error when there was one", () => {
    const none = buildOutcome(progress({ errors: 3, file_count: 0 }), null, t);
    expect(none).toEqual({ failed: true, text: t("indexBuildFailed", { error: t("indexBuildErrors", { n: 3 }) }) });
    expect(buildOutcome(progress({ errors: 1, file_count: 0 }), "cannot open db", t).text).toBe(
      t("indexBuildFailed", { error: "cannot open db" }),
    );
    const some = buildOutcome(progress({ errors: 3, file_count: 12, chunk_count: 40 }), null, t);
    expect(some).toEqual({ failed: false, text: t("indexBuilt", { result: t("indexResultSummary", { count: 12, chunks: 40 }) }) });
  });
});

describe("which folder may be indexed", () => {
  const roots: IndexRootInfo[] = [{ root: "/home/u/Documents", file_count: 1, chunk_count: 1, last_built_at: null }];
  it.each([
    ["/", false, "aiScopeWholeDisk"],
    ["\\", false, "aiScopeWholeDisk"],
    ["C:", false, "aiScopeWholeDisk"],
    ["c:\\", false, "aiScopeWholeDisk"],
    ["C:/", false, null],
    ["/home/u/Documents/sub", false, "indexRootOverlap"],
    ["/home/u/Documents/sub", true, "indexRootOverlap"],
    ["/home/u", true, "indexRootOverlap"],
    ["/home/u/Documents", false, "indexRootOverlap"],
    ["/home/u/Documents/", true, null],
    ["/home/u/Doc", false, null],
    ["/home/u/Documents2", false, null],
  ] as const)("%s (update allowed: %s) -> %s", (path, equalAllowed, expected) => {
    expect(rootProblem(path, roots, "/", equalAllowed)).toBe(expected);
  });
});

function item(path: string, o: Partial<ClassifyItem> = {}): ClassifyItem {
  const name = path.split("/").pop()!;
  return {
    file_path: path,
    file_name: name,
    category: "",
    category_id: "",
    tag: "",
    target_folder: "",
    confidence: 0.5,
    is_protected: false,
    protection_reason: "",
    ...o,
  };
}

function plan(categories: Record<string, ClassifyItem[]>, ids: Record<string, string> = {}): ClassifyPlan {
  return { categories, category_ids: ids, unclassified: [], protected: [], total_files: 0, confidence_avg: 0 };
}

describe("category colours", () => {
  it("hashes the name with djb2 unless the id has a fixed colour", () => {
    expect(djb2("abc")).toBe(193_485_963);
    expect(categoryColor("", "abc")).toBe("#8b5cf6");
    expect(categoryColor("custom:abc", "abc")).toBe("#8b5cf6");
    expect(categoryColor("legal", "abc")).toBe("#ef4444");
    // Long names wrap at 2^32 instead of losing precision.
    expect(djb2("x".repeat(200))).toBeLessThan(2 ** 32);
    expect(categoryColor("toString", "abc")).toBe("#8b5cf6");
  });
});

describe("plan edits", () => {
  const base = () =>
    plan(
      {
        work: [item("/d/a.txt", { category: "work", category_id: "work", tag: "work", target_folder: "/d/工作" })],
        life: [item("/d/b.txt", { target_folder: "C:\\d\\life" }), item("/d/c.txt")],
      },
      { work: "work", life: "life" },
    );

  it("renames a category, its items and their target folders, keeping the map's order", () => {
    const r = renameCategory(base(), "work", "  Jobs ");
    expect(r.kind).toBe("renamed");
    if (r.kind !== "renamed") return;
    expect(Object.keys(r.plan.categories)).toEqual(["Jobs", "life"]);
    expect(r.plan.categories.Jobs[0]).toMatchObject({ category: "Jobs", tag: "Jobs", category_id: "", target_folder: "/d/Jobs" });
    expect(r.plan.category_ids).toEqual({ life: "life" });
    const back = renameCategory(base(), "life", "x");
    expect(back.kind === "renamed" && back.plan.categories.x.map((i) => i.target_folder)).toEqual(["C:\\d/x", ""]);
  });

  it.each([
    ["", "unchanged"],
    ["   ", "unchanged"],
    ["work", "unchanged"],
    ["life", "catRenameExists"],
    ["../x", "invalidFolderName"],
    ["..", "invalidFolderName"],
    [".", "invalidFolderName"],
    ["a\\b", "invalidFolderName"],
    ["a\0b", "invalidFolderName"],
  ])("renaming to %j gives %s", (text, expected) => {
    const r = renameCategory(base(), "work", text);
    expect(r.kind === "refused" ? r.key : r.kind).toBe(expected);
  });

  it("deleting a category moves its items, unchanged, to the unclassified ones", () => {
    const p = base();
    const r = deleteCategory(p, "life");
    expect(r.count).toBe(2);
    expect(Object.keys(r.plan.categories)).toEqual(["work"]);
    expect(r.plan.category_ids).toEqual({ work: "work" });
    expect(r.plan.unclassified).toEqual(p.categories.life);
  });

  it("orders groups by size, largest first, ties in map order, empty ones left out", () => {
    const p = plan({ a: [item("/1")], b: [], c: [item("/2"), item("/3")], d: [item("/4")] });
    expect(orderedCategories(p).map(([k]) => k)).toEqual(["c", "a", "d"]);
  });

  it("the applied tag is the category with most unprotected items, the first on a tie", () => {
    const p = plan({
      a: [item("/1"), item("/2", { is_protected: true })],
      b: [item("/3")],
      c: [item("/4"), item("/5", { is_protected: true }), item("/6", { is_protected: true })],
    });
    expect(appliedTagOf(p)).toBe("a");
    expect(appliedTagOf(plan({ a: [] }))).toBeNull();
  });
});

describe("move run report", () => {
  it("counts moves, not failures or skipped protected files", () => {
    const r = moveReport([
      "/d/a.txt → /d/x/a.txt",
      "Failed: /d/b.txt → /d/x/b.txt: IO error: No such file or directory",
      "Skipped (protected): /d/c.txt",
      "/d/e.txt → /d/x/e (1).txt",
    ]);
    expect(r.moved).toBe(2);
    expect(r.failed).toEqual(["Failed: /d/b.txt → /d/x/b.txt: IO error: No such file or directory"]);
  });
});

describe("model download failure", () => {
  it.each(["en", "zh"] as const)("%s notice names the failure once", (locale) => {
    const native = "Model download failed: HTTP 503 from the mirror";
    const text = translateIn(locale, "modelDownloadFailed", { error: downloadFailureReason(native) });
    expect(text.match(/HTTP 503/g)).toHaveLength(1);
    expect(text).not.toMatch(/Model download failed: Model download failed/);
    expect(text.endsWith(": HTTP 503 from the mirror")).toBe(true);
  });
});
