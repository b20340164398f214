import { type MouseEvent as ReactMouseEvent } from "react";
import { appOps } from "../app/app-context";
import { openPreview } from "../app/preview";
import { useFields } from "../app/store";
import { useI18n } from "../app/i18n-adapter";
import { SmallFileIcon } from "../app/icons";
import { formatSize, formatTime, kindByExtension } from "../app/format";
import { duplicateSummary, keptOf, type DuplicateFileInfo } from "../app/search-logic";
import type { FileEntry } from "../app/types";
import { useSearchOps } from "../app/search-ops";
import { BackToFiles, useEntryMenu } from "./ResultParts";
import "../styles/search.css";

const GROUP_PAGE = 10;

function asEntry(f: DuplicateFileInfo): FileEntry {
  return { name: f.name, path: f.path, is_dir: false, kind: kindByExtension(f.path), size: 0, modified: f.modified };
}

export function DuplicatesView() {
  const s = useFields("duplicateError", "duplicateGroups", "duplicateProgress", "duplicateScanning", "groupShown", "keptIndex");
  const { set } = appOps;
  const { t, locale } = useI18n();
  const ops = useSearchOps();
  const sum = duplicateSummary(s.duplicateGroups);
  const hasGroups = s.duplicateGroups.length > 0;
  const onMenu = useEntryMenu();
  const progress = s.duplicateProgress;

  return (
    <div className="qv-result-panel qv-dup-panel">
      <div className="qv-result-header">
        <BackToFiles onClick={ops.closeDuplicates} />
        <span className="qv-result-title">{t("dupScanResult")}</span>
        {hasGroups && s.duplicateError === "" && (
          <button className="qv-btn danger qv-result-action" onClick={ops.deleteAllDuplicates}>
            {t("cleanAllDup")}
          </button>
        )}
      </div>
      <div className="qv-result-scroll">
        {s.duplicateError !== "" ? (
          <div className="qv-ai-error-state">
            <div className="qv-ai-error-title">{`⚠️ ${t("scanFailed")}`}</div>
            <div className="qv-ai-error-text">{s.duplicateError}</div>
            <div className="qv-ai-error-actions">
              <button className="qv-btn" onClick={ops.closeDuplicates}>
                {t("backToFileList")}
              </button>
              <button className="qv-btn primary" onClick={() => void ops.startDuplicateScan()}>
                {t("retry")}
              </button>
            </div>
          </div>
        ) : (
          <>
            {s.duplicateScanning && (
              <div className="qv-search-busy">
                <span className="qv-search-busy-ring" />
                <span>{t("scanningDup")}</span>
                {progress && (
                  <span className="qv-dim">
                    {t("dupScanProgress", {
                      scanned: progress.scanned,
                      candidates: progress.candidates_total ?? t("analyzing"),
                    })}
                  </span>
                )}
                <button className="qv-search-stop" onClick={ops.stopDuplicateScan}>
                  {`⏹ ${t("stopSearch")}`}
                </button>
              </div>
            )}
            {hasGroups && (
              <>
                <div className="qv-dup-summary">
                  <div className="qv-dup-stat">
                    <b>{sum.groups}</b>
                    <span>{t("groupsDup")}</span>
                  </div>
                  <div className="qv-dup-stat">
                    <b>{sum.files}</b>
                    <span>{t("dupFiles")}</span>
                  </div>
                  <div className="qv-dup-stat">
                    <b>{formatSize(sum.waste)}</b>
                    <span>{t("freeableSpace")}</span>
                  </div>
                </div>
                <div className="qv-dup-strategy-hint">
                  {`💡 ${t("dupKeepHint")}`}
                  <br />
                  {`🛡️ ${t("dupScopeHint")}`}
                </div>
              </>
            )}
            {!hasGroups && !s.duplicateScanning && <div className="qv-dup-empty">{`✅ ${t("noDupFound")}`}</div>}
            {s.duplicateGroups.map((g, gi) => {
              const kept = keptOf(s.keptIndex, g.hash);
              const shown = s.groupShown[g.hash] ?? GROUP_PAGE;
              const hidden = g.files.length - shown;
              return (
                <div key={g.hash} className="qv-dup-group">
                  <div className="qv-dup-group-head">
                    <span className="qv-dup-group-no">{`#${gi + 1}`}</span>
                    <span className="qv-dup-group-name">{g.files[0]?.name ?? "—"}</span>
                    <span className="qv-dup-group-count">{`×${g.files.length} ${t("copies")}`}</span>
                    <span className="qv-dup-group-waste">{`${t("wasted")} ${formatSize(g.size * (g.files.length - 1))}`}</span>
                  </div>
                  {g.files.slice(0, shown).map((f, fi) => (
                    <div
                      key={f.path}
                      className={`qv-dup-file${fi === kept ? " kept" : ""}`}
                      onDoubleClick={() => openPreview(asEntry(f))}
                      onContextMenu={(e) => onMenu(e, asEntry(f))}
                    >
                      <SmallFileIcon path={f.path} />
                      <div className="qv-dup-file-text">
                        <div className="qv-dup-file-name">{f.name}</div>
                        <div className="qv-dup-file-path">{f.path}</div>
                      </div>
                      <span className="qv-dup-file-time">{formatTime(f.modified, locale)}</span>
                      {fi === kept ? (
                        <button className="qv-dup-keep" onClick={() => ops.setKept(g.hash, -1)}>
                          {`✓ ${t("keep")}`}
                        </button>
                      ) : (
                        <>
                          <button className="qv-dup-toggle-keep" onClick={() => ops.setKept(g.hash, fi)}>
                            {t("keepThis")}
                          </button>
                          <button className="qv-dup-del" onClick={() => ops.askDeleteOne(asEntry(f), "duplicate")}>
                            {t("deleteLabel")}
                          </button>
                        </>
                      )}
                    </div>
                  ))}
                  {hidden > 0 && (
                    <button className="qv-show-more" onClick={() => ops.showAllOfGroup(g.hash, g.files.length)}>
                      {`${t("showMoreFiles")}（${hidden} ${t("items")}）`}
                    </button>
                  )}
                </div>
              );
            })}
          </>
        )}
      </div>
    </div>
  );
}
