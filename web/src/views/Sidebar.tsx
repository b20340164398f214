import { useEffect, useRef, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from "react";
import { appOps } from "../app/app-context";
import { runStorageAnalysis } from "../app/analysis";
import { ScopeDropdown } from "./ScopeDropdown";
import { setState, useFields } from "../app/store";
import { LANGUAGE_MENU, useI18n, placeLabel, volumeTypeLabel, type Locale } from "../app/i18n-adapter";
import { targetDragLeave, targetDragOver, targetDrop } from "../app/drop";
import { Outline, PLACE_ICONS, useFileIcon } from "../app/icons";
import { formatSize } from "../app/format";
import { placeShown, volumeStorageFigures } from "../app/derived";
import { separator } from "../app/navigation";
import { setSide } from "../app/side-store";
import { useFileActions } from "../app/use-file-actions";
import type { VolumeInfo } from "../app/types";
import { DialogBox, ModalClose } from "./ModalParts";
import "../styles/side.css";
import { useEscapeClose } from "../app/escape";

export const TAG_PALETTE = [
  "red", "orange", "amber", "yellow", "lime", "green", "emerald",
  "teal", "cyan", "sky", "blue", "indigo", "purple", "pink",
] as const;

const VOLUME_SIGNS: Record<string, string> = {
  fixed: "💾",
  removable: "🔌",
  sdcard: "📱",
  internal: "📱",
  network: "🌐",
  cdrom: "💿",
};

// Places and drives take internal drags like the folder rows do.
function dropHandlers(path: string) {
  return {
    onDragOver: (e: DragEvent) => targetDragOver(e, path),
    onDragLeave: (e: DragEvent) => targetDragLeave(e, path),
    onDrop: (e: DragEvent) => targetDrop(e, path),
  };
}

function Chevron({ open }: { open: boolean }) {
  return (
    <svg className="qv-chevron" width={10} height={10} viewBox="0 0 10 10" aria-hidden="true">
      <path d={open ? "M2 3.5l3 3 3-3" : "M3.5 2l3 3-3 3"} fill="none" stroke="currentColor" strokeWidth={1.5} />
    </svg>
  );
}

function SectionTitle({ open, label, onFlip }: { open: boolean; label: string; onFlip: () => void }) {
  return (
    <div className={`qv-section-title${open ? "" : " collapsed"}`} onClick={onFlip}>
      <Chevron open={open} />
      <span className="qv-section-label">{label}</span>
    </div>
  );
}

function VolumeIcon({ v }: { v: VolumeInfo }) {
  const img = useFileIcon(v.mount_point, true, 48);
  if (img) return <img className="qv-volume-icon" src={img} width={20} height={20} alt="" draggable={false} />;
  return <span className="qv-volume-icon">{VOLUME_SIGNS[v.volume_type] ?? "💾"}</span>;
}

function Volumes({ collapsed }: { collapsed: boolean }) {
  const s = useFields("currentDir", "volumes", "dropTarget");
  const { navigateTo } = appOps;
  const side = useFields("volumesOpen");
  const { t } = useI18n();
  if (s.volumes.length === 0) return null;
  return (
    <div className="qv-volumes">
      <SectionTitle open={side.volumesOpen} label={t("sectionVolumes")} onFlip={() => setSide((p) => ({ volumesOpen: !p.volumesOpen }))} />
      {side.volumesOpen &&
        s.volumes.map((v) => {
          const pct = v.total > 0 ? Math.round((v.used / v.total) * 100) : 0;
          return (
            <div
              key={v.mount_point}
              className={`qv-nav qv-volume${s.currentDir === v.mount_point ? " active" : ""}${s.dropTarget === v.mount_point ? " qv-drop-target" : ""}`}
              title={`${v.name} (${volumeTypeLabel(v.volume_type)})`}
              onClick={() => void navigateTo(v.mount_point)}
              onContextMenu={(e) => {
                e.preventDefault();
                e.stopPropagation();
                setSide({ volumeMenu: { mount_point: v.mount_point, name: v.name, can_eject: v.is_removable, x: e.clientX, y: e.clientY } });
              }}
              {...dropHandlers(v.mount_point)}
            >
              <VolumeIcon v={v} />
              {!collapsed && (
                <div className="qv-volume-info">
                  <span className="qv-volume-name">{v.name}</span>
                  <div className="qv-volume-bar">
                    <div className="qv-volume-bar-fill" style={{ width: `${pct}%` }} />
                  </div>
                  <span className="qv-volume-text">{`${formatSize(v.available)} / ${formatSize(v.total)}`}</span>
                </div>
              )}
            </div>
          );
        })}
    </div>
  );
}

function Tags() {
  const s = useFields("tagFiles", "tagFilter", "tags");
  const { showTagFiles } = appOps;
  const side = useFields("tagsOpen");
  const { t } = useI18n();
  return (
    <div className="qv-tags">
      <SectionTitle open={side.tagsOpen} label={t("sectionTags")} onFlip={() => setSide((p) => ({ tagsOpen: !p.tagsOpen }))} />
      {side.tagsOpen && (
        <>
          {s.tags.map((tag) => (
            <div
              key={tag.label}
              className={`qv-nav tag ${tag.color}${s.tagFilter === tag.label ? " active" : ""}`}
              onClick={() => void showTagFiles(s.tagFilter === tag.label ? null : tag.label)}
              onContextMenu={(e) => {
                e.preventDefault();
                e.stopPropagation();
                const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
                setSide({ tagMenu: { label: tag.label, x: r.left, y: r.bottom + 4, renaming: false }, tagRenameText: tag.label });
              }}
            >
              <span className="qv-tag-dot">●</span> <span className="qv-tag-label">{tag.label}</span>
              {s.tagFiles[tag.label] && <span className="qv-tag-count">{s.tagFiles[tag.label].length}</span>}
            </div>
          ))}
          {s.tagFilter !== null && (
            <div className="qv-nav tag-clear" onClick={() => void showTagFiles(null)}>
              {"✕ " + t("clearFilter")}
            </div>
          )}
          <div className="qv-nav tag-new" onClick={() => setSide({ newTagDialogOpen: true, newTagName: "" })}>
            {"+ " + t("newTag")}
          </div>
          {s.tags.length > 0 && (
            <div className="qv-nav tag-clear" onClick={() => setSide({ clearTagsConfirmOpen: true })}>
              {"🗑️ " + t("clearAllTags")}
            </div>
          )}
        </>
      )}
    </div>
  );
}

/** Above the folder view while a tag is active: which tag filters it, and a way out. */
export function TagFilterBar() {
  const s = useFields("tagFilter", "tags", "mainView");
  const { t } = useI18n();
  if (s.tagFilter === null || s.mainView !== "files") return null;
  const color = s.tags.find((x) => x.label === s.tagFilter)?.color ?? "";
  return (
    <div className="qv-tag-filter-bar">
      <span className={`qv-tag-filter-badge ${color}`}>
        <span className="qv-tag-dot">●</span>
        {`${t("tagFilter")}: ${s.tagFilter}`}
      </span>
      <button className="qv-search-return-close" title={t("clearFilter")} onClick={() => void appOps.showTagFiles(null)}>
        ✕
      </button>
    </div>
  );
}

function StorageWidget() {
  const s = useFields("diskTotal", "diskUsed", "homeDir", "platformInfo", "volumes", "storageScope");
  const { t } = useI18n();
  const sep = s.platformInfo?.separator || "/";
  const fig = volumeStorageFigures(s.storageScope, s.volumes, s.homeDir, { total: s.diskTotal, used: s.diskUsed }, sep);
  // Unknown figures show as a dash and an empty bar, never as an invented size.
  const text = fig.total === null || fig.used === null ? "—" : `${formatSize(fig.used)} / ${formatSize(fig.total)}`;
  return (
    <div className="qv-storage" title={t("storageAnalysis")}>
      <div className="qv-storage-head">
        <span className="qv-storage-title">{t("localStorage")}</span>
        {/* Choosing a scope here only sets it; the analysis runs on a click of the body. */}
        <ScopeDropdown value={s.storageScope} volumes={s.volumes} onChange={(scope) => setSide({ storageScope: scope })} />
      </div>
      <div className="qv-storage-body" onClick={() => void runStorageAnalysis()}>
        <div className="qv-bar">
          <div className="qv-bar-fill" style={{ width: `${fig.pct}%` }} />
        </div>
        <span className="qv-storage-text">{text}</span>
      </div>
    </div>
  );
}

function IndexWidget({ collapsed }: { collapsed: boolean }) {
  const s = useFields("indexStatus", "indexBuilding", "indexProgressText", "indexProgressPct");
  const { t } = useI18n();
  const st = s.indexStatus;
  const loaded = !!st?.is_index_loaded;
  const state = s.indexBuilding ? " building" : loaded ? " ready" : "";
  const open = () => {
    setState({ aiHubOpen: true });
    appOps.refreshIndexStatus();
  };
  if (collapsed)
    return (
      <button
        className={`qv-index-collapsed${state}`}
        title={s.indexBuilding ? s.indexProgressText : loaded ? t("filesIndexed", { count: st?.indexed_file_count ?? 0 }) : t("aiSearchIndexIdle")}
        onClick={open}
      >
        <Outline d="M10 4a6 6 0 1 0 0 12a6 6 0 1 0 0-12 M14.5 14.5L20 20" size={16} />
      </button>
    );
  return (
    <div className="qv-index-status">
      <div className="qv-index-status-title" title={t("aiHubTitle")} onClick={open}>
        <span className={`qv-index-status-dot${state}`} />
        {t("aiSearchIndexStatus")}
      </div>
      {s.indexBuilding ? (
        <>
          <div className="qv-bar">
            <div className="qv-bar-fill" style={{ width: `${s.indexProgressPct}%` }} />
          </div>
          <div className="qv-index-status-meta">{s.indexProgressText}</div>
        </>
      ) : loaded ? (
        <div className="qv-index-status-meta">{`${st?.indexed_file_count ?? 0} ${t("files")} · ${st?.indexed_chunk_count ?? 0} ${t("chunks")}`}</div>
      ) : (
        <div className="qv-index-status-idle" onClick={open}>
          {t("aiSearchIndexIdle")}
        </div>
      )}
    </div>
  );
}

function MenuLayer({ onClose, children, x, y }: { onClose: () => void; children: React.ReactNode; x: number; y: number }) {
  useEscapeClose(true, onClose);
  return (
    <>
      <div className="qv-menu-layer" onClick={onClose} onContextMenu={(e) => { e.preventDefault(); onClose(); }} />
      <div className="qv-tag-edit-menu" style={{ left: x, top: y }} onClick={(e) => e.stopPropagation()}>
        {children}
      </div>
    </>
  );
}

function VolumeMenu() {
  const side = useFields("volumeMenu");
  const { t } = useI18n();
  const actions = useFileActions();
  const m = side.volumeMenu;
  if (!m) return null;
  const close = () => setSide({ volumeMenu: null });
  return (
    <MenuLayer onClose={close} x={m.x} y={m.y}>
      <div className="qv-tag-menu-title">{m.name}</div>
      <div className="qv-ctx-sep" />
      {m.can_eject && (
        <div
          className="qv-ctx-item"
          onClick={() => {
            close();
            void actions.eject(m.mount_point);
          }}
        >
          {"⏏️ " + t("eject")}
        </div>
      )}
    </MenuLayer>
  );
}

function TagMenu() {
  const s = useFields("tags");
  const { set } = appOps;
  const side = useFields("tagMenu", "tagRenameText");
  const { t } = useI18n();
  const actions = useFileActions();
  const input = useRef<HTMLInputElement>(null);
  const m = side.tagMenu;
  useEffect(() => {
    if (m?.renaming) input.current?.select();
  }, [m?.renaming]);
  if (!m) return null;
  const close = () => setSide({ tagMenu: null });
  const commit = () => {
    const to = side.tagRenameText.trim();
    close();
    if (to !== "" && to !== m.label) void actions.renameTag(m.label, to);
  };
  return (
    <MenuLayer onClose={close} x={m.x} y={m.y}>
      {m.renaming ? (
        <input
          ref={input}
          className="qv-tag-rename-input"
          autoFocus
          value={side.tagRenameText}
          onChange={(e) => setSide({ tagRenameText: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit();
            else if (e.key === "Escape") close();
          }}
          onBlur={close}
        />
      ) : (
        <div className="qv-tag-menu-title">{m.label}</div>
      )}
      <div className="qv-tag-colors">
        {TAG_PALETTE.map((c) => (
          <span
            key={c}
            className={`qv-tag-color-opt ${c}`}
            title={c}
            onClick={() => {
              set({ tags: s.tags.map((x) => (x.label === m.label ? { ...x, color: c } : x)) });
              close();
            }}
          />
        ))}
      </div>
      <div className="qv-ctx-sep" />
      <div className="qv-ctx-item" onClick={() => setSide({ tagMenu: { ...m, renaming: true }, tagRenameText: m.label })}>
        {"✏️ " + t("tagRename")}
      </div>
      <div
        className="qv-ctx-item danger"
        onClick={() => {
          close();
          setSide({ tagPendingDelete: m.label });
        }}
      >
        {"🗑️ " + t("tagDelete")}
      </div>
    </MenuLayer>
  );
}

function SmallDialog({ onClose, children }: { onClose: () => void; children: React.ReactNode }) {
  return (
    <DialogBox boxClass="qv-modal qv-modal-small" onOverlay={onClose} onCancel={onClose}>
      <ModalClose onClose={onClose} />
      {children}
    </DialogBox>
  );
}

function TagDialogs() {
  const s = useFields("tags");
  const { set, notify } = appOps;
  const side = useFields("clearTagsConfirmOpen", "newTagDialogOpen", "newTagName", "tagPendingDelete");
  const { t } = useI18n();
  const actions = useFileActions();
  const createTag = () => {
    const label = side.newTagName.trim();
    if (label === "") return;
    // A second row with the same label could never be told apart or tagged separately.
    if (s.tags.some((x) => x.label === label)) {
      setSide({ newTagDialogOpen: false });
      return;
    }
    set({ tags: [...s.tags, { label, color: TAG_PALETTE[s.tags.length % TAG_PALETTE.length] }] });
    setSide({ newTagDialogOpen: false, newTagName: "" });
    notify(t("tagCreated"));
  };
  return (
    <>
      {side.newTagDialogOpen && (
        <SmallDialog onClose={() => setSide({ newTagDialogOpen: false })}>
          <h3 className="qv-modal-title">{"🏷️ " + t("newTag")}</h3>
          <p>{t("newTagName")}</p>
          <input
            className="qv-input"
            autoFocus
            value={side.newTagName}
            onChange={(e) => setSide({ newTagName: e.target.value })}
            onKeyDown={(e) => e.key === "Enter" && createTag()}
          />
          <div className="qv-modal-actions">
            <button className="qv-btn" onClick={() => setSide({ newTagDialogOpen: false })}>
              {t("cancel")}
            </button>
            <button className="qv-btn primary" onClick={createTag}>
              {t("confirm")}
            </button>
          </div>
        </SmallDialog>
      )}
      {side.tagPendingDelete !== null && (
        <SmallDialog onClose={() => setSide({ tagPendingDelete: null })}>
          <h3 className="qv-modal-title">{"⚠️ " + t("tagDelete")}</h3>
          <p>{t("tagDeleteConfirm", { name: side.tagPendingDelete })}</p>
          <div className="qv-modal-actions">
            <button className="qv-btn" onClick={() => setSide({ tagPendingDelete: null })}>
              {t("cancel")}
            </button>
            <button
              className="qv-btn danger"
              onClick={() => {
                const label = side.tagPendingDelete!;
                setSide({ tagPendingDelete: null });
                void actions.deleteTag(label);
              }}
            >
              {t("tagDelete")}
            </button>
          </div>
        </SmallDialog>
      )}
      {side.clearTagsConfirmOpen && (
        <SmallDialog onClose={() => setSide({ clearTagsConfirmOpen: false })}>
          <h3 className="qv-modal-title">{"⚠️ " + t("clearAllTags")}</h3>
          <p>{t("clearAllTagsConfirm")}</p>
          <div className="qv-modal-actions">
            <button className="qv-btn" onClick={() => setSide({ clearTagsConfirmOpen: false })}>
              {t("cancel")}
            </button>
            <button
              className="qv-btn danger"
              onClick={() => {
                setSide({ clearTagsConfirmOpen: false });
                void actions.clearAllTags();
              }}
            >
              {t("clearAllTags")}
            </button>
          </div>
        </SmallDialog>
      )}
    </>
  );
}

function LanguagePicker({ collapsed }: { collapsed: boolean }) {
  const { t, locale, setLocale } = useI18n();
  const { languageMenuOpen: open } = useFields("languageMenuOpen");
  const setOpen = (languageMenuOpen: boolean) => setState({ languageMenuOpen });
  const choose = (code: Locale) => {
    setLocale(code);
    setState((prev) => ({ localeVersion: prev.localeVersion + 1, languageMenuOpen: false }));
  };
  useEscapeClose(open, () => setOpen(false));
  // The folded sidebar lists flags only, named by their tooltips.
  const options = LANGUAGE_MENU.map((l) => (
    <button
      key={l.code}
      className={`qv-lang-option${locale === l.code ? " active" : ""}`}
      title={collapsed ? l.nativeName : undefined}
      onClick={() => choose(l.code)}
    >
      {collapsed ? (
        l.flag
      ) : (
        <>
          <span className="qv-lang-flag">{l.flag}</span>
          <span className="qv-lang-name">{l.nativeName}</span>
          {locale === l.code && <span className="qv-lang-check">✓</span>}
        </>
      )}
    </button>
  ));
  if (collapsed) {
    return (
      <div className="qv-lang-picker">
        <button
          className={`qv-lang-collapsed${open ? " active" : ""}`}
          title={t("language")}
          onClick={() => setOpen(!open)}
        >
          🌐
        </button>
        {open && <div className="qv-lang-dropdown-collapsed">{options}</div>}
      </div>
    );
  }
  return (
    <div className="qv-lang-picker">
      {open && <div className="qv-lang-dropdown">{options}</div>}
      <button className="qv-lang-trigger" onClick={() => setOpen(!open)}>
        <span>🌐</span>
        <span className="qv-lang-label">{t("language")}</span>
        <span className="qv-lang-caret">{open ? "▴" : "▾"}</span>
      </button>
    </div>
  );
}

export function Sidebar() {
  const s = useFields("activePlace", "quickAccess", "sidebarCollapsed", "dropTarget", "currentDir");
  const { set, navigateTo } = appOps;
  const marked = placeShown(s.quickAccess, s.currentDir, separator());
  const side = useFields("placesOpen");
  const actions = useFileActions();
  const { t } = useI18n();
  const collapsed = s.sidebarCollapsed;
  // The sections scroll when the window is short: a fade at the bottom says there is more.
  const scrollRef = useRef<HTMLDivElement>(null);
  const [moreBelow, setMoreBelow] = useState(false);
  const measureScroll = () => {
    const el = scrollRef.current;
    if (el) setMoreBelow(el.scrollTop + el.clientHeight < el.scrollHeight - 2);
  };
  useEffect(() => {
    const el = scrollRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measureScroll);
    ro.observe(el);
    for (const child of Array.from(el.children)) ro.observe(child);
    return () => ro.disconnect();
  });
  const placeClick = (e: ReactMouseEvent, path: string) => {
    e.stopPropagation();
    set({ activePlace: path });
    void navigateTo(path || "/");
  };
  return (
    <aside className="qv-sidebar">
      <div className="qv-brand">
        <span className="qv-logo" role="img" aria-label={t("appName")}>
          <span className="qv-logo-mark">Q</span>
        </span>
        {!collapsed && (
          <span className="qv-brand-text">
            <span className="qv-brand-name">{t("appName")}</span>
            <span className="qv-brand-desc">{t("welcomeDesc")}</span>
          </span>
        )}
      </div>
      <div className={`qv-sidebar-scroll${moreBelow ? " more-below" : ""}`} ref={scrollRef} onScroll={measureScroll}>
        <div className="qv-places">
          <SectionTitle open={side.placesOpen} label={t("sectionLocations")} onFlip={() => setSide((q) => ({ placesOpen: !q.placesOpen }))} />
          {side.placesOpen && (
            <>
              {s.quickAccess.map((q) => {
                const label = placeLabel(q.label);
                return (
                  <div
                    key={q.path + q.label}
                    className={`qv-nav${marked === q.path ? " active" : ""}${s.dropTarget === q.path ? " qv-drop-target" : ""}`}
                    title={label}
                    onClick={(e) => placeClick(e, q.path)}
                    {...dropHandlers(q.path)}
                  >
                    <span className={`qv-nav-icon ${PLACE_ICONS[q.icon_type] ? q.icon_type : "home"}`}>
                      <Outline d={PLACE_ICONS[q.icon_type] ?? PLACE_ICONS.home} size={18} />
                    </span>
                    <span className="qv-nav-label">{label}</span>
                  </div>
                );
              })}
              <div className="qv-nav qv-nav-trash" title={t("recentDeleted")} onClick={() => void actions.openTrash()}>
                <span className="qv-nav-icon trash">
                  <Outline d={PLACE_ICONS.trash} size={18} />
                </span>
                <span className="qv-nav-label">{t("recentDeleted")}</span>
              </div>
            </>
          )}
        </div>
        <Volumes collapsed={collapsed} />
        {!collapsed && <Tags />}
      </div>
      {!collapsed && <StorageWidget />}
      <IndexWidget collapsed={collapsed} />
      <LanguagePicker collapsed={collapsed} />
      <button className="qv-sidebar-toggle" title={t("sidebar")} aria-label={t("sidebar")} aria-expanded={!collapsed} onClick={() => setState((prev) => ({ sidebarCollapsed: !prev.sidebarCollapsed }))}>
        {collapsed ? "›" : "‹"}
      </button>
      <VolumeMenu />
      <TagMenu />
      <TagDialogs />
    </aside>
  );
}
