import { useApp } from "../../app/app-context";
import { useI18n } from "../../app/i18n-adapter";
import { formatSize } from "../../app/format";
import { modelReady } from "../../app/derived";
import { registerModal, type ModalProps } from "../../app/modals";
import { setAi, useAi, type ClassifyStrategy } from "../../app/ai-store";
import { moveTargets, unprotectedCount } from "../../app/ai-logic";
import { ModalClose } from "../ModalParts";
import { aiOps } from "../../app/ai-ops";
import { ModeSegment } from "./AiHub";
import "../../styles/ai.css";

/** Up to this many target folders are listed by path in the move confirmation. */
const MOVE_TARGETS_LISTED = 8;

const SCHEME_MAX = 2000;

function Bar({ pct }: { pct: number }) {
  return (
    <div className="qv-progress-bar">
      <div className="qv-progress-fill" style={{ width: `${pct}%` }} />
    </div>
  );
}

function ModelDialog({ close }: ModalProps) {
  const { state: s, openModal } = useApp();
  const { t } = useI18n();
  const ai = useAi();
  const ops = aiOps;
  const st = s.indexStatus;
  const ready = modelReady(st);
  // An absent or partial file has no size worth showing: "0 B" read as a tiny download.
  const size = (present: boolean | undefined, n: number | undefined) => (present ? formatSize(n ?? 0) : t("modelNotDownloaded"));
  return (
    <>
      <ModalClose onClose={close} />
      <h3 className="qv-modal-title">{t("aiSearchSetup")}</h3>
      <p className="qv-modal-text">{t("aiSearchDesc")}</p>
      <div className="qv-semantic-status">
        <div className="qv-semantic-line">{`${st?.model_downloaded ? "✅" : "⬜"} ${t("modelName")} (${size(st?.model_downloaded, st?.model_size)})`}</div>
        <div className="qv-semantic-line">{`${st?.tokenizer_downloaded ? "✅" : "⬜"} Tokenizer (${size(st?.tokenizer_downloaded, st?.tokenizer_size)})`}</div>
      </div>
      {ai.modelDownloading && (
        <div className="qv-semantic-progress">
          <Bar pct={ai.modelDownloadPct} />
          <div className="qv-progress-text">
            {ai.modelDownloadFile === "tokenizer"
              ? t("downloadingTokenizer", { pct: ai.modelDownloadPct })
              : t("downloadingModel", { pct: ai.modelDownloadPct })}
          </div>
          {ai.modelDownloadSource !== "" && (
            <div className="qv-progress-source">{`${t("downloadSource")}: ${ai.modelDownloadSource}`}</div>
          )}
        </div>
      )}
      <div className="qv-modal-actions">
        <button className="qv-btn" onClick={close}>
          {ready ? t("close") : t("cancel")}
        </button>
        {!ai.modelDownloading && ready ? (
          <button
            className="qv-btn primary qv-model-build"
            onClick={() => {
              openModal("ai-search-index-build");
              void ops.buildCurrentFolderIndex();
            }}
          >
            {t("buildIndex")}
          </button>
        ) : (
          <button className="qv-btn primary qv-model-download" disabled={ai.modelDownloading} onClick={() => void ops.downloadModel()}>
            {ai.modelDownloading ? t("downloading") : t("downloadModel")}
          </button>
        )}
      </div>
    </>
  );
}

function IndexDialog({ close }: ModalProps) {
  const { t } = useI18n();
  const ai = useAi();
  return (
    <>
      <ModalClose onClose={close} />
      <h3 className="qv-modal-title">{t("buildIndex")}</h3>
      <p className="qv-modal-text">{t("buildIndexDesc")}</p>
      {ai.indexBuilding && (
        <div className="qv-semantic-progress">
          <Bar pct={ai.indexProgressPct} />
          <div className="qv-progress-text">{ai.indexProgressText}</div>
        </div>
      )}
      <div className="qv-modal-actions">
        {ai.indexBuilding && (
          <button className="qv-btn primary" onClick={close}>
            {t("aiSearchBackground")}
          </button>
        )}
        <button className="qv-btn" onClick={close}>
          {t("close")}
        </button>
      </div>
    </>
  );
}

const STRATEGIES: { value: ClassifyStrategy; icon: string; name: "byType" | "byTopic" | "byTime" | "strategyCustom"; desc: "byTypeDesc" | "byTopicDesc" | "byTimeDesc" | "strategyCustomDesc"; badge: "star" | "ai" | null }[] = [
  { value: "by-type", icon: "📂", name: "byType", desc: "byTypeDesc", badge: "star" },
  { value: "by-topic", icon: "🧠", name: "byTopic", desc: "byTopicDesc", badge: "ai" },
  { value: "by-time", icon: "🕐", name: "byTime", desc: "byTimeDesc", badge: null },
  { value: "custom", icon: "✏️", name: "strategyCustom", desc: "strategyCustomDesc", badge: "ai" },
];

