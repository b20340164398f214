import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useI18n } from "../app/i18n-adapter";
import { useEscapeClose } from "../app/escape";

/** The "✕" in the corner of a dialog. */
export function ModalClose({ onClose }: { onClose: () => void }) {
  const { t } = useI18n();
  return (
    <button className="qv-modal-close" title={t("close")} aria-label={t("close")} onClick={onClose}>
      ✕
    </button>
  );
}

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

/**
 * Where the keyboard lands when a dialog opens: a field or choice the dialog focused itself, else
 * its first field, else the last choice of its action row that destroys nothing (a dialog whose
 * main choice is a danger one focuses that itself), else the box.
 */
function focusInto(box: HTMLElement): void {
  if (box.contains(document.activeElement)) return;
  const field = box.querySelector<HTMLElement>("input:not([disabled]), textarea:not([disabled])");
  const actions = box.querySelectorAll<HTMLElement>(".qv-modal-actions button:not([disabled]):not(.danger)");
  const target = field ?? actions[actions.length - 1] ?? focusables(box)[0] ?? box;
  target.focus();
}

/**
 * A dialog box over its blurred overlay. It takes the focus when it opens, keeps Tab inside,
 * answers Escape with `onCancel` (unless a dialog shown later is above it) and gives the focus back
 * when it closes. Keys typed in it stay in it: Enter on a choice must not also open the item
 * selected behind the dialog, nor Ctrl+V paste there.
 */
export function DialogBox({
  boxClass,
  onOverlay,
  onCancel,
  children,
}: {
  boxClass: string;
  /** A click on the overlay; nothing when absent. */
  onOverlay?: () => void;
  /** Escape; the owner handles it when absent. */
  onCancel?: () => void;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  // Read while rendering: by the time effects run, a field of the dialog may hold the focus.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  useEscapeClose(onCancel !== undefined, () => onCancel?.());
  useEffect(() => {
    // The dialog is named by its title, as a screen reader announces it on opening.
    const title = box.current?.querySelector(".qv-modal-title");
    if (title) {
      title.id ||= titleId;
      box.current!.setAttribute("aria-labelledby", title.id);
    }
    if (box.current) focusInto(box.current);
    return () => {
      if (opener?.isConnected && opener !== document.body) opener.focus();
    };
  }, [opener, titleId]);
  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") return;
    e.stopPropagation();
    if (e.key !== "Tab" || !box.current) return;
    const all = focusables(box.current);
    if (all.length === 0) {
      e.preventDefault();
      return;
    }
    const i = all.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (i <= 0 ? all.length - 1 : i - 1) : i < 0 || i === all.length - 1 ? 0 : i + 1;
    e.preventDefault();
    all[next].focus();
  };
  return (
    <div className="qv-modal-overlay" onClick={onOverlay}>
      <div
        ref={box}
        className={boxClass}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}
