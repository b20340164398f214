import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type MouseEvent as ReactMouseEvent } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import type { ColumnWidths, FileEntry, SortKey, TagInfo, ViewMode } from "../app/types";
import { EntryIcon, GridEntryIcon } from "../app/icons";
import { formatSize, formatTime } from "../app/format";
import { parentOf } from "../app/paths";
import { bandBox, boxStyle, gridHits, gridLayout, isBand, rowHits, type Box, type GridLayout } from "../app/marquee";
import { buildTree, flattenTree, type TreeRow } from "../app/tree";
import { beginInternalDrag, endInternalDrag } from "../app/drag";
import { useI18n, type TranslateValues, type UiKey } from "../app/i18n-adapter";
import { setState, useFields } from "../app/store";
import { useTagsOf } from "../app/rows";
import { cancelRename, commitRename, selectEntry, startRename } from "../app/selection";
import { dragDone, targetDragLeave, targetDragOver, targetDrop } from "../app/drop";
import { navigateTo, openEntry, setColumnWidth, sortBy } from "../app/navigation";
import { openContextMenu } from "../app/dialogs";
import { contextMenuComponent } from "../app/modals";
import { matchesByPath, type ContentHit } from "../app/search-logic";
import { ContentMatch } from "./ResultParts";

export const HEADER_H = 36;
export const ROW_H = 44;
export const TREE_ROW_H = 36;
export const GRID_PAD = 20;
export const GRID_GAP = 12;
export const GRID_MIN_W = 120;
export const GRID_CELL_H = 130;

export type { ColumnWidths } from "../app/types";

export interface FolderViewProps {
  rows: FileEntry[];
  viewMode: ViewMode;
  sep: string;
  locale: string;
  t: (key: UiKey, values?: TranslateValues) => string;
  selection: Set<string>;
  marqueeSelection: Set<string>;
  tagActive: boolean;
  /** Shown in place of the rows (under the list's column header) when there are none. */
  emptyNote?: string;
  tagsOf: (path: string) => TagInfo[];
  sortKey: SortKey;
  sortAscending: boolean;
  onSort: (key: SortKey) => void;
  columnWidths: ColumnWidths;
  onColumnWidth: (col: keyof ColumnWidths, width: number) => void;
  renamingPath: string | null;
  renameText: string;
  onRenameText: (text: string) => void;
  onRenameCommit: () => void;
  onRenameCancel: () => void;
  onRenameStart: (entry: FileEntry) => void;
  dropTarget: string | null;
  onTargetDragOver: (e: DragEvent, path: string) => void;
  onTargetDragLeave: (e: DragEvent, path: string) => void;
  onTargetDrop: (e: DragEvent, path: string) => void;
  onDragDone: () => void;
  onRowClick: (e: ReactMouseEvent, entry: FileEntry) => void;
  onOpen: (entry: FileEntry) => void;
  onContextMenu: (e: ReactMouseEvent, entry: FileEntry) => void;
  onNavigate: (path: string) => void;
  onSelect: (sel: Set<string>) => void;
  onMarquee: (rect: Box | null, hits: Set<string>) => void;
  treeExpanded: Map<string, boolean>;
  onTreeToggle: (path: string, open: boolean) => void;
  desktopPath: string | null;
  /** Content-search matches held for a path (none when no content search is held). */
  matchesOf?: (path: string) => readonly ContentHit[];
  treeRect: Box | null;
  onTreeRect: (rect: Box | null) => void;
}

