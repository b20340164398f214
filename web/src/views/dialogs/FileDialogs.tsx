import { useEffect, useMemo, useState } from "react";
import { shell } from "../../shell/shell";
import { appOps } from "../../app/app-context";
import { useFields } from "../../app/store";
import { useI18n } from "../../app/i18n-adapter";
import { ACTION_ICONS, KIND_ICONS, Outline, useFileIcon } from "../../app/icons";
import { formatSize, formatTime } from "../../app/format";
import { call } from "../../app/native";
import { joinPath } from "../../app/paths";
import { registerModal, type ModalProps } from "../../app/modals";
import {
  copyTextToClipboard,
  groupTrashByFolder,
  lastComponent,
  partlyDone,
  passwordStrength,
  trashGroupKey,
  validFolderName,
  type TrashItem,
} from "../../app/file-actions";
import { setSide } from "../../app/side-store";
import { confirmSingleDelete } from "../../app/analysis";
import { useFileActions } from "../../app/use-file-actions";
import { DialogBox, ModalClose } from "../ModalParts";
import { workEnded, workStarted } from "../../app/update";
import "../../styles/side.css";
import { useEscapeClose } from "../../app/escape";

function Actions({ children }: { children: React.ReactNode }) {
  return <div className="qv-modal-actions">{children}</div>;
}

function NewFolderDialog({ close }: ModalProps) {
  const s = useFields("currentDir", "dialogInput", "platformInfo");
  const { set, refresh, notify } = appOps;
  const { t } = useI18n();
  const [error, setError] = useState("");
  const create = async () => {
    const dir = s.currentDir;
    if (dir === null) return;
    const name = validFolderName(s.dialogInput);
    if (name === null) {
      if (s.dialogInput.trim() !== "") setError(t("invalidFolderName"));
      return;
    }
    const path = joinPath(dir, name, s.platformInfo?.separator || "/");
    // Making a folder that is already there succeeds on disk without making anything: the name
    // is taken whether a file or a folder holds it, and the user picks another.
    const taken = await call("get_file_info", { path }).then(
      () => true,
      () => false,
    );
    if (taken) {
      setError(t("nameExists", { name }));
      return;
    }
    try {
      await call("create_dir", { path });
    } catch (err) {
      notify(t("createFailed", { error: String(err) }));
      return;
    }
    close();
    set({ dialogInput: "" });
    await refresh();
    notify(t("folderCreated"));
  };
  return (
    <>
      <h3 className="qv-modal-title">{t("newFolder")}</h3>
      <input
        className="qv-input"
        autoFocus
        placeholder={t("folderName")}
        value={s.dialogInput}
        onChange={(e) => {
          setError("");
          set({ dialogInput: e.target.value });
        }}
        onKeyDown={(e) => e.key === "Enter" && void create()}
      />
      {error && <div className="qv-field-error">{error}</div>}
      <Actions>
        <button className="qv-btn" onClick={close}>
          {t("cancel")}
        </button>
        <button className="qv-btn primary" onClick={() => void create()}>
          {t("create")}
        </button>
      </Actions>
    </>
  );
}

function DeleteConfirmDialog({ target, close }: ModalProps) {
  const { t } = useI18n();
  const side = useFields("pendingPermanent");
  useEscapeClose(side.pendingPermanent !== null, () => setSide({ pendingPermanent: null }));
  const a = useFileActions();
  useEffect(() => () => setSide({ pendingPermanent: null }), []);
  if (!target) return null;
  if (side.pendingPermanent?.path === target.path) {
    return (
      <>
        <h3 className="qv-modal-title">{"⚠️ " + t("permanentDelete")}</h3>
        <p className="qv-modal-text">{t("permanentDeleteConfirm", { name: target.name })}</p>
        <Actions>
          <button className="qv-btn" autoFocus onClick={() => setSide({ pendingPermanent: null })}>
            {t("cancel")}
          </button>
          <button className="qv-btn danger" onClick={() => void a.deleteForever(target)}>
            {t("permanentDelete")}
          </button>
        </Actions>
      </>
    );
  }
  return (
    <>
      <h3 className="qv-modal-title">{t("confirmDeleteTitle")}</h3>
      <p className="qv-modal-text">{t("moveToTrashConfirm", { name: target.name })}</p>
      <Actions>
        <button className="qv-btn" onClick={close}>
          {t("cancel")}
        </button>
        {/* The irreversible choice is the dangerous one and asks again; the safe one has the focus. */}
        <button className="qv-btn danger" onClick={() => setSide({ pendingPermanent: target })}>
          {t("permanentDelete")}
        </button>
        <button className="qv-btn primary" autoFocus onClick={() => void a.trashOne(target)}>
          {t("moveToTrash")}
        </button>
      </Actions>
    </>
  );
}

