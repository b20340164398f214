import { useEffect, useRef, useState, type DragEvent, type ReactNode } from "react";
import type { ViewMode } from "../app/types";
import { crumbs } from "../app/paths";
import { formatSize } from "../app/format";
import { Outline } from "../app/icons";
import { BatchActions } from "./BatchActions";
import { LANGUAGE_MENU, type Locale, type TranslateValues, type UiKey } from "../app/i18n-adapter";
import { useEscapeClose } from "../app/escape";

type T = (key: UiKey, values?: TranslateValues) => string;

const VIEW_ICONS: Record<ViewMode, string> = {
  list: "M8 6h12 M8 12h12 M8 18h12 M4 6h.01 M4 12h.01 M4 18h.01",
  grid: "M4 4h7v7H4z M13 4h7v7h-7z M4 13h7v7H4z M13 13h7v7h-7z",
  tree: "M5 4v16 M5 8h5 M5 16h5 M12 6h8v4h-8z M12 14h8v4h-8z",
};

export interface ToolbarProps {
  t: T;
  currentDir: string | null;
  sep: string;
  canGoBack: boolean;
  canGoForward: boolean;
  onBack: () => void;
  onForward: () => void;
  onUp: () => void;
  onCrumb: (path: string) => void;
  viewMode: ViewMode;
  onViewMode: (m: ViewMode) => void;
  canCreate: boolean;
  onCreate: () => void;
  dropTarget: string | null;
  onTargetDragOver: (e: DragEvent, path: string) => void;
  onTargetDragLeave: (e: DragEvent, path: string) => void;
  onTargetDrop: (e: DragEvent, path: string) => void;
  selectionCount: number;
  search?: ReactNode;
  /** Buttons placed right after the new-folder button (the duplicate scan). */
  afterCreate?: ReactNode;
}

export function Toolbar(p: ToolbarProps) {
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
  }, [p.currentDir, p.t]);
  const list = p.currentDir ? crumbs(p.currentDir, p.sep) : [];
  return (
    <div className="qv-toolbar">
      <div className="qv-toolbar-fixed">
        <div className="qv-nav-btns">
          <button className="qv-btn-icon" title="Alt+←" disabled={!p.canGoBack} onClick={p.onBack} aria-label="back">
            <Outline d="M15 5l-7 7 7 7" size={16} />
          </button>
          <button className="qv-btn-icon" title="Alt+→" disabled={!p.canGoForward} onClick={p.onForward} aria-label="forward">
            <Outline d="M9 5l7 7-7 7" size={16} />
          </button>
          <button className="qv-btn-icon" title={p.t("goUp")} onClick={p.onUp} aria-label={p.t("goUp")}>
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
              {i > 0 && <span className="qv-sep">{p.sep}</span>}
              <span
                className={`qv-crumb${p.dropTarget === c.path ? " qv-drop-target" : ""}${i === list.length - 1 ? " active" : ""}`}
                title={c.path}
                onClick={() => p.onCrumb(c.path)}
                onDragOver={(e) => p.onTargetDragOver(e, c.path)}
                onDragLeave={(e) => p.onTargetDragLeave(e, c.path)}
                onDrop={(e) => p.onTargetDrop(e, c.path)}
              >
                {c.name}
              </span>
            </span>
          ))}
        </div>
        {p.search}
        <div className="qv-actions">
          <button className="qv-btn primary" title="Ctrl+Shift+N" disabled={!p.canCreate} onClick={p.onCreate}>
            {p.t("createNew")}
          </button>
          {p.afterCreate}
          <div className="qv-seg-group qv-view-toggle">
            {(["list", "grid", "tree"] as ViewMode[]).map((m) => (
              <button
                key={m}
                className={`qv-btn-icon${p.viewMode === m ? " active" : ""}`}
                title={p.t(m === "list" ? "viewList" : m === "grid" ? "viewGrid" : "viewTree")}
                aria-label={p.t(m === "list" ? "viewList" : m === "grid" ? "viewGrid" : "viewTree")}
                onClick={() => p.onViewMode(m)}
              >
                <Outline d={VIEW_ICONS[m]} size={16} />
              </button>
            ))}
          </div>
        </div>
      </div>
      {p.selectionCount > 1 && (
        <div className="qv-batch-bar">
          <span className="qv-batch-count">{p.t("selectedN", { count: p.selectionCount })}</span>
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

export interface SidebarProps {
  t: T;
  locale: Locale;
  collapsed: boolean;
  onCollapse: () => void;
  languageMenuOpen: boolean;
  onLanguageMenu: (open: boolean) => void;
  onLanguage: (code: Locale) => void;
}

export function LanguagePicker(p: SidebarProps) {
  useEscapeClose(p.languageMenuOpen, () => p.onLanguageMenu(false));
  if (p.collapsed) {
    return (
      <div className="qv-lang-picker">
        <button
          className={`qv-lang-collapsed${p.languageMenuOpen ? " active" : ""}`}
          title={p.t("language")}
          onClick={() => p.onLanguageMenu(!p.languageMenuOpen)}
        >
          🌐
        </button>
        {p.languageMenuOpen && (
          <div className="qv-lang-dropdown-collapsed">
            {LANGUAGE_MENU.map((l) => (
              <button
                key={l.code}
                className={`qv-lang-option${p.locale === l.code ? " active" : ""}`}
                title={l.nativeName}
                onClick={() => p.onLanguage(l.code)}
              >
                {l.flag}
              </button>
            ))}
          </div>
        )}
      </div>
    );
  }
  return (
    <div className="qv-lang-picker">
      {p.languageMenuOpen && (
        <div className="qv-lang-dropdown">
          {LANGUAGE_MENU.map((l) => (
            <button
              key={l.code}
              className={`qv-lang-option${p.locale === l.code ? " active" : ""}`}
              onClick={() => p.onLanguage(l.code)}
            >
              <span className="qv-lang-flag">{l.flag}</span>
              <span className="qv-lang-name">{l.nativeName}</span>
              {p.locale === l.code && <span className="qv-lang-check">✓</span>}
            </button>
          ))}
        </div>
      )}
      <button className="qv-lang-trigger" onClick={() => p.onLanguageMenu(!p.languageMenuOpen)}>
        <span>🌐</span>
        <span className="qv-lang-label">{p.t("language")}</span>
        <span className="qv-lang-caret">{p.languageMenuOpen ? "▴" : "▾"}</span>
      </button>
    </div>
  );
}

export function Sidebar(p: SidebarProps) {
  return (
    <aside className="qv-sidebar">
      <div className="qv-brand">
        <span className="qv-logo" role="img" aria-label={p.t("appName")}>
          <span className="qv-logo-mark">Q</span>
        </span>
        {!p.collapsed && (
          <span className="qv-brand-text">
            <span className="qv-brand-name">{p.t("appName")}</span>
            <span className="qv-brand-desc">{p.t("welcomeDesc")}</span>
          </span>
        )}
      </div>
      <div className="qv-sidebar-scroll" />
      <LanguagePicker {...p} />
      <button className="qv-sidebar-toggle" title={p.t("sidebar")} onClick={p.onCollapse}>
        {p.collapsed ? "›" : "‹"}
      </button>
    </aside>
  );
}
