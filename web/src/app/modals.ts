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
  /**
   * True while the dialog must stay in front whatever the user does (an update being
   * installed): neither a click on the overlay nor Escape closes it then.
   */
  modal?: () => boolean;
}

// Dialogs register their content here. Opening an id nothing registered is a programming error
// (a control that silently does nothing); a table test checks every id the page opens.
const registry = new Map<string, ModalSpec>();

// Dialogs of screens still being built. Their entry points start nothing until the screen
// registers itself; each id leaves this list in the change that builds its dialog.
export const PENDING_DIALOGS: readonly string[] = [
];

export function isPendingDialog(id: string): boolean {
  return PENDING_DIALOGS.includes(id) && !registry.has(id);
}

export function registeredDialogs(): string[] {
  return [...registry.keys()];
}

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