/** A single delete from the duplicate or storage view: to the trash only, never a permanent one. */
function SingleDeleteDialog({ close }: ModalProps) {
  const { t } = useI18n();
  const { pendingSingleDelete: pending } = useFields("pendingSingleDelete");
  if (!pending) return null;
  return (
    <>
      <h3 className="qv-modal-title">{"⚠️ " + t("confirmDeleteTitle")}</h3>
      <p className="qv-modal-text">{t("confirmDeleteSingle", { name: pending.name })}</p>
      <p className="qv-modal-path">{pending.path}</p>
      <Actions>
        <button className="qv-btn" onClick={close}>
          {t("cancel")}
        </button>
        <button className="qv-btn danger" autoFocus onClick={() => void confirmSingleDelete()}>
          {t("confirmDelete")}
        </button>
      </Actions>
    </>
  );
}

function TrashIcon({ item }: { item: TrashItem }) {
  const p = item.trash_path.startsWith("/") ? item.trash_path : item.original_path || item.name;
  const img = useFileIcon(p, item.is_dir, 48, item.is_dir);
  if (img) return <img className="qv-icon qv-icon-sys" src={img} width={20} height={20} alt="" draggable={false} />;
  return <Outline d={item.is_dir ? KIND_ICONS.folder : KIND_ICONS.other} size={20} className="qv-icon" />;
}

function TrashDialog({ close }: ModalProps) {
  const { t, locale } = useI18n();
  const side = useFields("emptyTrashConfirm", "trashGroupCollapsed", "trashItems");
  useEscapeClose(side.emptyTrashConfirm, () => setSide({ emptyTrashConfirm: false }));
  const a = useFileActions();
  const groups = useMemo(() => groupTrashByFolder(side.trashItems), [side.trashItems]);
  const items = side.trashItems;
  return (
    <>
      <ModalClose onClose={close} />
      <h3 className="qv-modal-title">{t("trashTitle")}</h3>
      <div className="qv-trash-count">{`${items.length} ${t("items")}`}</div>
      {items.length === 0 ? (
        <div className="qv-trash-empty">{t("trashEmpty")}</div>
      ) : (
        <div className="qv-trash-scroll">
          <table className="qv-trash-table">
            <thead>
              <tr>
                <th>{t("trashColName")}</th>
                <th>{t("trashColSize")}</th>
                <th>{t("trashColTime")}</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {groups.map((g) => {
                const key = trashGroupKey(g);
                const folded = !!side.trashGroupCollapsed[key];
                return [
                  <tr key={"g:" + key} className="qv-trash-group">
                    <td colSpan={4}>
                      <span
                        className="qv-trash-caret"
                        onClick={() => setSide((p) => ({ trashGroupCollapsed: { ...p.trashGroupCollapsed, [key]: !folded } }))}
                      >
                        {folded ? "▸" : "▾"}
                      </span>
                      {g.dir ? <Outline d={KIND_ICONS.folder} size={16} className="qv-icon" /> : <span>❓</span>}
                      <span className="qv-trash-dir" title={g.dir}>
                        {g.dir || t("trashUnknownOrigin")}
                      </span>
                      <span className="qv-trash-meta">{`${t("trashItemCount", { count: g.items.length })} · ${formatSize(g.totalSize)}`}</span>
                      <button className="qv-btn small qv-trash-restore-all" onClick={() => void a.restoreGroup(g.items)}>
                        <Outline d={ACTION_ICONS.restore} size={12} /> {t("trashRestoreAll")}
                      </button>
                    </td>
                  </tr>,
                  ...(folded
                    ? []
                    : g.items.map((it) => (
                        <tr key={"i:" + it.trash_path} className="qv-trash-row">
                          <td title={it.name}>
                            <div className="qv-trash-name">
                              <TrashIcon item={it} />
                              <span>{it.name}</span>
                            </div>
                          </td>
                          <td>{formatSize(it.size)}</td>
                          <td>{formatTime(it.deleted_at / 1000, locale)}</td>
                          <td>
                            <button className="qv-btn small" onClick={() => void a.restoreOne(it)}>
                              <Outline d={ACTION_ICONS.restore} size={12} /> {t("restore")}
                            </button>
                          </td>
                        </tr>
                      ))),
                ];
              })}
            </tbody>
          </table>
        </div>
      )}
      {side.emptyTrashConfirm ? (
        <div className="qv-confirm-strip">
          <p className="qv-modal-text">{t("emptyTrashConfirm", { count: items.length })}</p>
          <Actions>
            <button className="qv-btn" autoFocus onClick={() => setSide({ emptyTrashConfirm: false })}>
              {t("cancel")}
            </button>
            <button
              className="qv-btn danger"
              onClick={() => {
                setSide({ emptyTrashConfirm: false });
                void a.emptyTrash();
              }}
            >
              {t("emptyTrash")}
            </button>
          </Actions>
        </div>
      ) : (
        <Actions>
          <button className="qv-btn" onClick={close}>
            {t("close")}
          </button>
          {items.length > 0 && (
            <button className="qv-btn danger" onClick={() => setSide({ emptyTrashConfirm: true })}>
              {t("emptyTrash")}
            </button>
          )}
        </Actions>
      )}
    </>
  );
}

