import { useEffect, useRef, useState } from "react";
import type { ViewMode } from "../app/types";
import { crumbs } from "../app/paths";
import { formatSize } from "../app/format";
import { Outline } from "../app/icons";
import { BatchActions } from "./BatchActions";
import { useI18n, type TranslateValues, type UiKey } from "../app/i18n-adapter";
import { setState, useFields } from "../app/store";
import { goBack, goForward, goUp, navigateTo } from "../app/navigation";
import { openModal } from "../app/dialogs";
import { targetDragLeave, targetDragOver, targetDrop } from "../app/drop";
import { DedupButton, SearchGroup } from "./SearchView";
import { AiHubButton } from "./ai";

type T = (key: UiKey, values?: TranslateValues) => string;

const VIEW_ICONS: Record<ViewMode, string> = {
  list: "M8 6h12 M8 12h12 M8 18h12 M4 6h.01 M4 12h.01 M4 18h.01",
  grid: "M4 4h7v7H4z M13 4h7v7h-7z M4 13h7v7H4z M13 13h7v7h-7z",
  tree: "M5 4v16 M5 8h5 M5 16h5 M12 6h8v4h-8z M12 14h8v4h-8z",
};

export function Toolbar() {
  const { t } = useI18n();
  const p = useFields("currentDir", "platformInfo", "canGoBack", "canGoForward", "viewMode", "dropTarget", "selection");
  const sep = p.platformInfo?.separator || "/";
  const stripRef = useRef<HTMLDivElement>(null);
  const [clipped, setClipped] = useState(false);
  // The current folder (the last crumb) stays in view whatever changes the strip's width or its
  // text: another folder, a wider search group, another language.
  useEffect(() => {
    const el = stripRef.current;
    if (!el) return;
    const toEnd = () => {
      el.scrollLeft = el.scrollWidth;
      setClipped(el.scrollLeft > 0);
    };
    toEnd();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(toEnd);
    ro.observe(el);
    for (const child of Array.from(el.children)) ro.observe(child);
    return () => ro.disconnect();
  }, [p.currentDir, t]);
  const list = p.currentDir ? crumbs(p.currentDir, sep) : [];
  return (
    <div className="qv-toolbar">
      <div className="qv-toolbar-fixed">
        <div className="qv-nav-btns">
          <button className="qv-btn-icon" title="Alt+←" disabled={!p.canGoBack} onClick={goBack} aria-label="back">
            <Outline d="M15 5l-7 7 7 7" size={16} />
          </button>
          <button className="qv-btn-icon" title="Alt+→" disabled={!p.canGoForward} onClick={goForward} aria-label="forward">
            <Outline d="M9 5l7 7-7 7" size={16} />
          </button>
          <button className="qv-btn-icon" title={t("goUp")} onClick={goUp} aria-label={t("goUp")}>
            <Outline d="M12 19V5 M5 12l7-7 7 7" size={16} />
          </button>
        </div>
        <span className="qv-toolbar-sep" />
        <div
          className={`qv-breadcrumb${clipped ? " clipped" : ""}`}
          ref={stripRef}
          onScroll={(e) => setClipped(e.currentTarget.scrollLeft > 0)}
        >
          {list.map((c, i) => (
            <span key={c.path} className="qv-crumb-wrap">
              {i > 0 && <span className="qv-sep">{sep}</span>}
              <span
                className={`qv-crumb${p.dropTarget === c.path ? " qv-drop-target" : ""}${i === list.length - 1 ? " active" : ""}`}
                title={c.path}
                onClick={() => void navigateTo(c.path)}
                onDragOver={(e) => targetDragOver(e, c.path)}
                onDragLeave={(e) => targetDragLeave(e, c.path)}
                onDrop={(e) => targetDrop(e, c.path)}
              >
                {c.name}
              </span>
            </span>
          ))}
        </div>
        <SearchGroup />
        <AiHubButton />
        <div className="qv-actions">
          <button className="qv-btn primary" title="Ctrl+Shift+N" disabled={p.currentDir === null} onClick={() => openModal("new-folder")}>
            {t("createNew")}
          </button>
          <DedupButton />
          <div className="qv-seg-group qv-view-toggle">
            {(["list", "grid", "tree"] as ViewMode[]).map((m) => (
              <button
                key={m}
                className={`qv-btn-icon${p.viewMode === m ? " active" : ""}`}
                title={t(m === "list" ? "viewList" : m === "grid" ? "viewGrid" : "viewTree")}
                aria-label={t(m === "list" ? "viewList" : m === "grid" ? "viewGrid" : "viewTree")}
                onClick={() => setState({ viewMode: m })}
              >
                <Outline d={VIEW_ICONS[m]} size={16} />
              </button>
            ))}
          </div>
        </div>
      </div>
      {p.selection.size > 1 && (
        <div className="qv-batch-bar">
          <span className="qv-batch-count">{t("selectedN", { count: p.selection.size })}</span>
          <BatchActions />
        </div>
      )}
    </div>
  );
}

export function StatusBar({ t, figures, selectionCount }: { t: T; figures: { count: number; size: number | null } | null; selectionCount: number }) {
  return (
    <div className="qv-statusbar">
      {figures && <span className="qv-status-count">{`${figures.count} ${t("items")}`}</span>}
      {figures && figures.size !== null && <span className="qv-status-size">{formatSize(figures.size)}</span>}
      <span className="qv-privacy-badge" title={t("privacyLocal")}>
        <Outline d="M12 3l8 3v6c0 4.5-3.4 8.3-8 9-4.6-.7-8-4.5-8-9V6z M8.5 12l2.5 2.5 4.5-5" size={12} />
        <span className="qv-privacy-badge-text">{t("privacyLocal")}</span>
      </span>
      {selectionCount > 0 && <span className="qv-status-selected">{`${selectionCount} ${t("selected")}`}</span>}
    </div>
  );
}
