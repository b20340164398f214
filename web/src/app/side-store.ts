// The sidebar's sections and menus, the clipboard and the file dialogs' own state: a slice of the
// page's store, read and written through these names.
import { getState, resetStore, setState, useStore, type AppState } from "./store";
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
  /** The one scope of the storage analysis: the sidebar widget and the view's dropdown share it. */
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

export function sideState(): SideState {
  return getState();
}

export function setSide(patch: Partial<SideState> | ((prev: SideState) => Partial<SideState>)): void {
  setState(patch as Partial<AppState> | ((prev: AppState) => Partial<AppState>));
}

export function resetSideForTests(): void {
  resetStore();
}

/** The whole state; prefer `useStore` with a selector where a view reads a few fields. */
export function useSide(): SideState {
  return useStore((s) => s);
}

/** Asks for confirmation before trashing a list (batch bar, duplicates, storage views). */
export function requestDelete(paths: string[], space = 0): void {
  if (paths.length === 0) return;
  setSide({ pendingDelete: { paths, count: paths.length, space } });
}
