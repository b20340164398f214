import { type MouseEvent as ReactMouseEvent } from "react";
import { appOps } from "../app/app-context";
import { openPreview } from "../app/preview";
import { useFields } from "../app/store";
import { kindLabel, useI18n } from "../app/i18n-adapter";
import { Outline } from "../app/icons";
import { formatSize, formatTime } from "../app/format";
import {
  allSelected,
  KIND_PAGE,
  kindPercent,
  type KindEntry,
  LARGEST_SHOWN,
  selectionEstimate,
} from "../app/search-logic";
import type { FileEntry } from "../app/types";
import { useSearchOps } from "../app/search-ops";
import { BackToFiles, useEntryMenu } from "./ResultParts";
import { ScopeDropdown } from "./ScopeDropdown";
import "../styles/search.css";

function FileRow({ entry, onMenu, own = false }: { entry: FileEntry; onMenu: (e: ReactMouseEvent, entry: FileEntry) => void; own?: boolean }) {
  const s = useFields("storageSelection");
  const { t, locale } = useI18n();
  const ops = useSearchOps();
  const selected = s.storageSelection.has(entry.path);
  // The program's own files (its model, stores and journals, the trash) are shown and counted,
  // but nothing here deletes them: that would break the program or lose restore paths.
  return (
    <div
      className={`qv-dup-file${selected ? " selected" : ""}${own ? " own" : ""}`}
      onClick={own ? undefined : () => ops.toggleStorageSelection(entry.path)}
      onContextMenu={own ? (e) => e.preventDefault() : (e) => onMenu(e, entry)}
    >
      <input
        type="checkbox"
        className="qv-storage-check"
        checked={selected}
        disabled={own}
        style={own ? { visibility: "hidden" } : undefined}
        onClick={(e) => e.stopPropagation()}
        onChange={() => ops.toggleStorageSelection(entry.path)}
      />
      <Outline d="M6 3h8l4 4v14H6z M14 3v4h4" size={18} className="qv-storage-doc" />
      <div className="qv-dup-file-text">
        <div className="qv-dup-file-name">{entry.name}</div>
        <div className="qv-dup-file-path">
          {entry.path} · {formatTime(entry.modified, locale)}
        </div>
      </div>
      <span className="qv-storage-file-size">{formatSize(entry.size)}</span>
      <button
        className="qv-btn"
        onClick={(e) => {
          e.stopPropagation();
          openPreview(entry);
        }}
      >
        {t("preview")}
      </button>
      {!own && (
        <button
          className="qv-btn danger"
          onClick={(e) => {
            e.stopPropagation();
            ops.askDeleteOne(entry, "storage");
          }}
        >
          {t("deleteLabel")}
        </button>
      )}
    </div>
  );
}

function SelectAll({ paths }: { paths: string[] }) {
  const s = useFields("storageSelection");
  const { t } = useI18n();
  const ops = useSearchOps();
  return (
    <button className="qv-select-all" onClick={() => ops.toggleStorageSelectAll(paths)}>
      {allSelected(s.storageSelection, paths) ? t("deselectAll") : t("selectAll")}
    </button>
  );
}

