import { useI18n } from "../app/i18n-adapter";

/** The "✕" in the corner of a dialog. */
export function ModalClose({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  return (
    <button className="qv-modal-close" title={t("close")} aria-label={t("close")} onClick={onClose}>
      ✕
    </button>
  );
}
