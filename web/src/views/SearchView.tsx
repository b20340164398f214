import { useEffect, useMemo, useRef, type MouseEvent as ReactMouseEvent } from "react";
import { appOps } from "../app/app-context";
import { openPreview } from "../app/preview";
import { startDuplicateScan } from "../app/analysis";
import { setColumnWidth, sortBy } from "../app/navigation";
import { cancelRename, commitRename, startRename } from "../app/selection";
import { RenameField, ResizeHandle, sortMark } from "./FolderViews";
import { useFields } from "../app/store";
import { useI18n } from "../app/i18n-adapter";
import { EntryIcon, Outline } from "../app/icons";
import { formatSize, formatTime, kindByExtension } from "../app/format";
import { EmptySemantic } from "./ai/SearchParts";
import { beginInternalDrag, endInternalDrag } from "../app/drag";
import { toggledSort } from "../app/visible";
import { baseName, highlightSlices, matchesByPath, pageOf, SEARCH_PAGE, type ContentHit } from "../app/search-logic";
import type { FileEntry, SortKey } from "../app/types";
import { useSearchOps } from "../app/search-ops";
import { BackToFiles, ContentMatch, useEntryMenu } from "./ResultParts";
import "../styles/search.css";

/** The toolbar's duplicate-scan button; it stands after the new-folder button. */
export function DedupButton() {
  const { currentDir } = useFields("currentDir");
  const { t } = useI18n();
  return (
    <button className="qv-btn qv-dedup-btn" title={t("scanDupFiles")} disabled={currentDir === null} onClick={() => void startDuplicateScan()}>
      {t("dedup")}
    </button>
  );
}

/** The search group of the toolbar. */
export function SearchGroup() {
  const s = useFields("aiSearchMode", "contentSearchMode", "currentDir", "query", "searchScope");
  const { t } = useI18n();
  const ops = useSearchOps();
  const placeholder = s.aiSearchMode
    ? t("aiSearchPlaceholder")
    : s.contentSearchMode
      ? t("contentSearchPlaceholder")
      : t("deepSearchPlaceholder");
  return (
    <div className={`qv-search-group${s.aiSearchMode ? " ai-mode" : ""}`}>
      {!s.aiSearchMode && (
        <div className="qv-scope-seg">
          {(
            [
              ["machine", "scopeThisMac"],
              ["cwd", "scopeCurrentDir"],
            ] as const
          ).map(([scope, key]) => (
            <button
              key={scope}
              className={`qv-scope-seg-btn${s.searchScope === scope ? " on" : ""}`}
              title={t(key)}
              onClick={() => ops.setSearchScope(scope)}
            >
              {t(key)}
            </button>
          ))}
        </div>
      )}
      <div className={`qv-search${s.aiSearchMode ? " ai-mode" : ""}`}>
        <Outline d="M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14z M20 20l-4-4" size={14} className="qv-search-icon" />
        <input
          className={`qv-search-input${s.aiSearchMode ? " ai-mode" : ""}`}
          placeholder={placeholder}
          title={t("deepSearchLabel")}
          value={s.query}
          onChange={(e) => ops.setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              ops.submitQuery();
            }
          }}
        />
        {s.query !== "" && (
          <button className="qv-search-clear" title={t("clearFilter")} aria-label={t("clearFilter")} onClick={ops.clearQuery}>
            ✕
          </button>
        )}
      </div>
      <button
        className={`qv-search-mode-toggle${s.contentSearchMode ? " on" : ""}`}
        title={t("contentSearchToggle")}
        aria-label={t("contentSearchToggle")}
        aria-pressed={s.contentSearchMode}
        onClick={() => ops.setContentSearchMode(!s.contentSearchMode)}
      >
        <Outline d="M5 4h10l4 4v12H5z M8 11h8 M8 15h6" size={14} />
      </button>
      <label className={`qv-search-ai-toggle${s.aiSearchMode ? " on" : ""}`} title={t("aiSearchToggle")}>
        <input type="checkbox" aria-label={t("aiSearchToggle")} checked={s.aiSearchMode} onChange={(e) => ops.setAiSearchMode(e.target.checked)} />
        AI
      </label>
    </div>
  );
}

