// Navigation: the folder shown, its listing, history, the places and drives, and which main view
// is in front. A navigation always brings the folder view back; a refresh re-lists the folder in
// place and leaves every result view as it is.
import { shell } from "../shell/shell";
import { call } from "./native";
import { getState, setState } from "./store";
import { goUpTarget } from "./paths";
import { toggledSort } from "./visible";
import { defaultTagList, initLocale, translate } from "./i18n-adapter";
import { notify, openModal } from "./dialogs";
import { loadTags } from "./tags";
import { leaveSearch } from "./search";
import type { ColumnWidths, FileEntry, MainView, PlatformInfo, QuickAccessItem, SortKey, VectorIndexStatus, ViewMode, VolumeInfo } from "./types";

export interface NavigationSlice {
  localeVersion: number;
  platformInfo: PlatformInfo | null;
  homeDir: string;
  quickAccess: QuickAccessItem[];
  currentDir: string | null;
  entries: FileEntry[];
  listError: string;
  listLoading: boolean;
  canGoBack: boolean;
  canGoForward: boolean;
  mainView: MainView;
  viewMode: ViewMode;
  sortKey: SortKey;
  sortAscending: boolean;
  columnWidths: ColumnWidths;
  treeExpanded: Map<string, boolean>;
  sidebarCollapsed: boolean;
  volumes: VolumeInfo[];
  /** Size and use of the home folder's disk; 0 while unknown (never an invented figure). */
  diskTotal: number;
  diskUsed: number;
  indexStatus: VectorIndexStatus | null;
}

export const initialNavigation: NavigationSlice = {
  localeVersion: 0,
  platformInfo: null,
  homeDir: "",
  quickAccess: [],
  currentDir: null,
  entries: [],
  listError: "",
  listLoading: false,
  canGoBack: false,
  canGoForward: false,
  mainView: "files",
  viewMode: "grid",
  sortKey: "name",
  sortAscending: true,
  columnWidths: { name: 0, dir: 200, size: 100, date: 140 },
  treeExpanded: new Map(),
  sidebarCollapsed: false,
  volumes: [],
  diskTotal: 0,
  diskUsed: 0,
  indexStatus: null,
};

const history: { stack: string[]; index: number } = { stack: [], index: -1 };
let listSeq = 0;
/** Called by the store when a new page starts. */
export function resetNavigationRuntime(): void {
  history.stack = [];
  history.index = -1;
}


export function separator(): string {
  return getState().platformInfo?.separator || "/";
}

function updateHistoryButtons(): void {
  setState({ canGoBack: history.index > 0, canGoForward: history.index < history.stack.length - 1 });
}

async function listFolder(path: string, pushHistory: boolean, leaveViews: boolean): Promise<boolean> {
  const seq = ++listSeq;
  if (leaveViews) leaveSearch();
  setState(
    leaveViews
      ? {
          listLoading: true,
          listError: "",
          nameResults: null,
          semanticResults: null,
          contentResults: [],
          query: "",
          tagFilter: null,
          tagFilterEntries: null,
          // The breadcrumbs name this folder; the content under them must be its listing.
          mainView: "files",
        }
      : { listLoading: true, listError: "" },
  );
  try {
    const reply = await call<FileEntry[]>("list_directory", { path });
    // A slower listing that was overtaken by a newer one must not replace what it shows.
    if (seq !== listSeq) return false;
    if (pushHistory) {
      history.stack = history.stack.slice(0, history.index + 1);
      history.stack.push(path);
      history.index = history.stack.length - 1;
      updateHistoryButtons();
    }
    setState({
      entries: Array.isArray(reply) ? reply : [],
      currentDir: path,
      // Every listing starts with nothing selected, a refresh after an action too: a kept path
      // may name an item that was renamed or moved, which a later copy or delete would act on.
      selection: new Set(),
      renamingPath: null,
      renameText: "",
    });
    return true;
  } catch (err) {
    if (seq === listSeq) setState({ listError: String(err) });
    return false;
  } finally {
    if (seq === listSeq) setState({ listLoading: false });
  }
}