function useWidth(ref: React.RefObject<HTMLElement | null>): number {
  const [w, setW] = useState(0);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    setW(el.clientWidth || el.offsetWidth);
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setW(el.clientWidth || el.offsetWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return w;
}

const BAND_STOPPERS = "[data-mq], .qv-list-header, .qv-col-resize, .qv-tree-toggle, button, input, textarea, select, a";

/**
 * Rubber band over a scrolling box. The start is kept in content coordinates, so scrolling
 * while the button is held grows the band over rows that were never rendered.
 */
function useBand(
  boxRef: React.RefObject<HTMLDivElement | null>,
  props: FolderViewProps,
  hitsOf: (band: Box, width: number) => number[],
  draw: (rect: Box | null, content: Box | null) => void,
) {
  const live = useRef({ props, hitsOf, draw });
  live.current = { props, hitsOf, draw };
  return useCallback(
    (e: ReactMouseEvent) => {
      const box = boxRef.current;
      if (!box || e.button !== 0) return;
      if ((e.target as Element).closest(BAND_STOPPERS)) return;
      const p = live.current.props;
      const additive = e.shiftKey || e.ctrlKey || e.metaKey;
      const base = additive ? new Set(p.selection) : new Set<string>();
      if (!additive && p.selection.size > 0) p.onSelect(new Set());
      e.preventDefault();
      // The anchor is fixed in content coordinates on the first update, not at the press: the
      // press may clear the selection and take the batch bar away, moving the list up under
      // the pointer, and the band must start where the pointer is on the content shown.
      const press = { x: e.clientX, y: e.clientY };
      let anchor: { x: number; y: number } | null = null;
      let last = press;
      let hits = new Set<string>();
      let active = false;
      document.body.classList.add("qv-no-select");
      const update = () => {
        const r = box.getBoundingClientRect();
        anchor ??= { x: press.x - r.left + box.scrollLeft, y: press.y - r.top + box.scrollTop };
        const cx = last.x - r.left + box.scrollLeft;
        const cy = last.y - r.top + box.scrollTop;
        const band = bandBox(anchor.x, anchor.y, cx, cy);
        if (!isBand(band)) return;
        active = true;
        const { props: lp, hitsOf: h, draw: d } = live.current;
        hits = new Set(h(band, Math.max(box.scrollWidth, box.clientWidth)).map((i) => lp.rows[i]?.path).filter((x): x is string => !!x));
        const screen = {
          left: band.left - box.scrollLeft + r.left,
          top: band.top - box.scrollTop + r.top,
          right: band.right - box.scrollLeft + r.left,
          bottom: band.bottom - box.scrollTop + r.top,
        };
        d(screen, band);
        lp.onMarquee(screen, hits);
      };
      const move = (ev: MouseEvent) => {
        last = { x: ev.clientX, y: ev.clientY };
        update();
      };
      const up = () => {
        document.removeEventListener("mousemove", move);
        document.removeEventListener("mouseup", up);
        box.removeEventListener("scroll", update);
        document.body.classList.remove("qv-no-select");
        const lp = live.current.props;
        live.current.draw(null, null);
        if (active) {
          const next = new Set(base);
          hits.forEach((h) => next.add(h));
          lp.onSelect(next);
        }
        lp.onMarquee(null, new Set());
      };
      document.addEventListener("mousemove", move);
      document.addEventListener("mouseup", up);
      box.addEventListener("scroll", update);
    },
    [boxRef],
  );
}

type RenameProps = Pick<FolderViewProps, "renameText" | "onRenameText" | "onRenameCommit" | "onRenameCancel">;

/** The in-place rename field of every list (folder views and result rows). */
export function RenameField(p: RenameProps) {
  const ref = useRef<HTMLInputElement>(null);
  // Escape must win over the blur that removing the field may cause.
  const escaped = useRef(false);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.focus();
    const dot = el.value.lastIndexOf(".");
    el.setSelectionRange(0, dot > 0 ? dot : el.value.length);
  }, []);
  return (
    <input
      ref={ref}
      className="qv-inline-rename"
      value={p.renameText}
      spellCheck={false}
      onChange={(e) => p.onRenameText(e.target.value)}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Enter") p.onRenameCommit();
        else if (e.key === "Escape") {
          escaped.current = true;
          p.onRenameCancel();
        }
      }}
      onBlur={() => {
        if (!escaped.current) p.onRenameCommit();
      }}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => e.stopPropagation()}
    />
  );
}

