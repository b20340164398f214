// Dialogs and notices: which dialog is open and on what, the context menu, the toast and the
// busy line. Every dialog id opened here must have a registered dialog (modals.ts).
import { shell } from "../shell/shell";
import { getState, setState } from "./store";
import { translate } from "./i18n-adapter";
import { isPendingDialog, modalSpec } from "./modals";
import type { FileEntry } from "./types";

export interface PendingSingleDelete {
  path: string;
  name: string;
  source: "duplicate" | "storage";
}

export interface DialogsSlice {
  modal: string | null;
  dialogInput: string;
  dialogTarget: FileEntry | null;
  contextMenu: { x: number; y: number; entry: FileEntry } | null;
  languageMenuOpen: boolean;
  toastText: string;
  busyText: string;
  onboardingStep: number;
  /** A single delete from the duplicate or storage view waiting for its confirmation. */
  pendingSingleDelete: PendingSingleDelete | null;
}

export const initialDialogs: DialogsSlice = {
  modal: null,
  dialogInput: "",
  dialogTarget: null,
  contextMenu: null,
  languageMenuOpen: false,
  toastText: "",
  busyText: "",
  onboardingStep: 0,
  pendingSingleDelete: null,
};

const TOAST_MS = 3000;
let toastTimer: ReturnType<typeof setTimeout> | null = null;
/** Called by the store when a new page starts. */
export function resetDialogsRuntime(): void {
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = null;
}


export function notify(text: string): void {
  if (toastTimer) clearTimeout(toastTimer);
  setState({ toastText: text, busyText: "" });
  // A long notice (a failure with its reason) stays long enough to be read.
  const shown = Math.min(TOAST_MS * 3, Math.max(TOAST_MS, text.length * 60));
  toastTimer = setTimeout(() => setState({ toastText: "" }), shown);
}

/** Shows `text` with a spinner while `task` runs; the spinner paints before the task starts. */
export function runBusy<R>(text: string, task: () => Promise<R>): Promise<R> {
  if (toastTimer) clearTimeout(toastTimer);
  setState({ toastText: "", busyText: text });
  return new Promise<R>((resolve, reject) => {
    setTimeout(() => {
      task().then(resolve, reject).finally(() => setState({ busyText: "" }));
    }, 0);
  });
}

export function openModal(id: string, entry?: FileEntry): void {
  if (!modalSpec(id)) {
    // Flows whose screens are still being built start nothing rather than a broken dialog.
    if (isPendingDialog(id)) return;
    throw new Error(`no dialog registered as "${id}"`);
  }
  // An update offer never pushes aside a dialog the user is working in.
  if (id === "update-available" && getState().modal !== null) return;
  setState({ modal: id, dialogTarget: entry ?? null, dialogInput: "" });
}

/** Closes whatever dialog is open; what fed it goes too, so it never reopens on old content. */
export function closeModal(): void {
  setState({
    modal: null,
    pendingSingleDelete: null,
    previewEntry: null,
    previewText: null,
    previewLoading: false,
    emptyTrashConfirm: false,
    pendingPermanent: null,
  });
}

export function openContextMenu(x: number, y: number, entry: FileEntry): void {
  // A fresh menu starts with its tag list folded.
  setState({ contextMenu: { x, y, entry }, contextTagMenuOpen: false });
}

export function closeContextMenu(): void {
  if (getState().contextMenu) setState({ contextMenu: null, contextTagMenuOpen: false });
}

/** The shell's folder picker; the loopback host draws its own, so its buttons get the page's words. */
export function chooseFolder(title: string): Promise<string | null> {
  return shell().pickFolder({
    title,
    // It opens on the folder shown, where the user is most likely to pick from.
    defaultPath: getState().currentDir ?? undefined,
    labels: { up: translate("goUp"), choose: translate("confirm"), cancel: translate("cancel"), empty: "—" },
  });
}
