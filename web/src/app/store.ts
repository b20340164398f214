// The page's state: one store made of slices, each slice declared beside its operations
// (navigation.ts, selection.ts, search.ts, analysis.ts, tags.ts, drop.ts, dialogs.ts, side-store.ts,
// ai-store.ts, update.ts).
// The record is flat so that one patch may touch several slices at once, as a navigation does;
// every change replaces the record. Views read it through selectors and re-render only when what
// they read changes; operations read `getState()` at the moment of use, across awaits.
import { useRef, useSyncExternalStore } from "react";
import { initialNavigation, resetNavigationRuntime, type NavigationSlice } from "./navigation";
import { initialSelection, type SelectionSlice } from "./selection";
import { initialSearchSlice, resetSearchRuntime, type SearchSlice } from "./search";
import { initialAnalysisSlice, resetAnalysisRuntime, type AnalysisSlice } from "./analysis";
import { initialTags, type TagsSlice } from "./tags";
import { initialDrag, type DragSlice } from "./drop";
import { initialDialogs, resetDialogsRuntime, type DialogsSlice } from "./dialogs";
import { initialSideState, type SideState } from "./side-store";
import { initialAi, type AiSlice } from "./ai-store";
import { initialUpdateSlice, resetUpdateRuntime, type UpdateSlice } from "./update";

export type AppState = NavigationSlice &
  SelectionSlice &
  SearchSlice &
  AnalysisSlice &
  TagsSlice &
  DragSlice &
  DialogsSlice &
  SideState &
  AiSlice &
  UpdateSlice;

export type Patch = Partial<AppState> | ((prev: AppState) => Partial<AppState>);

export function initialAppState(): AppState {
  return {
    ...initialNavigation,
    ...initialSelection,
    ...initialSearchSlice,
    ...initialAnalysisSlice,
    ...initialTags,
    ...initialDrag,
    ...initialDialogs,
    ...initialSideState,
    ...initialAi,
    ...initialUpdateSlice,
    // Fresh sets and maps per page: a shared empty set mutated by mistake would leak across pages.
    selection: new Set(),
    marqueeSelection: new Set(),
    storageSelection: new Set(),
    treeExpanded: new Map(),
  };
}

// Made on first use: the slice modules import this one for their operations, so their initial
// values are read only once every module has loaded.
let state: AppState | null = null;
function cur(): AppState {
  return (state ??= initialAppState());
}
const listeners = new Set<() => void>();

export function getState(): AppState {
  return cur();
}

export function setState(patch: Patch): void {
  const prev = cur();
  state = { ...prev, ...(typeof patch === "function" ? patch(prev) : patch) };
  for (const l of listeners) l();
}

export function subscribe(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** A new page: the root calls this when it mounts, tests to start from a known state. */
export function resetStore(patch: Partial<AppState> = {}): void {
  // Runtime beside the state (history, run counters, timers) starts over with it.
  resetNavigationRuntime();
  resetSearchRuntime();
  resetAnalysisRuntime();
  resetDialogsRuntime();
  resetUpdateRuntime();
  state = { ...initialAppState(), ...patch };
  for (const l of listeners) l();
}

/** One value of the state; the selector must return something stable (a field, not a new object). */
export function useStore<T>(selector: (s: AppState) => T): T {
  return useSyncExternalStore(
    subscribe,
    () => selector(cur()),
    () => selector(cur()),
  );
}

/** Several fields at once; the component re-renders only when one of them changes. */
export function useFields<K extends keyof AppState>(...keys: K[]): Pick<AppState, K> {
  const cache = useRef<Pick<AppState, K> | null>(null);
  const read = () => {
    const now = cur();
    const prev = cache.current;
    if (prev && keys.every((k) => prev[k] === now[k])) return prev;
    const next = {} as Pick<AppState, K>;
    for (const k of keys) next[k] = now[k];
    cache.current = next;
    return next;
  };
  return useSyncExternalStore(subscribe, read, read);
}
