// The application update as the page sees it: the offer, the install with its percentage, and
// the question asked before a restart would cut running work short.
import type { DownloadEvent, UpdateInfo } from "../shell/shell";
import { getState, setState, useFields } from "./store";

/** Delay between the first render and the one update check of a run. */
export const UPDATE_CHECK_DELAY_MS = 3000;

export interface UpdateSlice {
  /** The offer of this run; never goes back to null once set. */
  pendingUpdate: UpdateInfo | null;
  updateInstalling: boolean;
  updateProgress: number;
  /** Installed while work was running: the new program waits for the user's word. */
  awaitingRestart: boolean;
}

export const initialUpdateSlice: UpdateSlice = {
  pendingUpdate: null,
  updateInstalling: false,
  updateProgress: 0,
  awaitingRestart: false,
};

export function getUpdateState(): UpdateSlice {
  return getState();
}

export function setUpdateState(patch: Partial<UpdateSlice>): void {
  setState(patch);
}

export function useUpdate(): UpdateSlice {
  return useFields("pendingUpdate", "updateInstalling", "updateProgress", "awaitingRestart");
}

/** The percentage after each download event: `next` folds one event into the running count. */
export interface ProgressCount {
  total: number;
  received: number;
  percent: number;
}

export const startCount: ProgressCount = { total: 0, received: 0, percent: 0 };

export function nextProgress(c: ProgressCount, e: DownloadEvent): ProgressCount {
  switch (e.event) {
    case "Started":
      return { ...c, total: e.data?.contentLength ?? 0 };
    case "Progress": {
      const received = c.received + (e.data?.chunkLength ?? 0);
      // Rounded with halves up, and never 100 before the download has finished.
      const percent = c.total > 0 ? Math.min(99, Math.floor((received * 100) / c.total + 0.5)) : c.percent;
      return { ...c, received, percent };
    }
    case "Finished":
      return { ...c, percent: 100 };
  }
}

// ---- background work ------------------------------------------------------------------------

/** What is running now, read from the page's state when the install completes. */
export interface WorkSnapshot {
  nameSearching: boolean;
  contentSearching: boolean;
  semanticSearching: boolean;
  duplicateScanning: boolean;
  kindListing: boolean;
  busyText: string;
  // The AI work a restart would cut short: an index left half built looks complete afterwards.
  indexBuilding: boolean;
  classifying: boolean;
  applyingPlan: boolean;
  modelDownloading: boolean;
}

// Work whose only trace is a listener or a view of its own (exports awaiting their "finished"
// event) registers here.
const running = new Map<string, number>();

/** Called by the store when a new page starts: nothing it started runs any more. */
export function resetUpdateRuntime(): void {
  running.clear();
}

/** One more run of `kind` has started. */
export function workStarted(kind: string): void {
  running.set(kind, (running.get(kind) ?? 0) + 1);
}

/** One run of `kind` has ended; more ends than starts are ignored. */
export function workEnded(kind: string): void {
  const n = (running.get(kind) ?? 0) - 1;
  if (n > 0) running.set(kind, n);
  else running.delete(kind);
}

export function backgroundWorkRunning(s: WorkSnapshot): boolean {
  return (
    s.nameSearching ||
    s.contentSearching ||
    s.semanticSearching ||
    s.duplicateScanning ||
    s.kindListing ||
    s.indexBuilding ||
    s.classifying ||
    s.applyingPlan ||
    s.modelDownloading ||
    s.busyText !== "" ||
    running.size > 0
  );
}

// ---- the install ----------------------------------------------------------------------------

export interface InstallDeps {
  downloadAndInstall: (onEvent: (e: DownloadEvent) => void) => Promise<void>;
  restart: () => Promise<void>;
  /** True when a restart now would stop work the user started. */
  workRunning: () => boolean;
  onFailure: (error: string) => void;
}

export async function installUpdate(deps: InstallDeps): Promise<void> {
  const st = getUpdateState();
  if (!st.pendingUpdate || st.updateInstalling) return;
  setUpdateState({ updateInstalling: true, updateProgress: 0, awaitingRestart: false });
  let count = startCount;
  try {
    await deps.downloadAndInstall((e) => {
      count = nextProgress(count, e);
      if (count.percent !== getUpdateState().updateProgress) setUpdateState({ updateProgress: count.percent });
    });
    // The install is done: the bar shows it whole for a moment before the page goes.
    setUpdateState({ updateProgress: 100 });
    await new Promise((resolve) => setTimeout(resolve, 300));
    if (deps.workRunning()) {
      // The new program file is in place; the user decides when the running work may stop.
      setUpdateState({ updateInstalling: false, awaitingRestart: true });
      return;
    }
    await deps.restart();
  } catch (err) {
    setUpdateState({ updateInstalling: false });
    deps.onFailure(String(err));
  }
}

export async function restartNow(deps: Pick<InstallDeps, "restart" | "onFailure">): Promise<void> {
  try {
    await deps.restart();
  } catch (err) {
    deps.onFailure(String(err));
  }
}

/**
 * Checks once, UPDATE_CHECK_DELAY_MS after the call; an offer is kept and shown through `offer`.
 * Returns the cancel function for when the root goes away first.
 */
export function scheduleUpdateCheck(check: () => Promise<UpdateInfo | null>, offer: () => void): () => void {
  const timer = setTimeout(() => {
    check().then(
      (info) => {
        if (!info || typeof info.version !== "string") return;
        setUpdateState({ pendingUpdate: info });
        offer();
      },
      () => {},
    );
  }, UPDATE_CHECK_DELAY_MS);
  return () => clearTimeout(timer);
}
