import { notify } from "../../app/dialogs";
import { getState } from "../../app/store";
import { useI18n } from "../../app/i18n-adapter";
import { registerModal, type ModalProps } from "../../app/modals";
import {
  backgroundWorkRunning,
  getUpdateState,
  installUpdate,
  restartNow,
  setUpdateState,
  useUpdate,
} from "../../app/update";
import { shell } from "../../shell/shell";
import { ModalClose } from "../ModalParts";

function UpdateDialog({ close }: ModalProps) {
  const { t } = useI18n();
  const u = useUpdate();
  const offer = u.pendingUpdate;
  if (!offer) return null;
  const onFailure = (error: string) => notify(t("updateFailed", { error }));
  const restart = () => shell().restart();

  if (u.awaitingRestart) {
    return (
      <>
        <ModalClose onClose={close} />
        <h3 className="qv-modal-title">{t("updateAvailableTitle")}</h3>
        <p className="qv-modal-text">{t("updateInstalledRestart", { version: offer.version })}</p>
        <div className="qv-modal-actions">
          <button
            className="qv-btn"
            onClick={() => {
              // The new program file stays in place for the next start.
              setUpdateState({ awaitingRestart: false });
              close();
            }}
          >
            {t("updateLater")}
          </button>
          <button className="qv-btn primary" autoFocus onClick={() => void restartNow({ restart, onFailure })}>
            {t("restartNow")}
          </button>
        </div>
      </>
    );
  }

  const installing = u.updateInstalling;
  const install = () =>
    void installUpdate({
      downloadAndInstall: (onEvent) => shell().updater.downloadAndInstall(onEvent),
      restart,
      workRunning: () => backgroundWorkRunning(getState()),
      onFailure,
    });
  return (
    <>
      {!installing && <ModalClose onClose={close} />}
      <h3 className="qv-modal-title">{t("updateAvailableTitle")}</h3>
      <p className="qv-modal-text">{t("updateAvailableBody", { version: offer.version })}</p>
      {offer.body ? <div className="qv-update-notes">{offer.body}</div> : null}
      {installing && (
        <div className="qv-progress">
          <div className="qv-progress-bar">
            <div className="qv-progress-fill" style={{ width: `${u.updateProgress}%` }} />
          </div>
          <div className="qv-progress-text">
            {t("updateDownloading")} {u.updateProgress}%
          </div>
        </div>
      )}
      <div className="qv-modal-actions">
        {!installing && (
          <button className="qv-btn" onClick={close}>
            {t("updateLater")}
          </button>
        )}
        <button className="qv-btn primary" disabled={installing} onClick={install}>
          {installing ? t("updateDownloading") : t("updateNow")}
        </button>
      </div>
    </>
  );
}

// While the update installs the dialog stays: the overlay does not close it.
registerModal("update-available", { component: UpdateDialog, modal: () => getUpdateState().updateInstalling });
