import { useApp } from "../../app/app-context";
import { useI18n } from "../../app/i18n-adapter";
import { selectBuildText, selectIndexBuilding, useAiSelect } from "../../app/ai-store";

/** The robot shown while AI work runs; every motion comes from the style sheet. */
export function Mascot({ text, sub, compact = false }: { text: string; sub?: string | null; compact?: boolean }) {
  return (
    <div className={`qv-ai-mascot${compact ? " compact" : ""}`} role="status">
      {/* The particles are placed against the figure, so they rise around the robot wherever it stands. */}
      <div className="qv-ai-mascot-figure">
        <div className="qv-ai-mascot-particles">
          {[0, 1, 2, 3, 4, 5].map((i) => (
            <span key={i} className={`qv-ai-mascot-particle p${i}`} />
          ))}
        </div>
        <div className="qv-ai-mascot-body">
          <div className="qv-ai-mascot-head">
            <div className="qv-ai-mascot-antenna">
              <span className="qv-ai-mascot-antenna-ball" />
            </div>
            <div className="qv-ai-mascot-face">
              <span className="qv-ai-mascot-eye left">
                <span className="qv-ai-mascot-pupil" />
              </span>
              <span className="qv-ai-mascot-eye right">
                <span className="qv-ai-mascot-pupil" />
              </span>
              <span className="qv-ai-mascot-mouth" />
            </div>
          </div>
          <div className="qv-ai-mascot-torso">
            <span className="qv-ai-mascot-arm left" />
            <span className="qv-ai-mascot-screen">
              <span className="qv-ai-mascot-pulse" />
            </span>
            <span className="qv-ai-mascot-arm right" />
          </div>
          <div className="qv-ai-mascot-feet">
            <span className="qv-ai-mascot-foot" />
            <span className="qv-ai-mascot-foot" />
          </div>
        </div>
      </div>
      <div className="qv-ai-mascot-text">{text}</div>
      {sub ? <div className="qv-ai-mascot-sub">{sub}</div> : null}
      <div className="qv-ai-mascot-dots">
        <span />
        <span />
        <span />
      </div>
    </div>
  );
}

/** The result area while a semantic search runs; null otherwise. */
export function AiBusy() {
  const { state: s } = useApp();
  const { t } = useI18n();
  return s.semanticSearching ? <Mascot text={t("analyzing")} /> : null;
}

/**
 * The robot and its progress line above the main view while an index build runs: a build of a
 * large folder takes minutes, and the folders stay usable all that time.
 */
export function BuildBusy() {
  const { t } = useI18n();
  const building = useAiSelect(selectIndexBuilding);
  const line = useAiSelect(selectBuildText);
  if (!building) return null;
  const text = t("aiSearchIndexing");
  return <Mascot compact text={text} sub={line && line !== text ? line : null} />;
}
