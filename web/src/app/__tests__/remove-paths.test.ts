import { describe, expect, it } from "vitest";
import { withoutRemovedPaths } from "../search-state";
import { initialAppState } from "../store";
import type { FileEntry } from "../types";

const entry = (path: string): FileEntry => ({ name: path.slice(1), path, is_dir: false, size: 1, modified: 0, kind: "other" });
const dup = (path: string, modified: number) => ({ name: path.slice(1), path, modified });

describe("withoutRemovedPaths", () => {
  it("drops only the paths that really left, from every view that shows them", () => {
    const prev = {
      ...initialAppState(),
      selection: new Set(["/a", "/b", "/failed"]),
      nameResults: [entry("/a"), entry("/failed")],
      semanticResults: null,
      duplicateGroups: [
        { size: 1, hash: "h1", files: [dup("/a", 1), dup("/c", 2)] },
        { size: 1, hash: "h2", files: [dup("/b", 1), dup("/d", 2), dup("/e", 3)] },
      ],
      keptIndex: { h2: 0 },
      kindFiles: [entry("/b"), entry("/failed")],
      storageAnalysis: { categories: [], largest_files: [entry("/a"), entry("/x")], total_analyzed: 2 },
      storageSelection: new Set(["/a", "/x"]),
    };
    const next = withoutRemovedPaths(prev, new Set(["/a", "/b"]));
    expect([...next.selection]).toEqual(["/failed"]);
    expect(next.nameResults!.map((e) => e.path)).toEqual(["/failed"]);
    // A group left with one file is no longer a duplicate group; the kept file moves on.
    expect(next.duplicateGroups!.map((g) => g.files.map((f) => f.path))).toEqual([["/d", "/e"]]);
    expect(next.keptIndex).toEqual({ h2: 0 });
    expect(next.kindFiles!.map((e) => e.path)).toEqual(["/failed"]);
    expect(next.storageAnalysis!.largest_files.map((e) => e.path)).toEqual(["/x"]);
    expect([...next.storageSelection!]).toEqual(["/x"]);
  });
});
