// Drag and drop: the highlighted drop target, the "drop to copy" zone for system files, moves of
// the page's own items, and the copy loop shared by a drop and a paste.
import type { DragEvent } from "react";
import { call } from "./native";
import { getState, setState } from "./store";
import { notify, runBusy } from "./dialogs";
import { translate } from "./i18n-adapter";
import { refresh, separator } from "./navigation";
import { movablePaths } from "./paths";
import { reloadTagsAfterMove } from "./tags";
import { carriesSystemFiles, droppedLocalPaths, endInternalDrag, isInternalDrag, readInternalPayload } from "./drag";

export interface DragSlice {
  dropTarget: string | null;
  osDragOver: boolean;
}

export const initialDrag: DragSlice = {
  dropTarget: null,
  osDragOver: false,
};

export interface TransferOutcome {
  done: number;
  failed: number;
  /** The first failure, when the loop stopped on it. */
  error: unknown;
}

/**
 * Copies or moves `paths` into `dest` one by one under the busy line. "stop" ends at the first
 * failure (a paste: the user sees what happened before going on); "continue" tries every item
 * and counts the failures (a drop of system files: one unreadable file must not cost the rest).
 */
export async function transferEach(
  paths: string[],
  dest: string,
  command: "copy_item" | "move_item",
  policy: "stop" | "continue",
): Promise<TransferOutcome> {
  const out: TransferOutcome = { done: 0, failed: 0, error: undefined };
  await runBusy(translate("busyPasting"), async () => {
    for (const src of paths) {
      try {
        await call(command, { src, destDir: dest });
        out.done += 1;
      } catch (err) {
        out.failed += 1;
        if (policy === "stop") {
          out.error = err;
          return;
        }
      }
    }
  });
  return out;
}

async function moveDroppedPaths(e: DragEvent, folder: string): Promise<void> {
  e.preventDefault();
  e.stopPropagation();
  setState({ dropTarget: null });
  const paths = readInternalPayload(e.dataTransfer);
  endInternalDrag();
  if (!paths) return;
  const todo = movablePaths(paths, folder, separator());
  if (todo.length === 0) return;
  try {
    const moved = await runBusy(translate("busyPasting"), () => call<string[]>("move_entries", { paths: todo, destDir: folder }));
    const count = Array.isArray(moved) ? moved.length : 0;
    if (count > 0) {
      setState({ selection: new Set() });
      if (getState().mainView === "files") await refresh();
      void reloadTagsAfterMove();
      notify(translate("movedCount", { count }));
    }
  } catch (err) {
    notify(translate("operationFailed", { error: String(err) }));
    // Items before the one that failed did move: the folder and the tags show where they are now.
    if (getState().mainView === "files") await refresh();
    void reloadTagsAfterMove();
  }
}

export function targetDragOver(e: DragEvent, path: string): void {
  if (!isInternalDrag(e.dataTransfer)) return;
  e.preventDefault();
  e.stopPropagation();
  e.dataTransfer.dropEffect = "move";
  if (getState().dropTarget !== path) setState({ dropTarget: path, osDragOver: false });
}

export function targetDragLeave(e: DragEvent, path: string): void {
  const to = e.relatedTarget as Node | null;
  if (to && (e.currentTarget as Node).contains(to)) return;
  if (getState().dropTarget === path) setState({ dropTarget: null });
}

export function targetDrop(e: DragEvent, path: string): void {
  if (!isInternalDrag(e.dataTransfer)) return;
  void moveDroppedPaths(e, path);
}

export function dragDone(): void {
  setState({ dropTarget: null, osDragOver: false });
}

export function mainDragOver(e: DragEvent): void {
  e.preventDefault();
  if (isInternalDrag(e.dataTransfer)) {
    // Moves into the shown folder only from the folder view itself.
    e.dataTransfer.dropEffect = getState().mainView === "files" ? "move" : "none";
    if (getState().dropTarget !== null) setState({ dropTarget: null });
    return;
  }
  e.dataTransfer.dropEffect = "copy";
  if (!getState().osDragOver && carriesSystemFiles(e.dataTransfer)) setState({ osDragOver: true });
}

export function mainDragLeave(e: DragEvent): void {
  const to = e.relatedTarget as Node | null;
  if (to && (e.currentTarget as Node).contains(to)) return;
  if (getState().osDragOver) setState({ osDragOver: false });
}

async function copyDroppedFiles(paths: string[], dest: string): Promise<void> {
  const r = await transferEach(paths, dest, "copy_item", "continue");
  await refresh();
  const copied = translate("copiedFiles", { count: r.done });
  notify(r.failed > 0 ? `${copied} · ${r.failed} ${translate("fail")}` : copied);
}

export function mainDrop(e: DragEvent): void {
  e.preventDefault();
  setState({ osDragOver: false });
  const st = getState();
  const dir = st.currentDir;
  if (dir === null) {
    endInternalDrag();
    return;
  }
  if (isInternalDrag(e.dataTransfer)) {
    if (st.mainView === "files") void moveDroppedPaths(e, dir);
    else endInternalDrag();
    return;
  }
  const paths = droppedLocalPaths(e.dataTransfer);
  if (paths.length > 0) void copyDroppedFiles(paths, dir);
}
