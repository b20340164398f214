import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { createPortal } from "react-dom";
import { useApp } from "../../app/app-context";
import { useI18n } from "../../app/i18n-adapter";
import { aiReady, indexedRoots, modelReady } from "../../app/derived";
import { rootLabel } from "../../app/ai-logic";
import { setAi, useAi, useAiSelect } from "../../app/ai-store";
import { Outline } from "../../app/icons";
import { aiOps } from "../../app/ai-ops";
import { useSearchOps } from "../../app/search-ops";
import "../../styles/ai.css";

const SPARKLES = "M9 3l1.6 4.4L15 9l-4.4 1.6L9 15l-1.6-4.4L3 9l4.4-1.6z M17 13l.9 2.1 2.1.9-2.1.9-.9 2.1-.9-2.1-2.1-.9 2.1-.9z";

/** The toolbar's AI button and, while open, the hub under it. */
export function AiHubButton() {
  const { state: s } = useApp();
  const { t } = useI18n();
  const ai = useAi();
  const ops = aiOps;
  const wrap = useRef<HTMLDivElement>(null);
  const open = ai.aiHubOpen;
  const place = useHubPlace(wrap, open);

  // A press outside the button and the hub, or Escape, closes it.
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!(e.target instanceof Node)) return;
      if (wrap.current?.contains(e.target) || document.querySelector(".qv-ai-hub")?.contains(e.target)) return;
      setAi({ aiHubOpen: false });
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setAi({ aiHubOpen: false });
    };
    window.addEventListener("mousedown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const dot = ai.indexBuilding ? " busy" : aiReady(s.indexStatus) ? " ready" : "";
  return (
    <div className="qv-ai-expand-wrap" ref={wrap}>
      <button
        className={`qv-ai-expand${open ? " open" : ""}`}
        aria-expanded={open}
        title={t("aiHubTitle")}
        onClick={ops.toggleHub}
      >
        <Outline d={SPARKLES} size={16} />
        <span className="qv-ai-expand-label">{t("aiHubTitle")}</span>
        <span className={`qv-ai-expand-dot${dot}`} />
      </button>
      {open && place && createPortal(<AiHub style={place} />, document.body)}
    </div>
  );
}

/** How a plan is applied: tags only, or moves into category folders. */
export function ModeSegment(p: { className: string; title?: string; tag: string; move: string }) {
  const mode = useAiSelect((s) => s.organiseMode);
  return (
    <div className={p.className} title={p.title}>
      <button className={`qv-ai-hub-seg${mode === "tag" ? " active" : ""}`} onClick={() => setAi({ organiseMode: "tag" })}>
        {`🏷️ ${p.tag}`}
      </button>
      <button className={`qv-ai-hub-seg${mode === "move" ? " active" : ""}`} onClick={() => setAi({ organiseMode: "move" })}>
        {`📦 ${p.move}`}
      </button>
    </div>
  );
}

function Card({ icon, name, desc, children }: { icon: string; name: string; desc: string; children: React.ReactNode }) {
  return (
    <div className="qv-ai-hub-card">
      <div className="qv-ai-hub-card-head">
        <span className="qv-ai-hub-card-icon">{icon}</span>
        <div>
          <div className="qv-ai-hub-card-name">{name}</div>
          <div className="qv-ai-hub-card-desc">{desc}</div>
        </div>
      </div>
      {children}
    </div>
  );
}

const HUB_WIDTH = 304;
const HUB_GAP = 8;

/**
 * Where the open hub stands: under its button, drawn over every panel (the sidebar included) at
 * the top of the page. Its right edge meets the button's where it has room; when the toolbar has
 * wrapped the button to the left, it opens rightwards from the button instead.
 */