/** Shows `path` in the folder view; false when it failed or a newer navigation overtook it. */
export function navigateTo(path: string, pushHistory = true): Promise<boolean> {
  return listFolder(path, pushHistory, true);
}

/** Re-lists the shown folder without leaving the view in front (after a delete, a paste...). */
export function refresh(): Promise<boolean> {
  const dir = getState().currentDir;
  return dir === null ? Promise.resolve(false) : listFolder(dir, false, false);
}

export function goBack(): void {
  if (history.index <= 0) return;
  history.index -= 1;
  updateHistoryButtons();
  void navigateTo(history.stack[history.index], false);
}

export function goForward(): void {
  if (history.index >= history.stack.length - 1) return;
  history.index += 1;
  updateHistoryButtons();
  void navigateTo(history.stack[history.index], false);
}

export function goUp(): void {
  const dir = getState().currentDir;
  if (dir === null) return;
  void navigateTo(goUpTarget(dir, separator()));
}

export function openEntry(entry: FileEntry): void {
  if (entry.is_dir) void navigateTo(entry.path);
  // The system's own error dialog (if any) speaks for a file it cannot open.
  else call("open_in_system", { path: entry.path }).catch(() => {});
}

export function refreshIndexStatus(): void {
  call<VectorIndexStatus>("get_vector_index_status").then(
    (st) => setState({ indexStatus: st }),
    // The AI screens show their own state; an unknown status leaves them as they were.
    () => {},
  );
}

export function refreshVolumes(): void {
  call<VolumeInfo[]>("list_volumes").then(
    (v) => Array.isArray(v) && setState({ volumes: v }),
    // A background refresh every 15 s: the last good list stays.
    () => {},
  );
}

/** The page's start: language, places, the first folder, disk figures, drives, first-run tour. */
export async function startUp(): Promise<void> {
  shell().window.show().catch(() => {});
  try {
    await initLocale();
    setState((prev) => ({ localeVersion: prev.localeVersion + 1, tags: defaultTagList() }));
    void loadTags();
    const info = await call<PlatformInfo>("get_platform_info");
    if (!info || !Array.isArray(info.quick_access)) throw new Error("no quick access");
    document.documentElement.setAttribute("data-os", String(info.os));
    setState({ platformInfo: info, homeDir: info.home, quickAccess: info.quick_access });
    const desktop = info.quick_access.find((q) => q.icon_type === "desktop");
    const first = listSeq + 1;
    // Desktop folders are often missing on Linux; the home folder is the next best start, but
    // never over a place the user clicked while the first listing was loading.
    if (!(await navigateTo(desktop ? desktop.path : info.home)) && listSeq === first && desktop && desktop.path !== info.home)
      await navigateTo(info.home);
    try {
      const disk = await call<{ total: number; used: number }>("disk_info", { path: info.home });
      setState({ diskTotal: disk.total || 0, diskUsed: disk.used || 0 });
    } catch {
      /* the widget shows the figures as unknown */
    }
    refreshVolumes();
    refreshIndexStatus();
    try {
      await call("get_file_info", { path: `${info.home}/.quorrelin/config/onboarding_done` });
    } catch {
      openModal("onboarding");
      setState({ onboardingStep: 0 });
    }
  } catch (err) {
    notify(translate("operationFailed", { error: String(err) }));
    if (getState().currentDir === null) await navigateTo("/");
  }
}

export function sortBy(key: SortKey): void {
  const st = getState();
  const ranked = st.mainView === "search" && st.semanticResults !== null;
  // The first pick over ranked results sorts by that column from its start, whatever the
  // folder view used before.
  const [k, asc] = ranked && !st.semanticSorted ? [key, true] : toggledSort(st.sortKey, st.sortAscending, key);
  setState({ sortKey: k, sortAscending: asc, ...(ranked ? { semanticSorted: true } : {}) });
}

export function setColumnWidth(col: keyof ColumnWidths, width: number): void {
  setState((prev) => ({ columnWidths: { ...prev.columnWidths, [col]: width } }));
}