function TagChips({ tags }: { tags: TagInfo[] }) {
  if (tags.length === 0) return null;
  return (
    <span className="qv-file-tags">
      {tags.map((t) => (
        <span key={t.label} className={`qv-file-tag ${t.color}`}>
          {t.label}
        </span>
      ))}
    </span>
  );
}

/** Handlers shared by list rows, tiles and tree rows that carry an entry. */
function itemHandlers(p: FolderViewProps, entry: FileEntry) {
  const renaming = p.renamingPath === entry.path;
  const target = entry.is_dir && !renaming;
  return {
    draggable: !renaming,
    onClick: (e: ReactMouseEvent) => {
      if (!renaming) p.onRowClick(e, entry);
    },
    onDoubleClick: () => {
      if (!renaming && !entry.is_dir) p.onOpen(entry);
    },
    onContextMenu: (e: ReactMouseEvent) => {
      e.preventDefault();
      if (!renaming) p.onContextMenu(e, entry);
    },
    onDragStart: (e: DragEvent) => {
      if (renaming) return e.preventDefault();
      const paths = p.selection.has(entry.path) ? Array.from(p.selection) : [entry.path];
      beginInternalDrag(e.dataTransfer, paths);
    },
    onDragEnd: () => {
      endInternalDrag();
      p.onDragDone();
    },
    onDragOver: target ? (e: DragEvent) => p.onTargetDragOver(e, entry.path) : undefined,
    onDragLeave: target ? (e: DragEvent) => p.onTargetDragLeave(e, entry.path) : undefined,
    onDrop: target ? (e: DragEvent) => p.onTargetDrop(e, entry.path) : undefined,
  };
}

function rowClass(base: string, p: FolderViewProps, path: string): string {
  let c = base;
  if (p.selection.has(path) || p.marqueeSelection.has(path)) c += " selected";
  if (p.dropTarget === path) c += " qv-drop-target";
  return c;
}

function DirCell({ p, entry, className }: { p: FolderViewProps; entry: FileEntry; className: string }) {
  const dir = parentOf(entry.path, p.sep);
  return (
    <span
      className={className}
      title={dir}
      onClick={(e) => {
        e.stopPropagation();
        p.onNavigate(dir);
      }}
    >
      {dir}
    </span>
  );
}

/** The mark after the sorted column's title, the same in the folder and the result lists. */
export function sortMark(sorted: boolean, ascending: boolean): string {
  return sorted ? (ascending ? " ↑" : " ↓") : "";
}

/** A column's resize handle; widths live in `columnWidths` for the folder and result lists. */
export function ResizeHandle({ p, col }: { p: Pick<FolderViewProps, "columnWidths" | "onColumnWidth">; col: keyof ColumnWidths }) {
  return (
    <span
      className="qv-col-resize"
      onClick={(e) => e.stopPropagation()}
      onMouseDown={(e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        e.stopPropagation();
        const x0 = e.clientX;
        const w0 = p.columnWidths[col] || 100;
        let moved = false;
        // The handle is the column's left edge: the divider goes where the pointer goes, so a
        // drag to the right makes this column narrower.
        const move = (ev: MouseEvent) => {
          moved ||= ev.clientX !== x0;
          p.onColumnWidth(col, Math.max(50, w0 - (ev.clientX - x0)));
        };
        const up = () => {
          document.removeEventListener("mousemove", move);
          document.removeEventListener("mouseup", up);
          if (!moved) return;
          // The release lands on the header cell, whose click would sort by that column.
          const swallow = (ev: MouseEvent) => ev.stopPropagation();
          window.addEventListener("click", swallow, true);
          setTimeout(() => window.removeEventListener("click", swallow, true), 0);
        };
        document.addEventListener("mousemove", move);
        document.addEventListener("mouseup", up);
      }}
    />
  );
}

