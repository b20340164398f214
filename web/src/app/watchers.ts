// Reactions of the page to its own state and to the window, started once by the root.
import { getState, setState, subscribe } from "./store";
import { stopHiddenScans } from "./analysis";
import { closeContextMenu } from "./dialogs";
import { refreshVolumes } from "./navigation";

const VOLUME_REFRESH_MS = 15000;

/** Starts the page's watchers; returns what stops them. */
export function startWatchers(): () => void {
  let { mainView, query, tagFilter } = getState();
  const unsubscribe = subscribe(() => {
    const st = getState();
    if (st.mainView === mainView && st.query === query && st.tagFilter === tagFilter) return;
    const viewChanged = st.mainView !== mainView;
    ({ mainView, query, tagFilter } = st);
    // Hidden rows must never stay selected: batch actions would act on items the user cannot see.
    if (st.selection.size) setState({ selection: new Set() });
    if (viewChanged) stopHiddenScans();
  });
  // Drives: every 15 s and whenever the window gains focus.
  const timer = setInterval(refreshVolumes, VOLUME_REFRESH_MS);
  window.addEventListener("focus", refreshVolumes);
  // Any click closes the context menu.
  window.addEventListener("click", closeContextMenu);
  return () => {
    unsubscribe();
    clearInterval(timer);
    window.removeEventListener("focus", refreshVolumes);
    window.removeEventListener("click", closeContextMenu);
  };
}