export function StorageView() {
  const s = useFields("kindFiles", "kindFilesShowAll", "kindListing", "storageAnalysis", "storageKind", "storageScope", "storageSelection", "volumes");
  const { set } = appOps;
  const { t } = useI18n();
  const ops = useSearchOps();
  const onMenu = useEntryMenu();
  const a = s.storageAnalysis;
  if (!a) return null;
  const cats = [...a.categories].sort((x, y) => y.size - x.size);
  const openCat = s.storageKind !== null ? cats.find((c) => c.kind === s.storageKind) : undefined;
  const label = s.storageKind !== null ? kindLabel(s.storageKind, openCat?.label) : "";
  const kindFiles = s.kindFiles ?? [];
  const kindShown = s.kindFilesShowAll ? kindFiles : kindFiles.slice(0, KIND_PAGE);
  // Only the rows on screen: a select-all must never take in files the user was not shown.
  const largestShown = a.largest_files.slice(0, LARGEST_SHOWN);
  const ownPaths = new Set(a.own_files ?? []);
  const own = (e: KindEntry) => e.own === true || ownPaths.has(e.path);
  const estimate = selectionEstimate(s.storageSelection, a.largest_files, s.kindFiles);

  return (
    <div className="qv-result-panel qv-storage-panel">
      <div className="qv-result-header">
        <BackToFiles onClick={ops.closeStorage} />
        <span className="qv-result-title">{t("storageAnalysis")}</span>
        <ScopeDropdown value={s.storageScope} volumes={s.volumes} onChange={ops.setStorageScope} />
      </div>
      <div className="qv-result-scroll">
        {s.storageKind !== null && (
          <div className="qv-search-badge qv-tag-badge">
            <span>
              {`${t("kindFilter")}: ${label} (${s.kindListing ? t("analyzing") : `${kindFiles.length} ${t("files")}`})`}
            </span>
            <button title={t("clearFilter")} onClick={ops.closeKindList}>
              ✕
            </button>
          </div>
        )}
        <div className="qv-dup-summary">
          <div className="qv-dup-stat">
            <b>{formatSize(a.total_analyzed)}</b>
            <span>{t("totalAnalyzed")}</span>
          </div>
          <div className="qv-dup-stat">
            <b>{a.categories.length}</b>
            <span>{t("categoryCount")}</span>
          </div>
          <div className="qv-dup-stat">
            <b>{a.largest_files.length}</b>
            <span>{t("largeFiles")}</span>
          </div>
        </div>
        {s.storageSelection.size > 0 && (
          <div className="qv-storage-bulkbar">
            <span>
              {`✓ ${t("selectedN", { count: s.storageSelection.size })} · ${t("estimatedFree")}: `}
              <b>{formatSize(estimate)}</b>
            </span>
            <button className="qv-btn danger" onClick={ops.deleteStorageSelection}>
              {t("deleteLabel")}
            </button>
            <button className="qv-btn" onClick={() => set({ storageSelection: new Set() })}>
              {t("deselectAll")}
            </button>
          </div>
        )}
        <div className="qv-storage-cats">
          {cats.map((c) => {
            const p = kindPercent(c.size, a.total_analyzed);
            return (
              <div
                key={c.kind}
                className={`qv-storage-cat${c.kind === s.storageKind ? " active" : ""}`}
                title={t("kindFilter")}
                onClick={() => void ops.listKindFiles(c.kind)}
              >
                <span className="qv-storage-cat-label">{kindLabel(c.kind, c.label)}</span>
                <span className="qv-storage-cat-bar">
                  <span className="qv-storage-cat-fill" style={{ width: `${p}%` }} />
                </span>
                <span className="qv-storage-cat-pct">{`${p.toFixed(1)}%`}</span>
                <span className="qv-storage-cat-size">{`${formatSize(c.size)} (${c.count})`}</span>
                <span className="qv-storage-cat-chev">›</span>
              </div>
            );
          })}
        </div>
        {s.storageKind !== null && (
          <div className="qv-storage-section">
            <div className="qv-search-section-title">
              <span>{label}</span>
              {kindFiles.length > 0 && <SelectAll paths={kindFiles.filter((e) => !own(e)).map((e) => e.path)} />}
            </div>
            {s.kindListing && kindFiles.length === 0 ? (
              <div className="qv-dim">{t("analyzing")}</div>
            ) : kindFiles.length === 0 ? (
              <div className="qv-dim">{t("noFilesInCategory")}</div>
            ) : (
              <>
                {kindShown.map((e) => (
                  <FileRow key={e.path} entry={e} onMenu={onMenu} own={own(e)} />
                ))}
                {kindShown.length < kindFiles.length && (
                  <button className="qv-show-more" onClick={() => set({ kindFilesShowAll: true })}>
                    {`${t("showMoreFiles")}（${kindFiles.length - kindShown.length} ${t("items")}）`}
                  </button>
                )}
              </>
            )}
          </div>
        )}
        <div className="qv-storage-section">
          <div className="qv-search-section-title">
            <span>{t("top10Large")}</span>
            {largestShown.length > 0 && <SelectAll paths={largestShown.filter((e) => !own(e)).map((e) => e.path)} />}
          </div>
          {largestShown.map((e) => (
            <FileRow key={e.path} entry={e} onMenu={onMenu} own={own(e)} />
          ))}
        </div>
      </div>
    </div>
  );
}
