import type { ComponentType } from "react";
import type { FileEntry } from "./types";

export interface ModalProps {
  target: FileEntry | null;
  close: () => void;
}

export interface ModalSpec {
  component: ComponentType<ModalProps>;
  /** Extra class on the dialog box ("qv-modal-ai", "qv-modal-trash"). */
  boxClass?: string;
}

// Dialogs register their content here; an id without content is never opened, so a key or
// button whose dialog does not exist yet leaves the page usable instead of blocking it.
const registry = new Map<string, ModalSpec>();

export function registerModal(id: string, spec: ModalSpec): void {
  registry.set(id, spec);
}

export function modalSpec(id: string | null): ModalSpec | undefined {
  return id === null ? undefined : registry.get(id);
}

export interface ContextMenuProps {
  x: number;
  y: number;
  entry: FileEntry;
  close: () => void;
}

let contextMenu: ComponentType<ContextMenuProps> | null = null;

/** The context menu's content; until one is registered a right click opens nothing. */
export function registerContextMenu(component: ComponentType<ContextMenuProps>): void {
  contextMenu = component;
}

export function contextMenuComponent(): ComponentType<ContextMenuProps> | null {
  return contextMenu;
}