/** The bar that brings back a search left by opening one of its folders. */
export function SearchReturnBar() {
  const s = useFields("mainView", "searchSnapshot");
  const { t } = useI18n();
  const ops = useSearchOps();
  if (!s.searchSnapshot || s.mainView !== "files") return null;
  return (
    <div className="qv-search-return-bar">
      <button className="qv-result-back" onClick={ops.restoreSearchSnapshot}>
        <Outline d="M15 5l-7 7 7 7" size={14} />
        {t("returnToSearch")}
      </button>
      <button className="qv-search-return-close" title={t("clearFilter")} aria-label={t("clearFilter")} onClick={ops.dropSearchSnapshot}>
        ✕
      </button>
    </div>
  );
}

function ContentRow({ hit, onMenu }: { hit: ContentHit; onMenu: (e: ReactMouseEvent, entry: FileEntry) => void }) {
  const { openEntry } = appOps;
  const [before, mark, after] = highlightSlices(hit.line_content, hit.match_start, hit.match_end);
  const entry: FileEntry = { path: hit.path, name: hit.name, kind: kindByExtension(hit.path), is_dir: false, size: 0, modified: 0 };
  return (
    <div
      className="qv-list-row qv-content-row"
      title={hit.line_content}
      onClick={() => openEntry(entry)}
      onContextMenu={(e) => onMenu(e, entry)}
    >
      <div className="qv-content-row-head">
        <EntryIcon kind={entry.kind} isDir={false} path={hit.path} />
        <span className="qv-content-row-name">{hit.name}</span>
        <span className="qv-content-row-line">{`L${hit.line_number}`}</span>
      </div>
      <div className="qv-content-row-snippet">
        {before}
        <mark>{mark}</mark>
        {after}
      </div>
    </div>
  );
}

function LoadMore({ shown, total, onMore }: { shown: number; total: number; onMore: () => void }) {
  const { t } = useI18n();
  return (
    <button className="qv-load-more" onClick={onMore}>
      {`${t("loadMore")} · ${t("shown")} ${shown}/${total}`}
    </button>
  );
}

const RENAME_CLICK_MS = 300;

const COLUMNS: [SortKey, "colName" | "colSize" | "colModified"][] = [
  ["name", "colName"],
  ["size", "colSize"],
  ["modified", "colModified"],
];

