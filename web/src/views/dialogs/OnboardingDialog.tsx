import { setState, useFields } from "../../app/store";
import { useI18n } from "../../app/i18n-adapter";
import { call } from "../../app/native";
import { registerModal, type ModalProps } from "../../app/modals";
import { ModalClose } from "../ModalParts";

const FEATURES = [
  ["📁", "featureBrowse"],
  ["🔍", "featureSearch"],
  ["🗑️", "featureTrash"],
  ["⌨️", "featureKeyboard"],
  ["🖱️", "featureDrag"],
] as const;

/** Remembers that the tour was finished; failures only mean the tour comes back next time. */
export async function markOnboardingDone(homeDir: string): Promise<void> {
  try {
    await call("create_dir", { path: `${homeDir}/.quorrelin/config` });
  } catch {
    return;
  }
  try {
    await call("create_dir", { path: `${homeDir}/.quorrelin/config/onboarding_done` });
  } catch {
    /* shown again at the next start */
  }
}

function OnboardingDialog({ close }: ModalProps) {
  const s = useFields("onboardingStep", "homeDir");
  const { t } = useI18n();
  const step = s.onboardingStep;
  const finish = () => {
    close();
    void markOnboardingDone(s.homeDir);
  };
  return (
    <div className="qv-onboard">
      <ModalClose onClose={close} />
      {step === 0 && (
        <div className="qv-onboard-hero">
          <div className="qv-onboard-icon">📁</div>
          <h2 className="qv-onboard-title">{t("welcomeTitle")}</h2>
          <p className="qv-onboard-desc">
            {t("welcomeDesc")}
            <br />
            {t("noAdSubTrack")}
          </p>
        </div>
      )}
      {step === 1 && (
        <>
          <h3 className="qv-modal-title">{t("coreFeatures")}</h3>
          <ul className="qv-onboard-features">
            {FEATURES.map(([icon, key]) => (
              <li key={key} className="qv-onboard-item">
                <span className="qv-onboard-item-icon">{icon}</span>
                <span>{t(key)}</span>
              </li>
            ))}
          </ul>
        </>
      )}
      {step === 2 && (
        <div className="qv-onboard-hero">
          <div className="qv-onboard-icon">🎉</div>
          <h2 className="qv-onboard-title">{t("readyTitle")}</h2>
        </div>
      )}
      <div className="qv-modal-actions">
        {step > 0 && (
          <button className="qv-btn" onClick={() => setState({ onboardingStep: step - 1 })}>
            {t("prevStep")}
          </button>
        )}
        {step < 2 ? (
          <button className="qv-btn primary" autoFocus onClick={() => setState({ onboardingStep: step + 1 })}>
            {t("nextStep")}
          </button>
        ) : (
          <button className="qv-btn primary" autoFocus onClick={finish}>
            {t("startUse")}
          </button>
        )}
      </div>
    </div>
  );
}

registerModal("onboarding", { component: OnboardingDialog });
