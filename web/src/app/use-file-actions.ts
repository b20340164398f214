import { useMemo } from "react";
import { chooseFolder } from "./dialogs";
import { appOps } from "./app-context";
import { call } from "./native";
import { joinPath, parentOf, stripTrailingSeps } from "./paths";
import { useI18n, type TranslateValues, type UiKey } from "./i18n-adapter";
import {
  batchArchiveName,
  batchTrashNotice,
  extractDestName,
  lastComponent,
  partlyDone,
  pasteSource,
  restoreReport,
  type RestoreSummary,
  type TrashItem,
} from "./file-actions";
import { withoutRemovedPaths } from "./search-state";
import { openPreview } from "./preview";
import { transferEach } from "./drop";
import { reloadTagsAfterMove } from "./tags";
import { setSide, sideState } from "./side-store";
import type { HashResultInfo } from "./side-types";
import type { FileEntry } from "./types";

type T = (key: UiKey, values?: TranslateValues) => string;

export function fileActions(app: typeof appOps, t: T) {
  const sep = () => app.live().platformInfo?.separator || "/";
  // Read at the moment of use: these run across awaits while the root keeps changing.
  const st = () => app.live();

  const setClipboard = (paths: string[], op: "copy" | "cut") => {
    if (paths.length === 0) return;
    const own = { paths, op };
    setSide({ clipboard: own });
    // The page's own clipboard already holds the paths; it answers a paste only while the
    // system's copy could not be made.
    call("clipboard_write_files", { paths }).then(
      () => {
        if (sideState().clipboard === own) setSide({ clipboard: { ...own, mirrored: true } });
      },
      () => {},
    );
    app.notify(t(op === "copy" ? "copiedToClipboard" : "cutToClipboard"));
  };

  const pasteInto = async (folder: string) => {
    if (!folder) return;
    let system: string[] = [];
    try {
      const r = await call<string[]>("clipboard_read_files");
      if (Array.isArray(r)) system = r;
    } catch {
      /* an unreadable system clipboard counts as empty */
    }
    const internal = sideState().clipboard;
    const src = pasteSource(system, internal);
    if (!src) {
      // Our copy was replaced on the system clipboard: it is not offered any more.
      if (internal?.mirrored) setSide({ clipboard: null });
      return;
    }
    // Cut items pasted back into their own folder stay where they are, as a drop there does;
    // moving them would only rename them to a "(1)" copy of themselves.
    const dest = stripTrailingSeps(folder);
    const paths = src.op === "cut" ? src.paths.filter((p) => parentOf(stripTrailingSeps(p), sep()) !== dest) : src.paths;
    if (paths.length === 0) return;
    // A paste stops at the first failure: what came before it stays done and is reported.
    const r = await transferEach(paths, folder, src.op === "copy" ? "copy_item" : "move_item", "stop");
    if (src.op === "cut" && r.done > 0) void reloadTagsAfterMove();
    if (r.failed > 0) {
      await app.refresh();
      app.notify(t("operationFailed", { error: String(r.error) }));
      return;
    }
    if (src.op === "cut") setSide({ clipboard: null });
    await app.refresh();
    app.notify(t(src.op === "copy" ? "copied" : "moved"));
  };

  const tagEntry = async (path: string, label: string) => {
    try {
      await call("ai_add_tag", { path, tag: label });
    } catch (err) {
      app.notify(t("tagFailed", { error: String(err) }));
      return;
    }
    app.notify(t("taggedLabel", { label }));
    await app.loadTags();
    const active = st().tagFilter;
    if (active !== null) await app.showTagFiles(active);
  };

  const compressEntry = async (entry: FileEntry) => {
    const dir = st().currentDir;
    if (dir === null) return;
    let made: unknown;
    try {
      made = await app.runBusy(t("busyCompressing"), () =>
        call<string>("compress", { paths: [entry.path], dest: joinPath(dir, entry.name + ".zip", sep()) }),
      );
    } catch (err) {
      const part = partlyDone(String(err));
      await app.refresh();
      if (part === null) {
        app.notify(t("compressFailed", { error: String(err) }));
        return;
      }
      // The archive was written without the items the reply names.
      app.set({ modal: null, dialogTarget: null });
      app.notify(t("compressedWithout", { name: lastComponent(part.made), items: part.left }));
      return;
    }
    app.set({ modal: null, dialogTarget: null });
    await app.refresh();
    // The archive is named where it was written: a second one gets a counter of its own.
    const written = typeof made === "string" && made !== "" ? lastComponent(made).replace(/\.zip$/i, "") : entry.name;
    app.notify(t("compressed", { name: written }));
  };

  const compressSelection = async () => {
    const dir = st().currentDir;
    const paths = [...st().selection];
    if (dir === null || paths.length === 0) return;
    try {
      await app.runBusy(t("busyCompressing"), () =>
        call("compress", { paths, dest: joinPath(dir, batchArchiveName(new Date()), sep()) }),
      );
    } catch (err) {
      const part = partlyDone(String(err));
      await app.refresh();
      if (part === null) {
        app.notify(t("batchCompressFailed", { error: String(err) }));
        return;
      }
      app.set({ selection: new Set() });
      app.notify(t("compressedWithout", { name: lastComponent(part.made), items: part.left }));
      return;
    }
    app.set({ selection: new Set() });
    await app.refresh();
    app.notify(t("batchCompressed"));
  };

  const extractEntry = async (entry: FileEntry) => {
    const dir = st().currentDir;
    if (dir === null) return;
    try {
      await app.runBusy(t("busyDecompressing"), () =>
        call("decompress", { path: entry.path, destDir: joinPath(dir, extractDestName(entry.name), sep()) }),
      );
    } catch (err) {
      const text = String(err);
      // A reply that names entries not extracted leaves the folder with the others.
      const part = partlyDone(text);
      await app.refresh();
      if (part !== null) app.notify(t("extractedExcept", { name: lastComponent(part.made), items: part.left }));
      else if (text.includes("encrypted_archive")) app.notify(t("archiveNeedsDecrypt", { action: t("ctxDecrypt") }));
      else app.notify(t("decompressFailed", { error: text }));
      return;
    }
    await app.refresh();
    app.notify(t("decompressed"));
  };

  const hashEntry = async (entry: FileEntry) => {
    app.set({ dialogTarget: entry });
    try {
      const r = await app.runBusy(t("busyHashing"), () =>
        call<HashResultInfo>("calculate_hash", { path: entry.path, algorithm: "blake3" }),
      );
      setSide({ hashResult: r });
      app.set({ modal: "hash", dialogTarget: entry });
    } catch (err) {
      app.notify(t("hashFailed", { error: String(err) }));
    }
  };

  const moveToChosen = async (paths: string[]) => {
    if (paths.length === 0 || st().currentDir === null) return;
    let dest: string | null = null;
    try {
      dest = await chooseFolder(t("chooseMoveDest"));
    } catch (err) {
      app.notify(t("operationFailed", { error: String(err) }));
      return;
    }
    if (!dest) return;
    const to = dest;
    try {
      const moved = await app.runBusy(t("busyMoving"), () => call<string[]>("move_entries", { paths, destDir: to }));
      app.set({ selection: new Set() });
      await app.refresh();
      void reloadTagsAfterMove();
      app.notify(t("movedCount", { count: Array.isArray(moved) ? moved.length : 0 }));
    } catch (err) {
      app.notify(t("operationFailed", { error: String(err) }));
      // Items before the one that failed did move: the folder and the tags show where they are now.
      await app.refresh();
      void reloadTagsAfterMove();
    }
  };

  const reloadTrash = async () => {
    const items = await call<TrashItem[]>("list_trash");
    setSide({ trashItems: Array.isArray(items) ? items : [] });
  };

  // After a restore the dialog still lists what left it when the trash cannot be read again:
  // that notice outranks the restore's own, which the refreshed folder already shows.
  const rereadTrash = async (): Promise<string | null> => {
    try {
      await reloadTrash();
      return null;
    } catch (err) {
      return t("trashReadFailed", { error: String(err) });
    }
  };

  const openTrash = async () => {
    try {
      await reloadTrash();
      app.openModal("trash");
    } catch (err) {
      app.notify(t("trashReadFailed", { error: String(err) }));
    }
  };

  const restoreOne = async (item: TrashItem) => {
    // Null: back in its place; a path: its place was taken and it came back beside it.
    let renamedTo: string | null;
    try {
      renamedTo = await app.runBusy(t("busyRestore"), () =>
        call<string | null>("restore_from_trash", { trashPath: item.trash_path, originalPath: item.original_path }),
      );
    } catch (err) {
      app.notify(t("restoreFailed", { error: String(err) }));
      return;
    }
    const reread = await rereadTrash();
    await app.refresh();
    app.notify(reread ?? (typeof renamedTo === "string" ? t("restoredAs", { name: lastComponent(renamedTo) }) : t("restored", { name: item.name })));
  };

  const restoreGroup = async (items: TrashItem[]) => {
    let summary: RestoreSummary;
    try {
      summary = await app.runBusy(t("busyRestore"), () =>
        call<RestoreSummary>("restore_from_trash_batch", {
          items: items.map((i) => ({ trash_path: i.trash_path, original_path: i.original_path })),
        }),
      );
    } catch (err) {
      app.notify(t("restoreFailed", { error: String(err) }));
      return;
    }
    const reread = await rereadTrash();
    await app.refresh();
    app.notify(reread ?? restoreReport(summary, items, t));
  };

  const emptyTrash = async () => {
    try {
      await app.runBusy(t("busyTrash"), () => call("empty_trash"));
    } catch (err) {
      app.notify(t("emptyFailed", { error: String(err) }));
      return;
    }
    setSide({ trashItems: [] });
    app.notify(t("trashEmptied"));
  };

  const confirmBatchDelete = async () => {
    const pending = sideState().pendingDelete;
    setSide({ pendingDelete: null });
    if (!pending) return;
    let reply: { moved: number; failed: string[] };
    try {
      reply = await app.runBusy(t("busyDeleting"), () =>
        call<{ moved: number; failed: string[] }>("move_to_trash_batch", { paths: pending.paths }),
      );
    } catch {
      await app.refresh();
      app.notify(t("opFailed"));
      return;
    }
    const failedPaths = new Set(Array.isArray(reply.failed) ? reply.failed : []);
    const moved = Number(reply.moved) || 0;
    // Views drop only what really left; failed items stay visible where they were.
    const gone = new Set(pending.paths.filter((p) => !failedPaths.has(p)));
    app.set((prev) => withoutRemovedPaths(prev, gone));
    await app.refresh();
    app.notify(batchTrashNotice(moved, failedPaths.size, t));
  };

  const trashOne = async (entry: FileEntry) => {
    try {
      await app.runBusy(t("busyDeleting"), () => call("move_to_trash", { path: entry.path }));
    } catch (err) {
      app.notify(t("deleteFailed", { error: String(err) }));
      return;
    }
    app.set((prev) => ({ ...withoutRemovedPaths(prev, new Set([entry.path])), modal: null, dialogTarget: null }));
    await app.refresh();
    app.notify(t("movedToTrash"));
  };

  const deleteForever = async (entry: FileEntry) => {
    setSide({ pendingPermanent: null });
    try {
      await app.runBusy(t("busyDeleting"), () => call("delete_item", { path: entry.path }));
    } catch (err) {
      app.notify(t("permanentDeleteFailed", { error: String(err) }));
      return;
    }
    app.set((prev) => ({ ...withoutRemovedPaths(prev, new Set([entry.path])), modal: null, dialogTarget: null }));
    await app.refresh();
    app.notify(t("permanentlyDeleted"));
  };

  /** Tag edits go to the native store with the existing per-path commands, then reload. */
  const retagAll = async (label: string, to: string | null): Promise<boolean> => {
    const paths = st().tagFiles[label] ?? [];
    let ok = true;
    for (const path of paths) {
      try {
        if (to !== null) await call("ai_add_tag", { path, tag: to });
        await call("ai_remove_tag", { path, tag: label });
      } catch (err) {
        ok = false;
        app.notify(t("operationFailed", { error: String(err) }));
        break;
      }
    }
    return ok;
  };

  const renameTag = async (label: string, to: string) => {
    // Two rows of one label would be one tag in the store: deleting either would strip the
    // label from the files of both.
    if (st().tags.some((x) => x.label === to)) {
      app.notify(t("tagExists"));
      return;
    }
    const ok = await retagAll(label, to);
    app.set((prev) => ({
      tags: ok ? prev.tags.map((x) => (x.label === label ? { ...x, label: to } : x)) : prev.tags,
    }));
    const wasActive = st().tagFilter === label;
    await app.loadTags();
    if (ok) {
      if (wasActive) await app.showTagFiles(to);
      app.notify(t("tagRenamed"));
    }
  };

  const deleteTag = async (label: string) => {
    const ok = await retagAll(label, null);
    if (ok) {
      app.set((prev) => ({ tags: prev.tags.filter((x) => x.label !== label) }));
      if (st().tagFilter === label) await app.showTagFiles(null);
    }
    await app.loadTags();
    if (ok) app.notify(t("tagDeleted"));
  };

  const clearAllTags = async () => {
    try {
      await call("ai_clear_all_tags");
    } catch (err) {
      app.notify(t("operationFailed", { error: String(err) }));
      return;
    }
    app.set({ tags: [], tagFiles: {}, tagFilter: null, tagFilterEntries: null });
    app.notify(t("allTagsCleared"));
  };

  const eject = async (mountPoint: string) => {
    try {
      await call("eject_volume", { mountPoint });
      app.notify(t("volumeEjected"));
    } catch (err) {
      app.notify(`${t("ejectFailed")}: ${String(err)}`);
    }
    try {
      const v = await call<import("./types").VolumeInfo[]>("list_volumes");
      if (Array.isArray(v)) app.set({ volumes: v });
    } catch {
      /* the list stays */
    }
  };

  return {
    setClipboard,
    pasteInto,
    tagEntry,
    compressEntry,
    compressSelection,
    extractEntry,
    hashEntry,
    moveToChosen,
    openPreview,
    openTrash,
    restoreOne,
    restoreGroup,
    emptyTrash,
    confirmBatchDelete,
    trashOne,
    deleteForever,
    renameTag,
    deleteTag,
    clearAllTags,
    eject,
  };
}

export type FileActions = ReturnType<typeof fileActions>;

export function useFileActions(): FileActions {
  const { t } = useI18n();
  return useMemo(() => fileActions(appOps, t), [t]);
}