function assetUrl(path: string): string | null {
  try {
    return shell().convertFileSrc(path);
  } catch {
    return null;
  }
}

function PreviewDialog({ close }: ModalProps) {
  const { t } = useI18n();
  const side = useFields("previewEntry", "previewLoading", "previewText");
  const [imgFailed, setImgFailed] = useState(false);
  const e = side.previewEntry;
  if (!e) return null;
  const done = () => {
    setSide({ previewEntry: null, previewText: null, previewLoading: false });
    close();
  };
  const loaded = () => setSide({ previewLoading: false });
  const src = assetUrl(e.path) ?? "";
  let body: React.ReactNode;
  if (e.kind === "image")
    body = (
      <img
        className="qv-preview-image"
        src={src}
        loading="lazy"
        alt={imgFailed ? t("cannotLoadContent") : e.name}
        style={{ opacity: side.previewLoading ? 0.5 : 1 }}
        onLoad={loaded}
        onError={() => {
          setImgFailed(true);
          loaded();
        }}
      />
    );
  else if (e.kind === "video") body = <video className="qv-preview-video" src={src} controls onLoadedData={loaded} onError={loaded} />;
  else if (e.kind === "audio") body = <audio className="qv-preview-audio" src={src} controls onLoadedData={loaded} onError={loaded} />;
  else if (e.kind === "text")
    body = side.previewLoading ? (
      <div className="qv-loading">{t("loading")}</div>
    ) : side.previewText !== null ? (
      <pre className="qv-preview-text">{side.previewText}</pre>
    ) : (
      <div className="qv-preview-none">{t("cannotLoadContent")}</div>
    );
  else if (e.kind === "pdf") body = <div className="qv-preview-none">{t("pdfUseSystemApp")}</div>;
  else body = <div className="qv-preview-none">{t("previewNotSupported")}</div>;
  return (
    <>
      <ModalClose onClose={done} />
      <h3 className="qv-modal-title">{t("previewTitle", { name: e.name })}</h3>
      <div className="qv-preview-body">{body}</div>
      <Actions>
        <button className="qv-btn" onClick={done}>
          {t("close")}
        </button>
        <button
          className="qv-btn primary"
          onClick={() => {
            call("open_in_system", { path: e.path }).catch(() => {});
            done();
          }}
        >
          {t("openWithSystemApp")}
        </button>
      </Actions>
    </>
  );
}

function HashDialog({ target, close }: ModalProps) {
  const { t } = useI18n();
  const { notify } = appOps;
  const side = useFields("hashResult");
  const r = side.hashResult;
  if (!r) return null;
  return (
    <>
      <h3 className="qv-modal-title">{t("fileHash")}</h3>
      <p className="qv-modal-text">
        {t("encryptFileInfo", { name: target?.name ?? lastComponent(r.path) })}
        <br />
        {`${t("algorithm")}: ${String(r.algorithm).toUpperCase()}`}
      </p>
      <div className="qv-hash-value">{r.hex}</div>
      <Actions>
        <button className="qv-btn" onClick={close}>
          {t("close")}
        </button>
        <button
          className="qv-btn primary"
          onClick={async () => {
            const ok = await copyTextToClipboard(r.hex);
            notify(ok ? t("hashCopied") : t("operationFailed", { error: "clipboard" }));
          }}
        >
          {t("copy")}
        </button>
      </Actions>
    </>
  );
}

