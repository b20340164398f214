// The page's root: it owns the store (a new page starts from a fresh one), starts the page, and
// lays out the sidebar, the toolbar, the main view, the dialogs and the notices. Screens plug in
// through the modal registry and the context-menu registration.
import { useEffect, useRef, useState } from "react";
import { shell } from "../shell/shell";
import { I18nProvider, useI18n, windowTitle } from "../app/i18n-adapter";
import type { FileEntry } from "../app/types";
import { getState, resetStore, useFields } from "../app/store";
import { goBack, goForward, openEntry, startUp } from "../app/navigation";
import { closeContextMenu, closeModal, openModal } from "../app/dialogs";
import { mainDragLeave, mainDragOver, mainDrop } from "../app/drop";
import { guardClickRun, startRename } from "../app/selection";
import { startWatchers } from "../app/watchers";
import { closeTopmost, useEscapeClose } from "../app/escape";
import { useVisibleRows } from "../app/rows";
import { statusFigures } from "../app/visible";
import { contextMenuComponent, modalSpec } from "../app/modals";
import { boxStyle } from "../app/marquee";
import { FolderPane } from "./FolderViews";
import { StatusBar, Toolbar } from "./Chrome";
import { Sidebar, TagFilterBar } from "./Sidebar";
import "./ContextMenu";
import { FileActionsLayer } from "./dialogs/FileDialogs";
import { SearchReturnBar } from "./SearchView";
import { AiScopeBar } from "./ai";
import { BuildBusy } from "./ai/Mascot";
import { DialogBox } from "./ModalParts";
import { AnalysisViews } from "./AnalysisViews";
import "./dialogs/OnboardingDialog";
import "./dialogs/UpdateDialog";
import { scheduleUpdateCheck } from "../app/update";

function isTextTarget(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el.isContentEditable;
}

/** Keys that act wherever the focus is: Escape, history and a new folder. */
function onWindowKey(e: KeyboardEvent): void {
  if (e.defaultPrevented) return;
  if (e.key === "Escape") {
    if (closeTopmost()) e.preventDefault();
    return;
  }
  const st = getState();
  if (st.modal !== null) return;
  const plainAlt = e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey;
  if (plainAlt && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
    // In a text field Alt+arrows belong to the field (word moves on some systems).
    if (isTextTarget(e.target)) return;
    e.preventDefault();
    if (e.key === "ArrowLeft") goBack();
    else goForward();
  } else if ((e.ctrlKey || e.metaKey) && e.shiftKey && !e.altKey && e.code === "KeyN") {
    e.preventDefault();
    if (st.currentDir !== null) openModal("new-folder");
  }
}

/** F2, Delete and Enter on the one selected item of the folder view. */
function onFolderKey(e: KeyboardEvent): void {
  const st = getState();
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
}

function Root() {
  const { t, locale } = useI18n();
  // A mounted root is a new page: state, history and runs start over.
  useState(() => resetStore());
  const s = useFields(
    "localeVersion", "viewMode", "selection", "sidebarCollapsed", "osDragOver", "listError", "listLoading", "mainView",
    "semanticSearching",
    "modal", "dialogTarget", "contextMenu", "marqueeRect", "busyText", "toastText", "clipboard",
  );
  const counted = useFields(
    "mainView", "contentSearchMode", "nameResults", "semanticResults", "contentResults", "duplicateGroups",
    "storageAnalysis", "storageKind", "kindFiles",
  );
  const rows = useVisibleRows();

  // Start-up runs once for the life of the page; the watchers live as long as the root.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void startUp();
  }, []);
  useEffect(() => startWatchers(), []);
  useEffect(() => {
    window.addEventListener("keydown", onFolderKey);
    window.addEventListener("keydown", onWindowKey);
    const clicks = ["mousedown", "mouseup", "click", "dblclick"] as const;
    for (const c of clicks) window.addEventListener(c, guardClickRun, true);
    return () => {
      window.removeEventListener("keydown", onFolderKey);
      window.removeEventListener("keydown", onWindowKey);
      for (const c of clicks) window.removeEventListener(c, guardClickRun, true);
    };
  }, []);

  // One update check a little after the first render; an offer never pushes aside an open dialog.
  useEffect(() => scheduleUpdateCheck(() => shell().updater.check(), () => openModal("update-available")), []);

  // Window title follows the language.
  useEffect(() => {
    const title = windowTitle(locale);
    document.title = title;
    try {
      if (shell().transport === "window") shell().window.setTitle(title).catch(() => {});
    } catch {
      /* no shell: the page's own title is set */
    }
  }, [s.localeVersion, locale]);

  // While a semantic search runs, the robot takes the folder views' place; an index build only
  // puts it above them.
  const aiBusy = s.semanticSearching;
  const showFolderViews = s.mainView === "files" && !s.listLoading && s.listError === "" && !aiBusy;
  const spec = modalSpec(s.modal);
  useEscapeClose(s.contextMenu !== null, closeContextMenu);
  useEscapeClose(spec !== undefined, () => {
    if (!modalSpec(getState().modal)?.modal?.()) closeModal();
  });
  const ContextMenu = contextMenuComponent();
  const rootClass = `qv-app${s.osDragOver ? " qv-drag-over" : ""}${s.sidebarCollapsed ? " qv-sidebar-collapsed" : ""}${
    s.clipboard ? " qv-has-paste" : ""
  }`;

  return (
    <div className={rootClass} onContextMenu={(e) => e.preventDefault()}>
      <Sidebar />
      <main className="qv-main" onDragOver={mainDragOver} onDragLeave={mainDragLeave} onDrop={mainDrop}>
        <Toolbar />
        <AiScopeBar />
        <SearchReturnBar />
        <TagFilterBar />
        {!aiBusy && <BuildBusy />}
        {s.listError !== "" && <div className="qv-error">{s.listError}</div>}
        {s.listLoading && !aiBusy && (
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
        {showFolderViews && <FolderPane rows={rows} />}
        <AnalysisViews rows={rows} />
        <StatusBar t={t} figures={s.mainView === "files" && (s.listLoading || s.listError !== "") ? null : statusFigures(counted, rows)} selectionCount={s.selection.size} />
        <FileActionsLayer />
      </main>
      {s.contextMenu && ContextMenu && <ContextMenu {...s.contextMenu} close={closeContextMenu} />}
      {spec && (
        <DialogBox key={s.modal} boxClass={`qv-modal${spec.boxClass ? " " + spec.boxClass : ""}`} onOverlay={() => !spec.modal?.() && closeModal()}>
          <spec.component target={s.dialogTarget} close={closeModal} />
        </DialogBox>
      )}
      {s.marqueeRect && s.viewMode !== "tree" && <div className="qv-marquee" style={boxStyle(s.marqueeRect)} />}
      {s.busyText !== "" && (
        <div className="qv-toast busy">
          <span className="qv-toast-spinner" />
          {s.busyText}
        </div>
      )}
      {s.toastText !== "" && <div className="qv-toast">{s.toastText}</div>}
    </div>
  );
}

export function AppRoot() {
  return (
    <I18nProvider>
      <Root />
    </I18nProvider>
  );
}