function StrategyDialog({ close }: ModalProps) {
  const { t } = useI18n();
  const ai = useAi();
  const ops = aiOps;
  const custom = ai.classifyStrategy === "custom";
  const blocked = ai.classifying || (custom && ai.schemeText.trim() === "");
  return (
    <>
      <ModalClose onClose={close} />
      <div className="qv-ai-org-head">
        <span className="qv-ai-org-icon">✨</span>
        <div>
          <h3 className="qv-modal-title">{t("aiSmartOrganize")}</h3>
          <div className="qv-ai-org-sub">{t("chooseMethod")}</div>
        </div>
      </div>
      <div className="qv-ai-org-cards">
        {STRATEGIES.map((c, i) => (
          <div
            key={c.value}
            className={`qv-ai-org-card d${i}${ai.classifyStrategy === c.value ? " active" : ""}`}
            role="radio"
            aria-checked={ai.classifyStrategy === c.value}
            onClick={() => setAi({ classifyStrategy: c.value })}
          >
            <span className="qv-ai-org-card-icon">{c.icon}</span>
            <div className="qv-ai-org-card-body">
              <div className="qv-ai-org-card-name">
                {t(c.name)}
                {c.badge === "star" && (
                  <span className="qv-ai-org-badge float" title={t("recommended")}>
                    ⭐
                  </span>
                )}
                {c.badge === "ai" && <span className="qv-ai-org-badge ai">AI</span>}
              </div>
              <div className="qv-ai-org-card-desc">{t(c.desc)}</div>
            </div>
            <span className="qv-ai-org-check">✓</span>
          </div>
        ))}
      </div>
      {custom && (
        <div className="qv-scheme">
          <textarea
            className="qv-scheme-input"
            rows={5}
            maxLength={SCHEME_MAX}
            placeholder={t("customSchemePlaceholder")}
            value={ai.schemeText}
            onChange={(e) => setAi({ schemeText: e.target.value.slice(0, SCHEME_MAX) })}
          />
          <div className="qv-scheme-hint">{t("customSchemeHint")}</div>
        </div>
      )}
      <div className="qv-mode-row">
        <span className="qv-mode-label">{t("afterOrganize")}</span>
        <ModeSegment className="qv-mode-seg" tag={t("onlyAddTags")} move={t("moveToFolder")} />
      </div>
      <div className="qv-modal-actions">
        <button className="qv-btn" onClick={close}>
          {t("cancel")}
        </button>
        <button className="qv-btn primary qv-ai-org-run" disabled={blocked} onClick={() => void ops.startClassification()}>
          {ai.classifying ? t("analyzing") : `✨ ${t("startAnalysis")}`}
        </button>
      </div>
    </>
  );
}

function MoveConfirmDialog({ close }: ModalProps) {
  const { t } = useI18n();
  const ai = useAi();
  const ops = aiOps;
  const plan = ai.classifyPlan;
  // Each file's category folder is made beside it: the run makes as many folders as the
  // plan's targets, in as many places, not one set in the folder shown.
  const targets = plan ? moveTargets(plan) : { folders: [], places: [] };
  return (
    <>
      <ModalClose onClose={close} />
      <h3 className="qv-modal-title">{`📦 ${t("confirmMoveFiles")}`}</h3>
      <div className="qv-move-confirm-warn">{t("moveConfirmWarnBeside")}</div>
      <div className="qv-move-confirm-detail">
        {t("moveConfirmFolders", {
          count: plan ? unprotectedCount(plan) : 0,
          folders: targets.folders.length,
          places: targets.places.length,
        })}
      </div>
      {targets.folders.length > 0 && targets.folders.length <= MOVE_TARGETS_LISTED && (
        <ul className="qv-move-confirm-targets">
          {targets.folders.map((f) => (
            <li key={f} title={f}>
              {f}
            </li>
          ))}
        </ul>
      )}
      <div className="qv-modal-actions">
        <button className="qv-btn" onClick={close}>
          {t("cancel")}
        </button>
        <button
          className="qv-btn primary qv-move-confirm-ok"
          disabled={ai.applyingPlan}
          onClick={() => {
            close();
            void ops.applyPlan();
          }}
        >
          {ai.applyingPlan ? t("analyzing") : t("moveConfirmOk")}
        </button>
      </div>
    </>
  );
}

registerModal("ai-search-model-download", { component: ModelDialog });
registerModal("ai-search-index-build", { component: IndexDialog });
registerModal("ai-strategy", { component: StrategyDialog, boxClass: "qv-modal-ai" });
registerModal("classify-move-confirm", { component: MoveConfirmDialog });