function DecryptDialog({ target, close }: ModalProps) {
  const s = useFields("dialogInput");
  const { set, refresh, notify, runBusy } = appOps;
  const { t } = useI18n();
  const submit = async () => {
    const key = s.dialogInput;
    if (!target || key.trim() === "") return;
    try {
      const out = await runBusy(t("busyZipDecrypt"), () => call<string>("decrypt_zip", { archive: target.path, key }));
      close();
      set({ dialogTarget: null, dialogInput: "" });
      await refresh();
      notify(t("zipDecrypted", { name: lastComponent(String(out)) }));
    } catch (err) {
      const text = String(err);
      const part = partlyDone(text);
      if (part !== null) {
        // Decrypted, less the entries of a method that cannot be read, which the reply names.
        close();
        set({ dialogTarget: null, dialogInput: "" });
        await refresh();
        notify(t("extractedExcept", { name: lastComponent(part.made), items: part.left }));
        return;
      }
      notify(text.includes("wrong_password") ? t("zipWrongPass") : t("encZipFailed", { error: text }));
    }
  };
  return (
    <>
      <h3 className="qv-modal-title">{t("zipDecryptTitle")}</h3>
      <p className="qv-modal-text">{t("zipDecryptDesc", { name: target?.name ?? "" })}</p>
      <input
        className="qv-input"
        type="password"
        autoFocus
        placeholder={t("enterDecryptKey")}
        value={s.dialogInput}
        onChange={(e) => set({ dialogInput: e.target.value })}
        onKeyDown={(e) => e.key === "Enter" && void submit()}
      />
      <Actions>
        <button className="qv-btn" onClick={close}>
          {t("cancel")}
        </button>
        <button className="qv-btn primary" onClick={() => void submit()}>
          {t("decrypt")}
        </button>
      </Actions>
    </>
  );
}

const STRENGTH = [
  ["weak", "passTooWeakOrShort"],
  ["mid", "strengthMid"],
  ["strong", "strengthStrong"],
] as const;

function EncZipDialog({ target, close }: ModalProps) {
  const s = useFields("dialogInput", "selection");
  const { set, notify } = appOps;
  const { t } = useI18n();
  const key = s.dialogInput;
  const strength = passwordStrength(key);
  const paths = target ? [target.path] : [...s.selection];
  const submit = async () => {
    if (strength === 0 || key.trim() === "" || paths.length === 0) return;
    try {
      await call("export_encrypted_zip", { paths, key });
      // The archive is written after the reply; its "finished" event ends the work.
      workStarted("export");
    } catch (err) {
      const text = String(err);
      notify(
        text.includes("pass_too_short") ? t("passTooShort") : text.includes("pass_too_weak") ? t("passTooWeak") : t("encZipFailed", { error: text }),
      );
      return;
    }
    close();
    set({ dialogTarget: null, dialogInput: "" });
    notify(t("encZipStarted"));
  };
  return (
    <>
      <h3 className="qv-modal-title">{t("encZipTitle")}</h3>
      <p className="qv-modal-text">{target ? t("encZipDesc", { name: target.name }) : t("encZipDescMulti", { count: s.selection.size })}</p>
      <input
        className="qv-input"
        type="password"
        autoFocus
        placeholder={t("enterEncryptKey")}
        value={key}
        onChange={(e) => set({ dialogInput: e.target.value })}
        onKeyDown={(e) => e.key === "Enter" && strength !== 0 && void submit()}
      />
      {key !== "" && <div className={`qv-pass-hint ${STRENGTH[strength][0]}`}>{t(STRENGTH[strength][1])}</div>}
      <Actions>
        <button className="qv-btn" onClick={close}>
          {t("cancel")}
        </button>
        <button className="qv-btn primary" disabled={strength === 0} onClick={() => void submit()}>
          {t("confirm")}
        </button>
      </Actions>
    </>
  );
}

