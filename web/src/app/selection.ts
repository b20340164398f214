// Selection and in-place rename: what is selected, the marquee band, the row being renamed.
import type { MouseEvent as ReactMouseEvent } from "react";
import { call } from "./native";
import { getState, setState } from "./store";
import { notify } from "./dialogs";
import { translate } from "./i18n-adapter";
import { openEntry, refresh } from "./navigation";
import { reloadTagsAfterMove } from "./tags";
import type { Box } from "./marquee";
import type { FileEntry } from "./types";

export interface SelectionSlice {
  selection: Set<string>;
  marqueeRect: Box | null;
  marqueeSelection: Set<string>;
  treeDragRect: Box | null;
  renamingPath: string | null;
  renameText: string;
}

export const initialSelection: SelectionSlice = {
  selection: new Set(),
  marqueeRect: null,
  marqueeSelection: new Set(),
  treeDragRect: null,
  renamingPath: null,
  renameText: "",
};

let renameBusy = false;

// What the pointer was pressed on when a run of clicks began: the view, the folder, the filter.
let pressedListing = "";
const LISTINGS = "[data-mq], .qv-list, .qv-grid, .qv-tree, .qv-result-panel";
function listingKey(): string {
  const s = getState();
  return [s.mainView, s.currentDir, s.tagFilter, s.nameResults !== null, s.semanticResults !== null].join("\u0000");
}

/**
 * Window capture listeners (mousedown, click, dblclick): the first click of a double-click on a
 * folder enters it, and the rest of that double-click must not act on whatever now lies under
 * the pointer in the new listing. Later clicks of a run that began on another listing are
 * swallowed before any view sees them.
 */
export function guardClickRun(e: MouseEvent): void {
  if (e.type === "mousedown" && e.detail <= 1) {
    pressedListing = listingKey();
    return;
  }
  // Only clicks on the views: a second quick press on Back or a crumb is a second step back.
  const onView = e.target instanceof Element && e.target.closest(LISTINGS) !== null;
  if (e.detail > 1 && onView && pressedListing !== listingKey()) {
    e.stopPropagation();
    e.preventDefault();
  }
}

export function selectEntry(e: ReactMouseEvent, entry: FileEntry): void {
  const additive = e.shiftKey || e.ctrlKey || e.metaKey;
  setState((prev) => {
    if (!additive) return { selection: new Set([entry.path]) };
    const next = new Set(prev.selection);
    if (next.has(entry.path)) next.delete(entry.path);
    else next.add(entry.path);
    return { selection: next };
  });
  // The second click of a double-click on a folder is already inside it (or on its way).
  if (entry.is_dir && !additive && e.detail <= 1) openEntry(entry);
}

export function startRename(entry: FileEntry): void {
  setState({ renamingPath: entry.path, renameText: entry.name });
}

export function cancelRename(): void {
  setState({ renamingPath: null, renameText: "" });
}

/** The name the row shows now, wherever the row is (folder listing or a result list). */
function shownName(path: string): string | undefined {
  const st = getState();
  for (const list of [st.entries, st.nameResults, st.semanticResults, st.tagFilterEntries]) {
    const hit = list?.find((x) => x.path === path);
    if (hit) return hit.name;
  }
  return undefined;
}

/** Renames on disk; result lists show the new name and path in place of the old row. */
export async function commitRename(): Promise<void> {
  const st = getState();
  if (renameBusy || st.renamingPath === null) return;
  const oldPath = st.renamingPath;
  const name = st.renameText.trim();
  if (name === "" || shownName(oldPath) === name) {
    cancelRename();
    return;
  }
  renameBusy = true;
  try {
    await call("rename_item", { oldPath, newName: name });
    const cut = Math.max(oldPath.lastIndexOf("/"), oldPath.lastIndexOf("\\"));
    const newPath = oldPath.slice(0, cut + 1) + name;
    const renamed = (list: FileEntry[] | null) =>
      list ? list.map((x) => (x.path === oldPath ? { ...x, name, path: newPath } : x)) : list;
    setState((prev) => ({
      renamingPath: null,
      renameText: "",
      nameResults: renamed(prev.nameResults),
      semanticResults: renamed(prev.semanticResults),
      tagFilterEntries: renamed(prev.tagFilterEntries),
    }));
    await refresh();
    void reloadTagsAfterMove();
    notify(translate("renamed"));
  } catch (err) {
    notify(translate("renameFailed", { error: String(err) }));
  } finally {
    renameBusy = false;
  }
}
