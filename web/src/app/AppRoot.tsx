import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from "react";
import { shell } from "../shell/shell";
import { call } from "./native";
import { I18nProvider, defaultTagList, initLocale, useI18n, windowTitle, type Locale } from "./i18n-adapter";
import type {
  FileEntry,
  MainView,
  PlatformInfo,
  QuickAccessItem,
  SortKey,
  TagInfo,
  VectorIndexStatus,
  ViewMode,
  VolumeInfo,
} from "./types";
import { visibleEntries, toggledSort } from "./visible";
import { goUpTarget, movablePaths } from "./paths";
import { carriesSystemFiles, droppedLocalPaths, endInternalDrag, isInternalDrag, readInternalPayload } from "./drag";
import { contextMenuComponent, modalSpec } from "./modals";
import { boxStyle, type Box } from "./marquee";
import { FolderViews, type ColumnWidths } from "../views/FolderViews";
import { AppContext, type AppOps } from "./app-context";
import { StatusBar, Toolbar } from "../views/Chrome";
import { Sidebar } from "../views/Sidebar";
import "../views/ContextMenu";
import { FileActionsLayer } from "../views/dialogs/FileDialogs";
import { initialSearchState, type SearchState } from "./search-state";
import { SearchProvider } from "../views/SearchController";
import { AiScopeBar, SearchGroup, SearchReturnBar } from "../views/SearchView";
import { AnalysisViews } from "../views/AnalysisViews";

export interface AppState extends SearchState {
  localeVersion: number;
  languageMenuOpen: boolean;
  platformInfo: PlatformInfo | null;
  homeDir: string;
  quickAccess: QuickAccessItem[];
  currentDir: string | null;
  entries: FileEntry[];
  listError: string;
  listLoading: boolean;
  canGoBack: boolean;
  canGoForward: boolean;
  activePlace: string | null;
  query: string;
  mainView: MainView;
  viewMode: ViewMode;
  selection: Set<string>;
  sortKey: SortKey;
  sortAscending: boolean;
  columnWidths: ColumnWidths;
  treeExpanded: Map<string, boolean>;
  treeDragRect: Box | null;
  marqueeRect: Box | null;
  marqueeSelection: Set<string>;
  renamingPath: string | null;
  renameText: string;
  dropTarget: string | null;
  osDragOver: boolean;
  contextMenu: { x: number; y: number; entry: FileEntry } | null;
  modal: string | null;
  dialogInput: string;
  dialogTarget: FileEntry | null;
  toastText: string;
  busyText: string;
  sidebarCollapsed: boolean;
  volumes: VolumeInfo[];
  /** Size and use of the home folder's disk; 0 while unknown (never an invented figure). */
  diskTotal: number;
  diskUsed: number;
  tags: TagInfo[];
  tagFiles: Record<string, string[]>;
  tagFilter: string | null;
  tagFilterEntries: FileEntry[] | null;
  nameResults: FileEntry[] | null;
  semanticResults: FileEntry[] | null;
  indexStatus: VectorIndexStatus | null;
  onboardingStep: number;
}

export const initialState: AppState = {
  ...initialSearchState,
  localeVersion: 0,
  languageMenuOpen: false,
  platformInfo: null,
  homeDir: "",
  quickAccess: [],
  currentDir: null,
  entries: [],
  listError: "",
  listLoading: false,
  canGoBack: false,
  canGoForward: false,
  activePlace: null,
  query: "",
  mainView: "files",
  viewMode: "grid",
  selection: new Set(),
  sortKey: "name",
  sortAscending: true,
  columnWidths: { name: 0, dir: 200, size: 100, date: 140 },
  treeExpanded: new Map(),
  treeDragRect: null,
  marqueeRect: null,
  marqueeSelection: new Set(),
  renamingPath: null,
  renameText: "",
  dropTarget: null,
  osDragOver: false,
  contextMenu: null,
  modal: null,
  dialogInput: "",
  dialogTarget: null,
  toastText: "",
  busyText: "",
  sidebarCollapsed: false,
  volumes: [],
  diskTotal: 0,
  diskUsed: 0,
  tags: [],
  tagFiles: {},
  tagFilter: null,
  tagFilterEntries: null,
  nameResults: null,
  semanticResults: null,
  indexStatus: null,
  onboardingStep: 0,
};

const TOAST_MS = 3000;
const VOLUME_REFRESH_MS = 15000;

function isTextTarget(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el.isContentEditable;
}

