import { createContext, useContext } from "react";
import type { AppState } from "./AppRoot";
import type { FileEntry } from "./types";

/** What every screen may read and call of the application root. */
export interface AppOps {
  state: AppState;
  /** The state as it is now, for work that continues after an await. */
  live: () => AppState;
  set: (patch: Partial<AppState> | ((prev: AppState) => Partial<AppState>)) => void;
  navigateTo: (path: string, pushHistory?: boolean) => Promise<boolean>;
  refresh: () => Promise<boolean>;
  goBack: () => void;
  goForward: () => void;
  goUp: () => void;
  openEntry: (entry: FileEntry) => void;
  notify: (text: string) => void;
  runBusy: <R>(text: string, task: () => Promise<R>) => Promise<R>;
  openModal: (id: string, entry?: FileEntry) => void;
  refreshIndexStatus: () => void;
  loadTags: () => Promise<void>;
  showTagFiles: (tag: string | null) => Promise<void>;
}

export const AppContext = createContext<AppOps | null>(null);

export function useApp(): AppOps {
  const ops = useContext(AppContext);
  if (!ops) throw new Error("useApp needs the application root above it");
  return ops;
}