registerModal("new-folder", { component: NewFolderDialog });
registerModal("delete-confirm", { component: DeleteConfirmDialog });
registerModal("single-delete", { component: SingleDeleteDialog });
registerModal("trash", { component: TrashDialog, boxClass: "qv-modal-trash" });
registerModal("preview", { component: PreviewDialog, boxClass: "qv-modal-preview" });
registerModal("hash", { component: HashDialog });
registerModal("zip-decrypt", { component: DecryptDialog });
registerModal("enc-zip", { component: EncZipDialog });

function isTextTarget(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  return el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT" || el.isContentEditable;
}

interface EncZipProgress {
  finished?: boolean;
  ok?: boolean;
  name?: string | null;
  error?: string | null;
  done?: number;
  total?: number;
}

/**
 * What the file actions add around the views: the paste button, the clipboard keys, the batch
 * delete confirmation and the export progress notices.
 */
let exportListenFailed = false;

export function FileActionsLayer() {
  const app = appOps;
  const s = useFields("currentDir", "mainView");
  const side = useFields("clipboard", "pendingDelete");
  const { t } = useI18n();
  const a = useFileActions();

  // Clipboard keys act on the selection, in the folder view only.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const st = app.live();
      if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
      if (st.mainView !== "files" || st.modal !== null || st.contextMenu !== null) return;
      if (isTextTarget(e.target) || isTextTarget(document.activeElement)) return;
      const k = e.key.toLowerCase();
      if (k === "c" || k === "x") {
        if (st.selection.size === 0) return;
        e.preventDefault();
        a.setClipboard([...st.selection], k === "c" ? "copy" : "cut");
      } else if (k === "v" && st.currentDir !== null) {
        e.preventDefault();
        void a.pasteInto(st.currentDir);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [app, a]);

  // Export outcomes arrive only as events; the listener follows the shown folder.
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    shell()
      .listen<EncZipProgress>("enc-zip-progress", (p) => {
        if (!p) return;
        if (p.finished) {
          workEnded("export");
          if (p.ok) {
            app.notify(t("encZipDone", { name: p.name ?? "" }));
            if (app.live().currentDir !== null) void app.refresh();
          } else app.notify(t("encZipFailed", { error: p.error ?? "" }));
        } else if (typeof p.done === "number" && typeof p.total === "number") {
          app.notify(t("encZipProgress", { done: p.done, total: p.total }));
        }
      })
      .then(
        (fn) => {
          if (gone) fn();
          else stop = fn;
        },
        // Without the event stream an export would never report its end: say so once, not on
        // every folder the listener follows.
        (err) => {
          if (gone || exportListenFailed) return;
          exportListenFailed = true;
          app.notify(t("operationFailed", { error: String(err) }));
        },
      );
    return () => {
      gone = true;
      stop?.();
    };
    // Re-registered per folder so a finished export refreshes the folder shown now.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s.currentDir, t]);

  const pending = side.pendingDelete;
  return (
    <>
      {side.clipboard && s.mainView === "files" && s.currentDir !== null && (
        <button className="qv-paste-fab" title="Ctrl+V" onClick={() => void a.pasteInto(s.currentDir!)}>
          <Outline d={ACTION_ICONS.paste} size={16} />
          <span>{t("paste")}</span>
          <kbd className="qv-kbd">Ctrl+V</kbd>
        </button>
      )}
      {pending && (
        <DialogBox
          boxClass="qv-modal qv-modal-small"
          onOverlay={() => setSide({ pendingDelete: null })}
          onCancel={() => setSide({ pendingDelete: null })}
        >
          <h3 className="qv-modal-title">{"⚠️ " + t("confirmDeleteTitle")}</h3>
          <p className="qv-modal-text">{t("confirmDeleteMulti", { count: pending.count })}</p>
          {pending.space > 0 && (
            <p>
              <b>{`${t("estimatedFree")}: ${formatSize(pending.space)}`}</b>
            </p>
          )}
          <p className="qv-muted">{t("recoverableHint")}</p>
          <Actions>
            <button className="qv-btn" onClick={() => setSide({ pendingDelete: null })}>
              {t("cancel")}
            </button>
            {/* Into the trash, from where it comes back: the main choice, as for one item. */}
            <button className="qv-btn danger" autoFocus onClick={() => void a.confirmBatchDelete()}>
              {t("confirmDelete")}
            </button>
          </Actions>
        </DialogBox>
      )}
    </>
  );
}