function ListView(p: FolderViewProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({
    count: p.rows.length,
    getScrollElement: () => boxRef.current,
    estimateSize: () => ROW_H,
    scrollMargin: HEADER_H,
    overscan: 8,
  });
  const startBand = useBand(boxRef, p, (band, width) => rowHits(band, HEADER_H, ROW_H, width, p.rows.length), () => {});
  const cols = p.tagActive
    ? `minmax(120px, 1fr) ${p.columnWidths.dir}px ${p.columnWidths.size}px ${p.columnWidths.date}px`
    : `minmax(120px, 1fr) ${p.columnWidths.size}px ${p.columnWidths.date}px`;
  const mark = (key: SortKey) => sortMark(p.sortKey === key, p.sortAscending);
  return (
    <div className={`qv-list${p.tagActive ? " qv-has-dir-col" : ""}`} ref={boxRef} onMouseDown={startBand}>
      <div className="qv-list-header" style={{ gridTemplateColumns: cols }}>
        <span className="qv-sortable" onClick={() => p.onSort("name")}>
          {p.t("colName") + mark("name")}
        </span>
        {p.tagActive && (
          <span className="qv-h-dir">
            {p.t("colDir")}
            <ResizeHandle p={p} col="dir" />
          </span>
        )}
        <span className="qv-sortable qv-h-size" onClick={() => p.onSort("size")}>
          {p.t("colSize") + mark("size")}
          <ResizeHandle p={p} col="size" />
        </span>
        <span className="qv-sortable qv-h-date" onClick={() => p.onSort("modified")}>
          {p.t("colModified") + mark("modified")}
          <ResizeHandle p={p} col="date" />
        </span>
      </div>
      <EmptyNote p={p} />
      <div className="qv-list-body" style={{ height: v.getTotalSize() }}>
        {v.getVirtualItems().map((vi) => {
          const entry = p.rows[vi.index];
          const renaming = p.renamingPath === entry.path;
          return (
            <div
              key={entry.path}
              className={rowClass("qv-list-row", p, entry.path)}
              data-mq={entry.path}
              style={{ gridTemplateColumns: cols, top: vi.start - HEADER_H }}
              {...itemHandlers(p, entry)}
            >
              <span className="qv-name">
                <EntryIcon kind={entry.kind} isDir={entry.is_dir} path={entry.path} />
                {renaming ? (
                  <RenameField {...p} />
                ) : (
                  <span
                    className="qv-name-text"
                    title={entry.name}
                    onDoubleClick={(e) => {
                      e.stopPropagation();
                      p.onRenameStart(entry);
                    }}
                  >
                    {entry.name}
                  </span>
                )}
                <TagChips tags={p.tagsOf(entry.path)} />
                {p.matchesOf && <ContentMatch hits={p.matchesOf(entry.path)} />}
              </span>
              {p.tagActive && <DirCell p={p} entry={entry} className="qv-dir-col" />}
              <span className="qv-size">{entry.is_dir ? "—" : formatSize(entry.size)}</span>
              <span className="qv-date">{formatTime(entry.modified, p.locale)}</span>
            </div>
          );
        })}
      </div>
    </div>
  );
}

function useElementWidth(ref: React.RefObject<HTMLDivElement | null>) {
  return useWidth(ref);
}