function useHubPlace(wrap: React.RefObject<HTMLDivElement | null>, open: boolean): CSSProperties | null {
  const [place, setPlace] = useState<CSSProperties | null>(null);
  useLayoutEffect(() => {
    if (!open) {
      setPlace(null);
      return;
    }
    const measure = () => {
      const button = wrap.current?.getBoundingClientRect();
      if (!button) return;
      const main = wrap.current?.closest(".qv-main")?.getBoundingClientRect();
      const floor = (main?.left ?? 0) + HUB_GAP;
      const room = window.innerWidth - HUB_WIDTH - HUB_GAP;
      const left = button.right - HUB_WIDTH >= floor ? button.right - HUB_WIDTH : Math.max(HUB_GAP, Math.min(button.left, room));
      const top = button.bottom + HUB_GAP;
      setPlace({ left, top, maxHeight: Math.max(160, Math.min(560, window.innerHeight - top - HUB_GAP)) });
    };
    measure();
    // The toolbar reflows under an open hub too (the hub's own AI switch adds the scope switch).
    const bar = wrap.current?.closest(".qv-toolbar");
    const ro = bar && typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    if (bar) ro?.observe(bar);
    window.addEventListener("resize", measure);
    return () => {
      ro?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [open, wrap]);
  return place;
}

function AiHub({ style }: { style: CSSProperties }) {
  const { state: s } = useApp();
  const { t } = useI18n();
  const ai = useAi();
  const ops = aiOps;
  const search = useSearchOps();
  const st = s.indexStatus;
  const ready = modelReady(st);
  const loaded = !!st?.is_index_loaded;
  const building = ai.indexBuilding;
  const roots = indexedRoots(st);
  const statusText = building
    ? ai.indexProgressText || t("aiSearchIndexing")
    : loaded
      ? `${t("filesIndexed", { count: st?.indexed_file_count ?? 0 })} · ${st?.indexed_chunk_count ?? 0} ${t("chunks")}`
      : t("aiSearchIndexIdle");
  const build = () => ops.buildFromHub(ready);

  return (
    <div className="qv-ai-hub" role="dialog" aria-label={t("aiHubTitle")} style={style}>
      <div className="qv-ai-hub-title">{t("aiHubTitle")}</div>
      <Card icon="🔍" name={t("aiHubSearchTitle")} desc={t("aiHubSearchDesc")}>
        <button
          className={`qv-ai-hub-switch${s.aiSearchMode ? " on" : ""}`}
          role="switch"
          aria-checked={s.aiSearchMode}
          aria-label={t("aiSearchToggle")}
          title={t("aiSearchToggle")}
          onClick={() => search.setAiSearchMode(!s.aiSearchMode)}
        >
          <span className="qv-ai-hub-switch-thumb" />
        </button>
        <button className="qv-ai-hub-status" disabled={building} onClick={build}>
          <span className={`qv-ai-hub-dot${building ? " busy" : loaded ? " ready" : ""}`} />
          <span className="qv-ai-hub-status-text">{statusText}</span>
        </button>
      </Card>
      <Card icon="🗂️" name={t("aiAutoClassify")} desc={t("aiHubClassifyDesc")}>
        <ModeSegment className="qv-ai-hub-segs" title={t("switchMode")} tag={t("tagMode")} move={t("moveMode")} />
        <button
          className="qv-ai-hub-run qv-ai-hub-classify"
          disabled={ai.classifying}
          onClick={() => {
            setAi({ aiHubOpen: false });
            ops.openStrategyDialog();
          }}
        >
          {ai.classifying ? t("analyzing") : t("aiHubClassifyStart")}
        </button>
      </Card>
      <Card icon="🧠" name={t("aiSearchIndexStatus")} desc={t("aiHubIndexDesc")}>
        <div className="qv-ai-hub-metrics">
          <div className="qv-ai-hub-metric">
            <span className={`qv-ai-hub-dot${ready ? " ready" : ""}`} />
            {ready ? t("aiHubModelReady") : t("aiHubModelMissing")}
          </div>
          <div className="qv-ai-hub-metric">
            <span className={`qv-ai-hub-dot${loaded ? " ready" : ""}`} />
            {loaded ? t("aiHubIndexReady") : t("aiHubIndexMissing")}
          </div>
        </div>
        <div className="qv-ai-hub-actions">
          <button className="qv-ai-hub-run qv-ai-hub-build" disabled={building} onClick={build}>
            {building ? t("aiSearchIndexing") : loaded ? t("rebuildIndex") : t("buildIndex")}
          </button>
          <button className="qv-ai-hub-ghost" disabled={building} onClick={() => void ops.addIndexRoot()}>
            {`➕ ${t("addIndexRoot")}`}
          </button>
        </div>
        {roots.length > 0 && (
          <div className="qv-ai-hub-roots">
            <div className="qv-ai-hub-roots-title">{t("indexedRoots")}</div>
            {roots.map((r) => (
              <div key={r.root} className="qv-ai-hub-root" title={r.root}>
                <span className="qv-ai-hub-root-name">{rootLabel(r.root)}</span>
                <span className="qv-ai-hub-root-meta">{`${r.file_count} ${t("files")} · ${r.chunk_count} ${t("chunks")}`}</span>
                <button className="qv-ai-hub-root-remove" title={t("removeIndexRoot")} aria-label={t("removeIndexRoot")} onClick={() => void ops.removeIndexRootOf(r.root)}>
                  ✕
                </button>
              </div>
            ))}
          </div>
        )}
      </Card>
    </div>
  );
}
