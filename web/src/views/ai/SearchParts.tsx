import { useApp } from "../../app/app-context";
import { placeLabel, useI18n } from "../../app/i18n-adapter";
import { formatTime } from "../../app/format";
import { coveringRoot, indexedRoots, indexStale, indexSuggestions, modelReady } from "../../app/derived";
import { baseName } from "../../app/search-logic";
import { MODEL_DOWNLOAD_SIZE } from "../../app/ai-logic";
import { useAi } from "../../app/ai-store";
import { useSearchOps } from "../../app/search-ops";
import { aiOps } from "../../app/ai-ops";
import "../../styles/ai.css";

/** In AI mode: whether the current folder is covered by an index, and what to do when not. */
export function AiScopeBar() {
  const { state: s, openModal } = useApp();
  const { t, locale } = useI18n();
  const ai = useAi();
  const ops = aiOps;
  if (!s.aiSearchMode) return null;
  const sep = s.platformInfo?.separator || "/";
  const roots = indexedRoots(s.indexStatus);
  const cover = coveringRoot(roots, s.currentDir, sep);
  const stale = indexStale(cover, Date.now());
  const ready = modelReady(s.indexStatus);
  const warn = !(ready && roots.length > 0 && !stale);
  const dir = s.currentDir;
  const noDir = dir === null;
  let text: string;
  let action: { label: string; run: () => void; disabled: boolean } | null = null;
  if (ai.indexBuilding) text = ai.indexProgressText || t("aiSearchIndexing");
  else if (!ready) {
    // What is still to fetch: the sizes on disk are those of absent or partial files.
    text = t("aiScopeNeedModel", { size: MODEL_DOWNLOAD_SIZE });
    action = { label: t("downloadModel"), run: () => openModal("ai-search-model-download"), disabled: false };
  } else if (roots.length === 0) {
    text = t("aiScopeNoIndex");
    action = { label: t("buildIndex"), run: () => dir && void ops.buildIndexFor(dir), disabled: noDir };
  } else if (cover && stale) {
    text = t("aiScopeStale", { date: formatTime(cover.last_built_at, locale) });
    // An update acts on the root that covers the folder, never on a nested copy of it.
    action = { label: t("aiScopeUpdateIndex"), run: () => void ops.buildIndexFor(cover.root), disabled: noDir };
  } else if (cover)
    text = t("aiScopeReady", {
      count: s.indexStatus?.indexed_file_count ?? 0,
      roots: roots.map((r) => baseName(r.root)).join("、"),
    });
  else {
    text = t("aiScopeNotCovered", { n: roots.length });
    action = { label: t("aiScopeBuildCurrent"), run: () => dir && void ops.buildIndexFor(dir), disabled: noDir };
  }
  return (
    <div className={`qv-ai-scopebar${warn ? " warn" : ""}`}>
      <span className="qv-ai-scopebar-text">{text}</span>
      {action && (
        <button className="qv-ai-scopebar-act" disabled={action.disabled} onClick={action.run}>
          {action.label}
        </button>
      )}
    </div>
  );
}

/** A semantic search that found nothing: what was searched, and the ways to widen it. */
export function EmptySemantic() {
  const { state: s } = useApp();
  const { t } = useI18n();
  const ops = useSearchOps();
  
  const building = useAi().indexBuilding;
  const info = s.semanticInfo;
  const sep = s.platformInfo?.separator || "/";
  const roots = indexedRoots(s.indexStatus);
  const cover = coveringRoot(roots, s.currentDir, sep);
  const suggestions = indexSuggestions(s.quickAccess, roots, sep);
  const uncovered = !cover || suggestions.length > 0;
  const dir = s.currentDir;
  return (
    <div className="qv-ai-empty">
      <div className="qv-ai-empty-title">{t("noResults")}</div>
      <div className="qv-ai-empty-section">
        <div className="qv-ai-empty-section-title">{t("aiEmptySearchedTitle")}</div>
        <div>
          {info && info.roots.length > 0
            ? t("aiEmptySearchedIn", { roots: info.roots.map(baseName).join("、"), count: info.files, query: info.query })
            : t("aiEmptySearchedNone")}
        </div>
      </div>
      {uncovered && (
        <div className="qv-ai-empty-section">
          <div className="qv-ai-empty-section-title">{t("aiEmptyNotCoveredTitle")}</div>
          <div className="qv-ai-empty-chips">
            {!cover && dir !== null && (
              <span className="qv-ai-empty-chip current" title={dir}>
                {baseName(dir)}
              </span>
            )}
            {suggestions.map((p) => (
              <span key={p.path} className="qv-ai-empty-chip" title={p.path}>
                {placeLabel(p.label)}
                <button className="qv-ai-empty-add" disabled={building} onClick={() => void aiOps.buildIndexFor(p.path)}>
                  {t("aiEmptyAdd")}
                </button>
              </span>
            ))}
          </div>
        </div>
      )}
      <div className="qv-ai-empty-ways">
        {uncovered && (
          <button
            className="qv-btn primary qv-ai-empty-fix"
            disabled={building || dir === null}
            onClick={() => dir && void aiOps.buildIndexFor(dir)}
          >
            {t("aiEmptyFixCurrent", { name: dir ? baseName(dir) : "" })}
          </button>
        )}
        <button className="qv-btn" onClick={ops.fallbackToKeywordSearch}>
          {t("aiEmptyFallback")}
        </button>
      </div>
      <div className="qv-ai-empty-hint">{t("aiEmptyFallbackHint")}</div>
      {cover && suggestions.length === 0 && <div className="qv-ai-empty-hint">{t("aiEmptyInScopeHint")}</div>}
    </div>
  );
}
