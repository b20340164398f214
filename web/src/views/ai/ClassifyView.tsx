import { useEffect, useRef, type CSSProperties } from "react";
import { categoryLabel, useI18n } from "../../app/i18n-adapter";
import { SmallFileIcon, Outline } from "../../app/icons";
import { parentOf } from "../../app/paths";
import { setAi, useAi } from "../../app/ai-store";
import { categoryColor, categoryIdOf, orderedCategories, type ClassifyItem } from "../../app/ai-logic";
import { BackToFiles } from "../ResultParts";
import { Mascot } from "./Mascot";
import { aiOps } from "../../app/ai-ops";
import "../../styles/ai.css";

const PAGE = 8;
const TAG_ICON = "M3 12V4h8l9 9-8 8z M7.5 7.5h.01";
const FOLDER_ICON = "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z";

function ShowMore({ groupKey, total, shown }: { groupKey: string; total: number; shown: number }) {
  const { t } = useI18n();
  if (total <= shown) return null;
  return (
    <button
      className="qv-show-more"
      onClick={() => setAi((prev) => ({ categoryShown: { ...prev.categoryShown, [groupKey]: total } }))}
    >
      {`${t("showMoreFiles")}（${total - shown} ${t("items")}）`}
    </button>
  );
}

function RenameField({ oldKey }: { oldKey: string }) {
  const ai = useAi();
  const ops = aiOps;
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const commit = () => {
    if (done.current) return;
    done.current = true;
    ops.renameCategoryTo(oldKey, ref.current?.value ?? ai.categoryRenameText);
  };
  return (
    <input
      ref={ref}
      className="qv-cat-rename-input"
      maxLength={50}
      value={ai.categoryRenameText}
      onClick={(e) => e.stopPropagation()}
      onChange={(e) => setAi({ categoryRenameText: e.target.value })}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
        else if (e.key === "Escape") {
          done.current = true;
          setAi({ renamingCategory: null });
        }
      }}
      onBlur={commit}
    />
  );
}

function CategoryGroup({ name, items, index }: { name: string; items: ClassifyItem[]; index: number }) {
  const { t } = useI18n();
  const ai = useAi();
  const ops = aiOps;
  const plan = ai.classifyPlan!;
  const id = categoryIdOf(plan, name);
  const label = categoryLabel(id, name);
  const collapsed = !!ai.categoryCollapsed[name];
  const shown = ai.categoryShown[name] ?? PAGE;
  const move = ai.organiseMode === "move";
  const style = { "--cat-accent": categoryColor(id, name) } as CSSProperties;
  return (
    <div className={`qv-classify-group d${Math.min(index, 5)}${collapsed ? " collapsed" : ""}`} style={style}>
      <div
        className="qv-classify-group-head"
        onClick={() => setAi((prev) => ({ categoryCollapsed: { ...prev.categoryCollapsed, [name]: !collapsed } }))}
      >
        <span className="qv-collapse-caret">▾</span>
        <span className="qv-classify-badge">
          <Outline d={move ? FOLDER_ICON : TAG_ICON} size={12} />
        </span>
        {ai.renamingCategory === name ? (
          <RenameField oldKey={name} />
        ) : (
          <span className="qv-cat-name" title={name}>
            {label}
          </span>
        )}
        {/* The folder and tag take the plan's own name, which a translated label may hide. */}
        {ai.renamingCategory !== name && label !== name && <span className="qv-cat-real">{name}</span>}
        <button
          className="qv-cat-btn qv-cat-rename"
          title={t("catRename")}
          aria-label={t("catRename")}
          onClick={(e) => {
            e.stopPropagation();
            ops.startRename(name, label);
          }}
        >
          ✏️
        </button>
        <button
          className="qv-cat-btn qv-cat-delete"
          title={t("catDelete")}
          aria-label={t("catDelete")}
          onClick={(e) => {
            e.stopPropagation();
            ops.removeCategory(name);
          }}
        >
          🗑️
        </button>
        <span className="qv-classify-count">{items.length}</span>
      </div>
      {!collapsed && (
        <>
          {items.slice(0, shown).map((it) => (
            <div key={it.file_path} className="qv-classify-row">
              <SmallFileIcon path={it.file_path} />
              <div className="qv-classify-file">
                <div className="qv-classify-name" title={it.file_path}>
                  {it.file_name}
                </div>
                <div className="qv-classify-dir">{parentOf(it.file_path, "/")}</div>
              </div>
              {move ? (
                <span className="qv-classify-target" title={it.target_folder}>{`→ ${it.target_folder}`}</span>
              ) : (
                <span className="qv-classify-tag" title={it.tag || name}>
                  {categoryLabel(it.category_id, it.tag || name)}
                  {categoryLabel(it.category_id, it.tag || name) !== (it.tag || name) && ` · ${it.tag || name}`}
                </span>
              )}
              <span className="qv-classify-conf">{`${Math.round(it.confidence * 100)}%`}</span>
            </div>
          ))}
          <ShowMore groupKey={name} total={items.length} shown={shown} />
        </>
      )}
    </div>
  );
}