// Rows are placed with `top`, never a transform: the window's WebKit takes a dragged item's image
// from where it would stand without its row's transform, which showed the first row's tile.
function GridView(p: FolderViewProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const width = useElementWidth(boxRef);
  const layout: GridLayout = useMemo(
    () => gridLayout(width || 800, GRID_PAD, GRID_GAP, GRID_MIN_W, GRID_CELL_H),
    [width],
  );
  const rowCount = Math.ceil(p.rows.length / layout.cols);
  const v = useVirtualizer({
    count: rowCount,
    getScrollElement: () => boxRef.current,
    estimateSize: () => GRID_CELL_H + GRID_GAP,
    paddingStart: GRID_PAD,
    paddingEnd: GRID_PAD,
    overscan: 3,
  });
  const startBand = useBand(boxRef, p, (band) => gridHits(band, layout, p.rows.length), () => {});
  return (
    <div className="qv-grid" ref={boxRef} onMouseDown={startBand}>
      <EmptyNote p={p} />
      <div className="qv-grid-body" style={{ height: v.getTotalSize() }}>
        {v.getVirtualItems().map((vi) => {
          const items = p.rows.slice(vi.index * layout.cols, (vi.index + 1) * layout.cols);
          return (
            <div
              key={vi.index}
              className="qv-grid-row"
              style={{
                top: vi.start,
                gridTemplateColumns: `repeat(${layout.cols}, ${layout.cellW}px)`,
              }}
            >
              {items.map((entry) => (
                <div
                  key={entry.path}
                  className={rowClass("qv-grid-item", p, entry.path)}
                  data-mq={entry.path}
                  title={entry.name}
                  {...itemHandlers(p, entry)}
                >
                  <GridEntryIcon kind={entry.kind} isDir={entry.is_dir} path={entry.path} />
                  {p.renamingPath === entry.path ? (
                    <RenameField {...p} />
                  ) : (
                    <span className="qv-grid-name">{entry.name}</span>
                  )}
                  {p.tagActive && <DirCell p={p} entry={entry} className="qv-grid-dir" />}
                </div>
              ))}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function TreeView(p: FolderViewProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const tree = useMemo(() => buildTree(p.rows, p.sep), [p.rows, p.sep]);
  const flat: TreeRow[] = useMemo(
    () => flattenTree(tree, p.treeExpanded, p.desktopPath, p.sep),
    [tree, p.treeExpanded, p.desktopPath, p.sep],
  );
  const v = useVirtualizer({
    count: flat.length,
    getScrollElement: () => boxRef.current,
    estimateSize: () => TREE_ROW_H,
    overscan: 10,
  });
  const flatRef = useRef(flat);
  flatRef.current = flat;
  // The band in the tree selects the rows it covers that carry an entry.
  const rowsView = useMemo(() => ({ ...p, rows: flat.map((r) => r.node.entry ?? ({ path: "" } as FileEntry)) }), [p, flat]);
  const startBand = useBand(
    boxRef,
    rowsView,
    (band, width) => rowHits(band, 0, TREE_ROW_H, width, flatRef.current.length),
    (_screen, content) => p.onTreeRect(content),
  );
  return (
    <div className="qv-tree" ref={boxRef} onMouseDown={startBand}>
      <EmptyNote p={p} />
      <div className="qv-tree-body" style={{ height: v.getTotalSize() }}>
        {v.getVirtualItems().map((vi) => {
          const { node, depth, open } = flat[vi.index];
          const entry = node.entry;
          const hasKids = node.children.size > 0;
          const toggle = (
            <span
              className="qv-tree-toggle"
              onClick={(e) => {
                e.stopPropagation();
                if (hasKids) p.onTreeToggle(node.path, !open);
              }}
              onDoubleClick={(e) => e.stopPropagation()}
            >
              {hasKids ? (open ? "▼" : "▶") : " "}
            </span>
          );
          const style = { top: vi.start, paddingLeft: depth * 20 + 8 };
          if (!entry) {
            return (
              <div
                key={node.path}
                className={rowClass("qv-tree-item", p, node.path)}
                style={style}
                onClick={() => hasKids && p.onNavigate(node.path)}
                onDoubleClick={() => hasKids && p.onNavigate(node.path)}
                onDragOver={(e) => p.onTargetDragOver(e, node.path)}
                onDragLeave={(e) => p.onTargetDragLeave(e, node.path)}
                onDrop={(e) => p.onTargetDrop(e, node.path)}
              >
                {toggle}
                <span className="qv-tree-name">{node.name}</span>
              </div>
            );
          }
          return (
            <div
              key={node.path}
              className={rowClass("qv-tree-item", p, entry.path)}
              data-mq={entry.path}
              style={style}
              {...itemHandlers(p, entry)}
            >
              {toggle}
              <EntryIcon kind={entry.kind} isDir={entry.is_dir} path={entry.path} />
              {p.renamingPath === entry.path ? (
                <RenameField {...p} />
              ) : (
                <span className="qv-tree-name" title={entry.name}>
                  {entry.name}
                </span>
              )}
              <TagChips tags={p.tagsOf(entry.path)} />
            </div>
          );
        })}
        {p.treeRect && (
          <div className="qv-drag-select-rect" style={boxStyle(p.treeRect)} />
        )}
      </div>
    </div>
  );
}

function EmptyNote({ p }: { p: FolderViewProps }) {
  if (p.rows.length > 0 || !p.emptyNote) return null;
  return <div className="qv-search-empty">{p.emptyNote}</div>;
}

export function FolderViews(p: FolderViewProps) {
  if (p.viewMode === "list") return <ListView {...p} />;
  if (p.viewMode === "tree") return <TreeView {...p} />;
  return <GridView {...p} />;
}

/** The folder view as the page shows it: reads the store, acts through the slices' operations. */
export function FolderPane({ rows }: { rows: FileEntry[] }) {
  const { t, locale } = useI18n();
  const s = useFields(
    "viewMode", "platformInfo", "selection", "marqueeSelection", "tagFilter", "sortKey", "sortAscending", "columnWidths",
    "renamingPath", "renameText", "dropTarget", "treeExpanded", "quickAccess", "treeDragRect", "tagFilterEntries",
  );
  const tagsOf = useTagsOf();
  const { contentResults } = useFields("contentResults");
  const matchesOf = useMemo(() => {
    if (contentResults.length === 0) return undefined;
    const m = matchesByPath(contentResults);
    return (path: string) => m.get(path) ?? [];
  }, [contentResults]);
  return (
    <FolderViews
      matchesOf={matchesOf}
      rows={rows}
      viewMode={s.viewMode}
      sep={s.platformInfo?.separator || "/"}
      locale={locale}
      t={t}
      selection={s.selection}
      marqueeSelection={s.marqueeSelection}
      tagActive={s.tagFilter !== null}
      emptyNote={s.tagFilter !== null && s.tagFilterEntries?.length === 0 ? t("noResults") : undefined}
      tagsOf={tagsOf}
      sortKey={s.sortKey}
      sortAscending={s.sortAscending}
      onSort={sortBy}
      columnWidths={s.columnWidths}
      onColumnWidth={setColumnWidth}
      renamingPath={s.renamingPath}
      renameText={s.renameText}
      onRenameText={(text) => setState({ renameText: text })}
      onRenameCommit={() => void commitRename()}
      onRenameCancel={cancelRename}
      onRenameStart={startRename}
      dropTarget={s.dropTarget}
      onTargetDragOver={targetDragOver}
      onTargetDragLeave={targetDragLeave}
      onTargetDrop={targetDrop}
      onDragDone={dragDone}
      onRowClick={selectEntry}
      onOpen={openEntry}
      onContextMenu={(e, entry) => {
        if (contextMenuComponent()) openContextMenu(e.clientX, e.clientY, entry);
      }}
      onNavigate={(path) => void navigateTo(path)}
      onSelect={(sel) => setState({ selection: sel })}
      onMarquee={(rect, hits) => setState({ marqueeRect: rect, marqueeSelection: hits })}
      treeExpanded={s.treeExpanded}
      onTreeToggle={(path, open) =>
        setState((prev) => {
          const next = new Map(prev.treeExpanded);
          next.set(path, open);
          return { treeExpanded: next };
        })
      }
      desktopPath={s.quickAccess.find((q) => q.icon_type === "desktop")?.path ?? null}
      treeRect={s.treeDragRect}
      onTreeRect={(rect) => setState({ treeDragRect: rect })}
    />
  );
}
