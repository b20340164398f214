// State of the sidebar, the context menu's clipboard and the file dialogs. It lives outside the
// root's state so these screens can grow without touching the root; every change replaces the
// record, like the root's own state.
import { useSyncExternalStore } from "react";
import type { HashResultInfo } from "./side-types";
import type { InternalClipboard, PendingDelete, TrashItem } from "./file-actions";
import type { FileEntry } from "./types";

export interface SideState {
  clipboard: InternalClipboard | null;
  pendingDelete: PendingDelete | null;
  /** A permanent delete waiting for its second confirmation. */
  pendingPermanent: FileEntry | null;
  trashItems: TrashItem[];
  trashGroupCollapsed: Record<string, boolean>;
  emptyTrashConfirm: boolean;
  hashResult: HashResultInfo | null;
  previewEntry: FileEntry | null;
  previewText: string | null;
  previewLoading: boolean;
  contextTagMenuOpen: boolean;
  volumeMenu: { mount_point: string; name: string; can_eject: boolean; x: number; y: number } | null;
  tagMenu: { label: string; x: number; y: number; renaming: boolean } | null;
  tagRenameText: string;
  tagPendingDelete: string | null;
  clearTagsConfirmOpen: boolean;
  newTagDialogOpen: boolean;
  newTagName: string;
  storageScope: string;
  placesOpen: boolean;
  volumesOpen: boolean;
  tagsOpen: boolean;
}

export const initialSideState: SideState = {
  clipboard: null,
  pendingDelete: null,
  pendingPermanent: null,
  trashItems: [],
  trashGroupCollapsed: {},
  emptyTrashConfirm: false,
  hashResult: null,
  previewEntry: null,
  previewText: null,
  previewLoading: false,
  contextTagMenuOpen: false,
  volumeMenu: null,
  tagMenu: null,
  tagRenameText: "",
  tagPendingDelete: null,
  clearTagsConfirmOpen: false,
  newTagDialogOpen: false,
  newTagName: "",
  storageScope: "home",
  placesOpen: true,
  volumesOpen: true,
  tagsOpen: true,
};

let current = initialSideState;
const listeners = new Set<() => void>();

export function sideState(): SideState {
  return current;
}

export function setSide(patch: Partial<SideState> | ((prev: SideState) => Partial<SideState>)): void {
  current = { ...current, ...(typeof patch === "function" ? patch(current) : patch) };
  for (const l of listeners) l();
}

export function resetSideForTests(): void {
  current = initialSideState;
  for (const l of listeners) l();
}

function subscribe(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function useSide(): SideState {
  return useSyncExternalStore(subscribe, sideState, sideState);
}

/** Asks for confirmation before trashing a list (batch bar, duplicates, storage views). */
export function requestDelete(paths: string[], space = 0): void {
  if (paths.length === 0) return;
  setSide({ pendingDelete: { paths, count: paths.length, space } });
}