/** The result view of name, content and semantic searches; `rows` is the visible list. */
export function SearchResultView({ rows }: { rows: FileEntry[] }) {
  const s = useFields(
    "contentResults", "contentSearchMode", "contentSearching", "contentShown", "nameResults", "nameSearching", "nameShown",
    "searchScope", "selection", "semanticResultRoots", "semanticResults", "sortAscending", "sortKey", "columnWidths",
    "renamingPath", "renameText", "searchStopped",
  );
  // A click on a name waits for a possible second click: a double click there renames.
  const nameClick = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (nameClick.current && clearTimeout(nameClick.current)), []);
  const { set, openEntry } = appOps;
  const { t, locale } = useI18n();
  const ops = useSearchOps();
  const semantic = s.semanticResults !== null;
  const searching = s.nameSearching || s.contentSearching;
  const page = pageOf(rows, s.nameShown);
  const content = pageOf(s.contentResults, s.contentShown);

  const onMenu = useEntryMenu();
  const matches = useMemo(() => matchesByPath(s.contentResults), [s.contentResults]);
  const cols = `minmax(0, 1fr) ${s.columnWidths.size}px ${s.columnWidths.date}px`;
  const resize = { columnWidths: s.columnWidths, onColumnWidth: setColumnWidth };
  const onRowClick = (e: ReactMouseEvent, entry: FileEntry) => {
    if (e.shiftKey || e.ctrlKey || e.metaKey) {
      set((prev) => {
        const next = new Set(prev.selection);
        if (next.has(entry.path)) next.delete(entry.path);
        else next.add(entry.path);
        return { selection: next };
      });
    } else if (entry.is_dir) {
      if (e.detail <= 1) ops.openResultFolder(entry);
    }
    else openPreview(entry);
  };

  let title = semantic ? `🤖 ${t("aiSearchResults")}` : `📝 ${t("deepSearchResult")}`;
  if (s.searchScope === "machine") title += ` · ${t("scopeThisMac")}`;

  return (
    <div className="qv-result-panel">
      <div className="qv-result-header">
        <BackToFiles onClick={ops.leaveResults} />
        <span className="qv-result-title">{title}</span>
        <span className="qv-result-count">{`${rows.length} ${t("items")}`}</span>
      </div>
      <div className="qv-result-scroll">
        <div className="qv-list-header" style={{ gridTemplateColumns: cols }}>
          {COLUMNS.map(([key, label]) => (
            <span key={key} className={`qv-col qv-col-${key}${s.sortKey === key ? " active" : ""}`} onClick={() => sortBy(key)}>
              {t(label)}
              {sortMark(s.sortKey === key, s.sortAscending)}
              {key !== "name" && <ResizeHandle p={resize} col={key === "size" ? "size" : "date"} />}
            </span>
          ))}
        </div>
        {searching && (
          <div className="qv-search-busy">
            {s.nameSearching && <span className="qv-search-busy-ring" />}
            <span>{t(s.contentSearching ? "searchingContent" : "searching")}</span>
            <button className="qv-search-stop" onClick={ops.cancelFileSearch}>
              {`⏹ ${t("stopSearch")}`}
            </button>
          </div>
        )}
        {!searching && !semantic && rows.length === 0 && s.contentResults.length === 0 && (
          <div className="qv-search-empty">{t(s.searchStopped ? "searchStopped" : "noResults")}</div>
        )}
        {!searching && !semantic && s.searchStopped && (rows.length > 0 || s.contentResults.length > 0) && (
          <div className="qv-search-section-title qv-search-stopped">{t("searchStopped")}</div>
        )}
        {!searching && semantic && s.semanticResults!.length === 0 && <EmptySemantic />}
        {!semantic && !s.contentSearchMode && s.nameResults !== null && s.nameResults.length > 0 && (
          <div className="qv-search-section-title">{`${t("searchNameSection")} · ${rows.length}`}</div>
        )}
        {page.rows.map((entry) => (
          <div
            key={entry.path}
            style={{ gridTemplateColumns: cols }}
            className={`qv-list-row${s.selection.has(entry.path) ? " selected" : ""}`}
            draggable
            onDragStart={(e) => beginInternalDrag(e.dataTransfer, s.selection.has(entry.path) ? [...s.selection] : [entry.path])}
            onDragEnd={endInternalDrag}
            onClick={(e) => onRowClick(e, entry)}
            onDoubleClick={() => !entry.is_dir && openEntry(entry)}
            onContextMenu={(e) => onMenu(e, entry)}
          >
            <span className="qv-col qv-col-name">
              <EntryIcon kind={entry.kind} isDir={entry.is_dir} path={entry.path} />
              {s.renamingPath === entry.path ? (
                <RenameField
                  renameText={s.renameText}
                  onRenameText={(text) => set({ renameText: text })}
                  onRenameCommit={() => void commitRename()}
                  onRenameCancel={cancelRename}
                />
              ) : (
                <span
                  className="qv-name"
                  title={entry.path}
                  onClick={(e) => {
                    if (entry.is_dir || e.shiftKey || e.ctrlKey || e.metaKey) return;
                    e.stopPropagation();
                    if (nameClick.current) clearTimeout(nameClick.current);
                    nameClick.current = setTimeout(() => openPreview(entry), RENAME_CLICK_MS);
                  }}
                  onDoubleClick={(e) => {
                    e.stopPropagation();
                    if (nameClick.current) clearTimeout(nameClick.current);
                    nameClick.current = null;
                    startRename(entry);
                  }}
                >
                  {entry.name}
                </span>
              )}
              <ContentMatch hits={matches.get(entry.path) ?? []} />
              {semantic && s.semanticResultRoots[entry.path] ? (
                <span className="qv-root-badge" title={s.semanticResultRoots[entry.path]}>
                  {baseName(s.semanticResultRoots[entry.path])}
                </span>
              ) : null}
            </span>
            <span className="qv-col qv-col-size">{entry.is_dir ? "—" : formatSize(entry.size)}</span>
            <span className="qv-col qv-col-modified">{formatTime(entry.modified, locale)}</span>
          </div>
        ))}
        {!semantic && page.more && (
          <LoadMore shown={page.shown} total={page.total} onMore={() => set((prev) => ({ nameShown: prev.nameShown + SEARCH_PAGE }))} />
        )}
        {!semantic && s.contentSearchMode && s.contentResults.length > 0 && (
          <>
            <div className="qv-search-section-title">{`${t("searchContentSection")} · ${s.contentResults.length}`}</div>
            {content.rows.map((hit, i) => (
              <ContentRow key={`${hit.path}:${hit.line_number}:${i}`} hit={hit} onMenu={onMenu} />
            ))}
            {content.more && (
              <LoadMore
                shown={content.shown}
                total={content.total}
                onMore={() => set((prev) => ({ contentShown: prev.contentShown + SEARCH_PAGE }))}
              />
            )}
          </>
        )}
      </div>
    </div>
  );
}
