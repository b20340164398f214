import type { MouseEvent as ReactMouseEvent } from "react";
import { openContextMenu } from "../app/dialogs";
import { contextMenuComponent } from "../app/modals";
import { useI18n } from "../app/i18n-adapter";
import { Outline } from "../app/icons";
import type { FileEntry } from "../app/types";
import { matchExcerpt, type ContentHit } from "../app/search-logic";

/** Right click on a result row: the shared context menu for that entry, when one exists. */
export function useEntryMenu(): (e: ReactMouseEvent, entry: FileEntry) => void {
  return (e, entry) => {
    e.preventDefault();
    e.stopPropagation();
    if (contextMenuComponent()) openContextMenu(e.clientX, e.clientY, entry);
  };
}

/** The header button that leaves a result view for the folder view. */
export function BackToFiles({ onClick }: { onClick: () => void }) {
  const { t } = useI18n();
  return (
    <button className="qv-result-back" title={t("backToFileList")} onClick={onClick}>
      <Outline d="M15 5l-7 7 7 7" size={14} />
      {t("backToFileList")}
    </button>
  );
}

/** The first content match of a list row, "+N" for the others; the tooltip lists them all. */
export function ContentMatch({ hits }: { hits: readonly ContentHit[] }) {
  if (hits.length === 0) return null;
  const [before, mark, after] = matchExcerpt(hits[0]);
  return (
    <span className="qv-content-match" title={hits.map((h) => `L${h.line_number}: ${h.line_content}`).join("\n")}>
      {`L${hits[0].line_number}: ${before}`}
      <mark>{mark}</mark>
      {after}
      {hits.length > 1 && <span className="qv-content-match-more">{` +${hits.length - 1}`}</span>}
    </span>
  );
}
