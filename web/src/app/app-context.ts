// The operations every screen may call, gathered under one name for screens that use many of
// them. Each is a plain function of its slice's module; views may import them from there.
import { getState, setState, useStore, type AppState, type Patch } from "./store";
import { closeModal, notify, openModal, runBusy } from "./dialogs";
import { goBack, goForward, goUp, navigateTo, openEntry, refresh, refreshIndexStatus } from "./navigation";
import { loadTags, showTagFiles } from "./tags";

export const appOps = {
  /** The state as it is now, for work that continues after an await. */
  live: getState,
  set: setState as (patch: Patch) => void,
  navigateTo,
  refresh,
  goBack,
  goForward,
  goUp,
  openEntry,
  notify,
  runBusy,
  openModal,
  closeModal,
  refreshIndexStatus,
  loadTags,
  showTagFiles,
};

export type AppOps = typeof appOps & { state: AppState };

/**
 * The operations with the whole state. A view that shows a few fields reads them with
 * `useFields`/`useStore` instead, so that it re-renders only when those change.
 */
export function useApp(): AppOps {
  const state = useStore((s) => s);
  return { ...appOps, state };
}