function Root() {
  const { t, locale, setLocale } = useI18n();
  const [state, setState] = useState<AppState>(initialState);
  const s = state;
  const live = useRef(state);
  live.current = state;
  const set = useCallback((patch: Partial<AppState> | ((prev: AppState) => Partial<AppState>)) => {
    setState((prev) => {
      const next = { ...prev, ...(typeof patch === "function" ? patch(prev) : patch) };
      live.current = next;
      return next;
    });
  }, []);

  const history = useRef<{ stack: string[]; index: number }>({ stack: [], index: -1 });
  const toastTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const listSeq = useRef(0);
  const started = useRef(false);
  const renameBusy = useRef(false);

  const sep = s.platformInfo?.separator || "/";

  // ---- toasts ----
  const notify = useCallback(
    (text: string) => {
      if (toastTimer.current) clearTimeout(toastTimer.current);
      set({ toastText: text, busyText: "" });
      toastTimer.current = setTimeout(() => set({ toastText: "" }), TOAST_MS);
    },
    [set],
  );

  const runBusy = useCallback(
    <R,>(text: string, task: () => Promise<R>): Promise<R> => {
      if (toastTimer.current) clearTimeout(toastTimer.current);
      set({ toastText: "", busyText: text });
      return new Promise<R>((resolve, reject) => {
        setTimeout(() => {
          task().then(resolve, reject).finally(() => set({ busyText: "" }));
        }, 0);
      });
    },
    [set],
  );

  // ---- navigation ----
  const updateHistoryButtons = useCallback(() => {
    const h = history.current;
    set({ canGoBack: h.index > 0, canGoForward: h.index < h.stack.length - 1 });
  }, [set]);

  const navigateTo = useCallback(
    async (path: string, pushHistory = true): Promise<boolean> => {
      const seq = ++listSeq.current;
      set({
        listLoading: true,
        listError: "",
        nameResults: null,
        semanticResults: null,
        contentResults: [],
        query: "",
        tagFilter: null,
        tagFilterEntries: null,
      });
      try {
        const reply = await call<FileEntry[]>("list_directory", { path });
        // A slower listing that was overtaken by a newer one must not replace what it shows.
        if (seq !== listSeq.current) return false;
        if (pushHistory) {
          const h = history.current;
          h.stack = h.stack.slice(0, h.index + 1);
          h.stack.push(path);
          h.index = h.stack.length - 1;
          updateHistoryButtons();
        }
        set({
          entries: Array.isArray(reply) ? reply : [],
          currentDir: path,
          selection: new Set(),
          renamingPath: null,
          renameText: "",
        });
        return true;
      } catch (err) {
        if (seq === listSeq.current) set({ listError: String(err) });
        return false;
      } finally {
        if (seq === listSeq.current) set({ listLoading: false });
      }
    },
    [set, updateHistoryButtons],
  );

  const refresh = useCallback(() => {
    const dir = live.current.currentDir;
    return dir === null ? Promise.resolve(false) : navigateTo(dir, false);
  }, [navigateTo]);

  const goBack = useCallback(() => {
    const h = history.current;
    if (h.index <= 0) return;
    h.index -= 1;
    updateHistoryButtons();
    void navigateTo(h.stack[h.index], false);
  }, [navigateTo, updateHistoryButtons]);

  const goForward = useCallback(() => {
    const h = history.current;
    if (h.index >= h.stack.length - 1) return;
    h.index += 1;
    updateHistoryButtons();
    void navigateTo(h.stack[h.index], false);
  }, [navigateTo, updateHistoryButtons]);

  const goUp = useCallback(() => {
    const dir = live.current.currentDir;
    if (dir === null) return;
    void navigateTo(goUpTarget(dir, live.current.platformInfo?.separator || "/"));
  }, [navigateTo]);

  const openEntry = useCallback(
    (entry: FileEntry) => {
      if (entry.is_dir) void navigateTo(entry.path);
      else call("open_in_system", { path: entry.path }).catch(() => {});
    },
    [navigateTo],
  );

  const openModal = useCallback(
    (id: string, entry?: FileEntry) => {
      if (!modalSpec(id)) return;
      // An update offer never pushes aside a dialog the user is working in.
      if (id === "update-available" && live.current.modal !== null) return;
      set({ modal: id, dialogTarget: entry ?? null, dialogInput: "" });
    },
    [set],
  );

  // ---- background refreshes ----
  const refreshIndexStatus = useCallback(() => {
    call<VectorIndexStatus>("get_vector_index_status").then(
      (st) => set({ indexStatus: st }),
      () => {},
    );
  }, [set]);

  const loadTags = useCallback(async () => {
    try {
      const files = await call<Record<string, string[]> | null>("ai_get_tag_files");
      set({ tagFiles: files ?? {} });
    } catch {
      /* background refresh */
    }
    try {
      const colours = await call<Record<string, string>>("ai_get_tags");
      set((prev) => {
        const have = new Set(prev.tags.map((x) => x.label));
        const added = Object.entries(colours ?? {})
          .filter(([label]) => !have.has(label))
          .map(([label, color]) => ({ label, color }));
        return added.length ? { tags: [...prev.tags, ...added] } : {};
      });
    } catch {
      /* background refresh */
    }
  }, [set]);

  const showTagFiles = useCallback(
    async (tag: string | null) => {
      set({ tagFilter: tag, tagFilterEntries: null });
      if (tag === null) return;
      try {
        const files = await call<FileEntry[]>("ai_tag_file_entries", { tag });
        if (live.current.tagFilter === tag) set({ tagFilterEntries: Array.isArray(files) ? files : [] });
        void loadTags();
      } catch {
        if (live.current.tagFilter === tag) set({ tagFilterEntries: [] });
      }
    },
    [set, loadTags],
  );

  const refreshVolumes = useCallback(() => {
    call<VolumeInfo[]>("list_volumes").then(
      (v) => Array.isArray(v) && set({ volumes: v }),
      () => {},
    );
  }, [set]);

  // ---- start-up ----
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      shell().window.show().catch(() => {});
      try {
        await initLocale();
        set((prev) => ({ localeVersion: prev.localeVersion + 1 }));
        set({ tags: defaultTagList() });
        void loadTags();
        const info = await call<PlatformInfo>("get_platform_info");
        if (!info || !Array.isArray(info.quick_access)) throw new Error("no quick access");
        document.documentElement.setAttribute("data-os", String(info.os));
        set({ platformInfo: info, homeDir: info.home, quickAccess: info.quick_access });
        const desktop = info.quick_access.find((q) => q.icon_type === "desktop");
        // Desktop folders are often missing on Linux; the home folder is the next best start.
        if (!(await navigateTo(desktop ? desktop.path : info.home)) && desktop && desktop.path !== info.home)
          await navigateTo(info.home);
        try {
          const disk = await call<{ total: number; used: number }>("disk_info", { path: info.home });
          set({ diskTotal: disk.total || 0, diskUsed: disk.used || 0 });
        } catch {
          /* figures stay unknown */
        }
        try {
          const v = await call<VolumeInfo[]>("list_volumes");
          if (Array.isArray(v)) set({ volumes: v });
        } catch {
          /* drives stay empty */
        }
        refreshIndexStatus();
        try {
          await call("get_file_info", { path: `${info.home}/.quorrelin/config/onboarding_done` });
        } catch {
          openModal("onboarding");
          set({ onboardingStep: 0 });
        }
      } catch {
        await navigateTo("/");
      }
    })();
    // Start-up runs once for the life of the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Window title follows the language.
  useEffect(() => {
    const title = windowTitle(locale);
    document.title = title;
    try {
      if (shell().transport === "window") shell().window.setTitle(title).catch(() => {});
    } catch {
      /* no shell */
    }
  }, [s.localeVersion, locale]);

  // Drives: every 15 s and whenever the window gains focus.
  useEffect(() => {
    const timer = setInterval(refreshVolumes, VOLUME_REFRESH_MS);
    window.addEventListener("focus", refreshVolumes);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", refreshVolumes);
    };
  }, [refreshVolumes]);

  // Hidden rows must never stay selected: batch actions would act on items the user cannot see.
  const firstFilterRun = useRef(true);
  useEffect(() => {
    if (firstFilterRun.current) {
      firstFilterRun.current = false;
      return;
    }
    set((prev) => (prev.selection.size ? { selection: new Set() } : {}));
  }, [s.mainView, s.query, s.tagFilter, set]);

  // Any click closes the context menu.
  useEffect(() => {
    const close = () => {
      if (live.current.contextMenu) set({ contextMenu: null });
    };
    window.addEventListener("click", close);
    return () => window.removeEventListener("click", close);
  }, [set]);

  // ---- derived ----
  const rows = useMemo(
    () =>
      visibleEntries({
        mainView: s.mainView,
        entries: s.entries,
        tagFilter: s.tagFilter,
        tagFilterEntries: s.tagFilterEntries,
        nameResults: s.nameResults,
        semanticResults: s.semanticResults,
        query: s.query,
        sortKey: s.sortKey,
        sortAscending: s.sortAscending,
      }),
    [s.mainView, s.entries, s.tagFilter, s.tagFilterEntries, s.nameResults, s.semanticResults, s.query, s.sortKey, s.sortAscending],
  );

  const tagsByPath = useMemo(() => {
    const m = new Map<string, TagInfo[]>();
    for (const tag of s.tags) {
      for (const p of s.tagFiles[tag.label] ?? []) {
        const list = m.get(p);
        if (list) list.push(tag);
        else m.set(p, [tag]);
      }
    }
    return m;
  }, [s.tags, s.tagFiles]);
  const tagsOf = useCallback((p: string) => tagsByPath.get(p) ?? [], [tagsByPath]);

  const desktopPath = s.quickAccess.find((q) => q.icon_type === "desktop")?.path ?? null;

  // ---- selection, rename ----
  const selectEntry = useCallback(
    (e: ReactMouseEvent, entry: FileEntry) => {
      const additive = e.shiftKey || e.ctrlKey || e.metaKey;
      set((prev) => {
        if (!additive) return { selection: new Set([entry.path]) };
        const next = new Set(prev.selection);
        if (next.has(entry.path)) next.delete(entry.path);
        else next.add(entry.path);
        return { selection: next };
      });
      if (entry.is_dir && !additive) openEntry(entry);
    },
    [set, openEntry],
  );

  const startRename = useCallback((entry: FileEntry) => set({ renamingPath: entry.path, renameText: entry.name }), [set]);

  const commitRename = useCallback(async () => {
    const st = live.current;
    if (renameBusy.current || st.renamingPath === null) return;
    const oldPath = st.renamingPath;
    const name = st.renameText.trim();
    const current = st.entries.find((x) => x.path === oldPath);
    if (name === "" || (current && current.name === name)) {
      set({ renamingPath: null, renameText: "" });
      return;
    }
    renameBusy.current = true;
    try {
      await call("rename_item", { oldPath, newName: name });
      set({ renamingPath: null, renameText: "" });
      await refresh();
      notify(t("renamed"));
    } catch (err) {
      notify(t("renameFailed", { error: String(err) }));
    } finally {
      renameBusy.current = false;
    }
  }, [set, refresh, notify, t]);

  // ---- keys ----
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const st = live.current;
      if (st.mainView !== "files" || st.modal !== null || st.contextMenu !== null) return;
      if (isTextTarget(e.target) || isTextTarget(document.activeElement)) return;
      let single: FileEntry | undefined;
      if (st.selection.size === 1) {
        const [only] = st.selection;
        single = st.entries.find((x) => x.path === only);
      }
      if (e.key === "F2" && single) {
        e.preventDefault();
        startRename(single);
      } else if (e.key === "Delete" && single) {
        e.preventDefault();
        openModal("delete-confirm", single);
      } else if (e.key === "Enter" && !e.ctrlKey && !e.metaKey && !e.altKey && single) {
        e.preventDefault();
        openEntry(single);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [startRename, openModal, openEntry]);

  // ---- drag and drop ----
  const moveDroppedPaths = useCallback(
    async (e: DragEvent, folder: string) => {
      e.preventDefault();
      e.stopPropagation();
      set({ dropTarget: null });
      const paths = readInternalPayload(e.dataTransfer);
      endInternalDrag();
      if (!paths) return;
      const sepNow = live.current.platformInfo?.separator || "/";
      const todo = movablePaths(paths, folder, sepNow);
      if (todo.length === 0) return;
      try {
        const moved = await runBusy(t("busyPasting"), () => call<string[]>("move_entries", { paths: todo, destDir: folder }));
        const count = Array.isArray(moved) ? moved.length : 0;
        if (count > 0) {
          set({ selection: new Set() });
          if (live.current.mainView === "files") await refresh();
          notify(t("movedCount", { count }));
        }
      } catch (err) {
        notify(String(err));
      }
    },
    [set, runBusy, refresh, notify, t],
  );

  const targetDragOver = useCallback(
    (e: DragEvent, path: string) => {
      if (!isInternalDrag(e.dataTransfer)) return;
      e.preventDefault();
      e.stopPropagation();
      e.dataTransfer.dropEffect = "move";
      if (live.current.dropTarget !== path) set({ dropTarget: path, osDragOver: false });
    },
    [set],
  );

  const targetDragLeave = useCallback(
    (e: DragEvent, path: string) => {
      const to = e.relatedTarget as Node | null;
      if (to && (e.currentTarget as Node).contains(to)) return;
      if (live.current.dropTarget === path) set({ dropTarget: null });
    },
    [set],
  );

  const targetDrop = useCallback(
    (e: DragEvent, path: string) => {
      if (!isInternalDrag(e.dataTransfer)) return;
      void moveDroppedPaths(e, path);
    },
    [moveDroppedPaths],
  );

  const mainDragOver = (e: DragEvent) => {
    e.preventDefault();
    const internal = isInternalDrag(e.dataTransfer);
    if (internal) {
      // Moves into the shown folder only from the folder view itself.
      e.dataTransfer.dropEffect = live.current.mainView === "files" ? "move" : "none";
      if (live.current.dropTarget !== null) set({ dropTarget: null });
      return;
    }
    e.dataTransfer.dropEffect = "copy";
    if (!live.current.osDragOver && carriesSystemFiles(e.dataTransfer)) set({ osDragOver: true });
  };

  const mainDragLeave = (e: DragEvent) => {
    const to = e.relatedTarget as Node | null;
    if (to && (e.currentTarget as Node).contains(to)) return;
    if (live.current.osDragOver) set({ osDragOver: false });
  };

  const copyDroppedFiles = useCallback(
    async (paths: string[], dest: string) => {
      let ok = 0;
      let failed = 0;
      await runBusy(t("busyPasting"), async () => {
        for (const src of paths) {
          try {
            await call("copy_item", { src, destDir: dest });
            ok += 1;
          } catch {
            failed += 1;
          }
        }
      });
      await refresh();
      notify(failed > 0 ? `${t("copiedFiles", { count: ok })} · ${failed} ${t("fail")}` : t("copiedFiles", { count: ok }));
    },
    [runBusy, refresh, notify, t],
  );

  const mainDrop = (e: DragEvent) => {
    e.preventDefault();
    set({ osDragOver: false });
    const dir = live.current.currentDir;
    if (dir === null) {
      endInternalDrag();
      return;
    }
    if (isInternalDrag(e.dataTransfer)) {
      if (live.current.mainView === "files") void moveDroppedPaths(e, dir);
      else endInternalDrag();
      return;
    }
    const paths = droppedLocalPaths(e.dataTransfer);
    if (paths.length > 0) void copyDroppedFiles(paths, dir);
  };

  const ops: AppOps = useMemo(
    () => ({
      state: s,
      live: () => live.current,
      set,
      navigateTo,
      refresh,
      goBack,
      goForward,
      goUp,
      openEntry,
      notify,
      runBusy,
      openModal,
      refreshIndexStatus,
      loadTags,
      showTagFiles,
    }),
    [s, set, navigateTo, refresh, goBack, goForward, goUp, openEntry, notify, runBusy, openModal, refreshIndexStatus, loadTags, showTagFiles],
  );

  // ---- render ----
  const showFolderViews = s.mainView === "files" && !s.listLoading && s.listError === "" && !s.semanticSearching;
  const spec = modalSpec(s.modal);
  const ContextMenu = contextMenuComponent();
  const rootClass = `qv-app${s.osDragOver ? " qv-drag-over" : ""}${s.sidebarCollapsed ? " qv-sidebar-collapsed" : ""}`;

  return (
    <AppContext.Provider value={ops}>
      <SearchProvider>
      <div className={rootClass} onContextMenu={(e) => e.preventDefault()}>
        <Sidebar
          t={t}
          locale={locale}
          collapsed={s.sidebarCollapsed}
          onCollapse={() => set((prev) => ({ sidebarCollapsed: !prev.sidebarCollapsed }))}
          languageMenuOpen={s.languageMenuOpen}
          onLanguageMenu={(open) => set({ languageMenuOpen: open })}
          onLanguage={(code: Locale) => {
            setLocale(code);
            set((prev) => ({ localeVersion: prev.localeVersion + 1, languageMenuOpen: false }));
          }}
          drop={{ dropTarget: s.dropTarget, onTargetDragOver: targetDragOver, onTargetDragLeave: targetDragLeave, onTargetDrop: targetDrop }}
        />
        <main className="qv-main" onDragOver={mainDragOver} onDragLeave={mainDragLeave} onDrop={mainDrop}>
          <Toolbar
            t={t}
            currentDir={s.currentDir}
            sep={sep}
            canGoBack={s.canGoBack}
            canGoForward={s.canGoForward}
            onBack={goBack}
            onForward={goForward}
            onUp={goUp}
            onCrumb={(path) => void navigateTo(path)}
            viewMode={s.viewMode}
            onViewMode={(m) => set({ viewMode: m })}
            canCreate={s.currentDir !== null && !!modalSpec("new-folder")}
            onCreate={() => openModal("new-folder")}
            dropTarget={s.dropTarget}
            onTargetDragOver={targetDragOver}
            onTargetDragLeave={targetDragLeave}
            onTargetDrop={targetDrop}
            selectionCount={s.selection.size}
            search={<SearchGroup />}
          />
          <AiScopeBar />
          <SearchReturnBar />
          {s.listError !== "" && <div className="qv-error">{s.listError}</div>}
          {s.listLoading && (
            <div className="qv-loading">
              <span className="qv-loading-spinner" />
              {t("loading")}
            </div>
          )}
          {s.osDragOver && (
            <div className="qv-drop-zone">
              <span className="qv-drop-zone-text">{t("dropToCopy")}</span>
            </div>
          )}
          {showFolderViews && (
            <FolderViews
              rows={rows}
              viewMode={s.viewMode}
              sep={sep}
              locale={locale}
              t={t}
              selection={s.selection}
              marqueeSelection={s.marqueeSelection}
              tagActive={s.tagFilter !== null}
              tagsOf={tagsOf}
              sortKey={s.sortKey}
              sortAscending={s.sortAscending}
              onSort={(key) => {
                const [k, asc] = toggledSort(s.sortKey, s.sortAscending, key);
                set({ sortKey: k, sortAscending: asc });
              }}
              columnWidths={s.columnWidths}
              onColumnWidth={(col, w) => set((prev) => ({ columnWidths: { ...prev.columnWidths, [col]: w } }))}
              renamingPath={s.renamingPath}
              renameText={s.renameText}
              onRenameText={(text) => set({ renameText: text })}
              onRenameCommit={() => void commitRename()}
              onRenameCancel={() => set({ renamingPath: null, renameText: "" })}
              onRenameStart={startRename}
              dropTarget={s.dropTarget}
              onTargetDragOver={targetDragOver}
              onTargetDragLeave={targetDragLeave}
              onTargetDrop={targetDrop}
              onDragDone={() => set({ dropTarget: null, osDragOver: false })}
              onRowClick={selectEntry}
              onOpen={openEntry}
              onContextMenu={(e, entry) => {
                if (contextMenuComponent()) set({ contextMenu: { x: e.clientX, y: e.clientY, entry } });
              }}
              onNavigate={(path) => void navigateTo(path)}
              onSelect={(sel) => set({ selection: sel })}
              onMarquee={(rect, hits) => set({ marqueeRect: rect, marqueeSelection: hits })}
              treeExpanded={s.treeExpanded}
              onTreeToggle={(path, open) =>
                set((prev) => {
                  const next = new Map(prev.treeExpanded);
                  next.set(path, open);
                  return { treeExpanded: next };
                })
              }
              desktopPath={desktopPath}
              treeRect={s.treeDragRect}
              onTreeRect={(rect) => set({ treeDragRect: rect })}
            />
          )}
          <AnalysisViews rows={rows} />
          <StatusBar t={t} rows={rows} selectionCount={s.selection.size} />
          <FileActionsLayer />
        </main>
        {s.contextMenu && ContextMenu && (
          <ContextMenu {...s.contextMenu} close={() => set({ contextMenu: null })} />
        )}
        {spec && (
          <div className="qv-modal-overlay" onClick={() => set({ modal: null })}>
            <div className={`qv-modal${spec.boxClass ? " " + spec.boxClass : ""}`} onClick={(e) => e.stopPropagation()}>
              <spec.component target={s.dialogTarget} close={() => set({ modal: null })} />
            </div>
          </div>
        )}
        {s.marqueeRect && s.viewMode !== "tree" && (
          <div className="qv-marquee" style={boxStyle(s.marqueeRect)} />
        )}
        {s.busyText !== "" && (
          <div className="qv-toast busy">
            <span className="qv-toast-spinner" />
            {s.busyText}
          </div>
        )}
        {s.toastText !== "" && <div className="qv-toast">{s.toastText}</div>}
      </div>
      </SearchProvider>
    </AppContext.Provider>
  );
}

export function AppRoot() {
  return (
    <I18nProvider>
      <Root />
    </I18nProvider>
  );
}