function PlainGroup({ kind, items }: { kind: "protected" | "unclassified"; items: ClassifyItem[] }) {
  const { t } = useI18n();
  const ai = useAi();
  const key = kind === "protected" ? "__protected__" : "__unclassified__";
  const shown = ai.categoryShown[key] ?? PAGE;
  const title = kind === "protected" ? `🛡️ ${t("protectedFiles")}` : t("unclassified");
  return (
    <div className={`qv-classify-group ${kind}`}>
      <div className="qv-classify-group-head">
        <span className="qv-cat-name">{title}</span>
        <span className="qv-classify-count">{`${items.length} ${t("files")}`}</span>
      </div>
      {items.slice(0, shown).map((it) => (
        <div key={it.file_path} className="qv-classify-row">
          <SmallFileIcon path={it.file_path} />
          <div className="qv-classify-file">
            <div className="qv-classify-name" title={it.file_path}>
              {it.file_name}
            </div>
            <div className="qv-classify-dir">{kind === "protected" ? it.protection_reason : parentOf(it.file_path, "/")}</div>
          </div>
          {kind === "unclassified" && <span className="qv-classify-conf none">—</span>}
        </div>
      ))}
      <ShowMore groupKey={key} total={items.length} shown={shown} />
    </div>
  );
}

/** The classification view: the run, its plan with the user's edits, and the outcome. */
export function ClassifyView() {
  const { t } = useI18n();
  const ai = useAi();
  const ops = aiOps;
  const plan = ai.classifyPlan;
  const tagDone = ai.tagsApplied && ai.organiseMode === "tag";
  const move = ai.organiseMode === "move";
  const progress = ai.classifyProgress;

  let body: React.ReactNode = null;
  if (ai.classifying) {
    const count = progress ? ` ${progress.processed}/${progress.total}` : "";
    body = <Mascot text={`${t("aiAnalyzing")}${count}`} sub={progress?.phase === "encode" ? t("aiEncodingHint") : t("aiAnalyzingHint")} />;
  } else if (ai.moveOutcome) {
    body = (
      <div className="qv-ai-error-state qv-ai-move-outcome">
        <div className="qv-ai-error-title">{t("aiOrganizeDone", { count: ai.moveOutcome.moved })}</div>
        <div className="qv-ai-move-failed-count">{`${ai.moveOutcome.failed.length} ${t("fail")}`}</div>
        <pre className="qv-index-log">{ai.moveOutcome.failed.join("\n")}</pre>
        <div className="qv-ai-error-actions">
          <button className="qv-btn" onClick={ops.leaveClassify}>
            {t("done")}
          </button>
        </div>
      </div>
    );
  } else if (!plan && ai.classifyError !== "") {
    body = (
      <div className="qv-ai-error-state">
        <div className="qv-ai-error-title">{`⚠️ ${t("aiFailed")}`}</div>
        <div className="qv-ai-error-text">{ai.classifyError}</div>
        <div className="qv-ai-error-actions">
          <button className="qv-btn" onClick={ops.leaveClassify}>
            {t("backToFileList")}
          </button>
          <button className="qv-btn primary" onClick={() => void ops.startClassification()}>
            {t("retry")}
          </button>
        </div>
      </div>
    );
  } else if (plan) {
    const cats = Object.keys(plan.categories).length;
    body = tagDone ? (
      <div className="qv-ai-done-banner">
        <div className="qv-ai-done-title">{`✅ ${t("tagsAdded")}`}</div>
        <div className="qv-ai-done-desc">{t("tagsAddedDesc", { tag: ai.appliedTag ?? t("sectionTags") })}</div>
        <button className="qv-btn primary" onClick={ops.viewTaggedFiles}>
          {t("viewTaggedFiles")}
        </button>
      </div>
    ) : (
      <>
        <div className="qv-ai-result-compact">
          {`${plan.total_files} ${t("fileCount")} · ${cats} ${t("categoryCount")} · ${Math.round(plan.confidence_avg * 100)}% ${t("avgConfidence")}`}
        </div>
        <div className="qv-ai-action-reminder">{move ? `📦 ${t("moveModeDesc")}` : `🏷️ ${t("tagModeDesc")}`}</div>
        {plan.protected.length > 0 && <PlainGroup kind="protected" items={plan.protected} />}
        {orderedCategories(plan).map(([name, items], i) => (
          <CategoryGroup key={name} name={name} items={items} index={i} />
        ))}
        {plan.unclassified.length > 0 && <PlainGroup kind="unclassified" items={plan.unclassified} />}
      </>
    );
  }

  return (
    <div className="qv-result-panel qv-classify">
      <div className="qv-result-header">
        <BackToFiles onClick={ops.leaveClassify} />
        <span className="qv-result-title">
          <span className="qv-ai-badge">AI</span>
          {t("aiPlanPreview")}
        </span>
        {plan && !ai.classifying && !tagDone && (
          <div className="qv-result-actions">
            <div className="qv-mode" title={t("switchMode")}>
              <button className={`qv-btn qv-mode-toggle${!move ? " active" : ""}`} onClick={() => setAi({ organiseMode: "tag" })}>
                {t("tagMode")}
              </button>
              <button className={`qv-btn qv-mode-toggle${move ? " active" : ""}`} onClick={() => setAi({ organiseMode: "move" })}>
                {t("moveMode")}
              </button>
            </div>
            <button className="qv-ai-hub-run qv-ai-apply" disabled={ai.applyingPlan} onClick={ops.confirmAndApplyPlan}>
              {move ? t("confirmMoveFiles") : t("confirmAddTags")}
            </button>
          </div>
        )}
        {plan && tagDone && (
          <div className="qv-result-actions">
            <button className="qv-btn" onClick={ops.viewTaggedFiles}>
              {`📁 ${t("viewTaggedFiles")}`}
            </button>
            <button className="qv-btn" onClick={ops.leaveClassify}>
              {t("done")}
            </button>
          </div>
        )}
      </div>
      <div className="qv-result-scroll qv-classify-body">{body}</div>
    </div>
  );
}
