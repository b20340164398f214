import type { MouseEvent as ReactMouseEvent } from "react";
import { useApp } from "../app/app-context";
import { contextMenuComponent } from "../app/modals";
import type { FileEntry } from "../app/types";

/** Right click on a result row: the shared context menu for that entry, when one exists. */
export function useEntryMenu(): (e: ReactMouseEvent, entry: FileEntry) => void {
  const { set } = useApp();
  return (e, entry) => {
    e.preventDefault();
    e.stopPropagation();
    if (contextMenuComponent()) set({ contextMenu: { x: e.clientX, y: e.clientY, entry } });
  };
}
