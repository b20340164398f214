import { useState } from "react";
import { appOps } from "../app/app-context";
import { useFields } from "../app/store";
import { useI18n } from "../app/i18n-adapter";
import { ACTION_ICONS, Outline } from "../app/icons";
import { call } from "../app/native";
import { requestDelete } from "../app/side-store";
import { useFileActions } from "../app/use-file-actions";
import { useEscapeClose } from "../app/escape";

/** The buttons of the batch bar; they act on the selection, which only ever holds shown rows. */
export function BatchActions() {
  const app = appOps;
  const s = useFields("selection", "tags");
  const { openModal, runBusy, notify, loadTags } = appOps;
  const { t } = useI18n();
  const a = useFileActions();
  const [tagOpen, setTagOpen] = useState(false);
  useEscapeClose(tagOpen, () => setTagOpen(false));
  const selected = [...s.selection];

  const tagAll = async (label: string) => {
    setTagOpen(false);
    const paths = [...app.live().selection];
    if (paths.length === 0) return;
    let ok = 0;
    await runBusy(t("busyTagging"), async () => {
      for (const path of paths) {
        try {
          await call("ai_add_tag", { path, tag: label });
          ok += 1;
        } catch {
          /* counted below */
        }
      }
    });
    const text = t("taggedLabel", { label });
    notify(ok === paths.length ? text : `${text} (${ok}/${paths.length})`);
    await loadTags();
  };

  return (
    <>
      <span className="qv-toolbar-sep" />
      <div className="qv-batch-tag">
        <button className="qv-btn" onClick={() => setTagOpen(!tagOpen)}>
          {"🏷️ " + t("batchTag")}
        </button>
        {tagOpen && (
          <div className="qv-batch-tag-menu">
            {s.tags.map((tag) => (
              <div key={tag.label} className={`qv-ctx-item qv-ctx-tag ${tag.color}`} onClick={() => void tagAll(tag.label)}>
                <span className="qv-tag-dot">●</span>
                <span className="qv-ctx-text">{tag.label}</span>
              </div>
            ))}
          </div>
        )}
      </div>
      <button
        className="qv-btn"
        title={t("ctxExportEncZip")}
        onClick={() => {
          setTagOpen(false);
          openModal("enc-zip");
        }}
      >
        <Outline d={ACTION_ICONS.encrypt} size={14} />
        {t("batchEncZip")}
      </button>
      <button className="qv-btn" onClick={() => void a.moveToChosen(selected)}>
        <Outline d={ACTION_ICONS.move} size={14} />
        {t("moveToBtn")}
      </button>
      <button className="qv-btn" onClick={() => void a.compressSelection()}>
        <Outline d={ACTION_ICONS.compress} size={14} />
        {t("compressBtn")}
      </button>
      <button className="qv-btn danger" onClick={() => requestDelete(selected)}>
        <Outline d={ACTION_ICONS.delete} size={14} />
        {t("deleteBtn")}
      </button>
    </>
  );
}
