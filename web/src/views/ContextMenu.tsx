import { type ReactNode } from "react";
import { appOps } from "../app/app-context";
import { useFields } from "../app/store";
import { useI18n } from "../app/i18n-adapter";
import { ACTION_ICONS, Outline } from "../app/icons";
import { registerContextMenu, type ContextMenuProps } from "../app/modals";
import { clampMenuPosition, isZipPath } from "../app/file-actions";
import { setSide } from "../app/side-store";
import { useFileActions } from "../app/use-file-actions";
import { selectIndexBuilding, useAiSelect } from "../app/ai-store";
import { buildIndexFromMenu } from "../app/ai-ops";
import "../styles/side.css";

function Item(p: { icon?: string; text: string; hint?: string; danger?: boolean; onPick: () => void; keep?: boolean; close: () => void; children?: ReactNode }) {
  return (
    <div
      className={`qv-ctx-item${p.danger ? " danger" : ""}`}
      role="menuitem"
      onClick={() => {
        if (!p.keep) p.close();
        p.onPick();
      }}
    >
      {p.icon ? <Outline d={ACTION_ICONS[p.icon] ?? ACTION_ICONS.open} size={14} className="qv-ctx-icon" /> : null}
      <span className="qv-ctx-text">{p.text}</span>
      {p.children}
      {p.hint && <span className="qv-ctx-shortcut">{p.hint}</span>}
    </div>
  );
}

export function ContextMenu({ x, y, entry, close: closeMenu }: ContextMenuProps) {
  const s = useFields("mainView", "tags");
  const { openEntry, openModal, set } = appOps;
  const side = useFields("clipboard", "contextTagMenuOpen");
  const { t } = useI18n();
  const a = useFileActions();
  const indexBuilding = useAiSelect(selectIndexBuilding);
  const pos = clampMenuPosition(x, y, window.innerWidth, window.innerHeight);
  const maxHeight = Math.min(window.innerHeight - pos.y - 8, window.innerHeight * 0.7);
  const close = () => {
    setSide({ contextTagMenuOpen: false });
    closeMenu();
  };
  const isFile = !entry.is_dir;
  const isArchive = entry.kind === "archive";
  const common = { close };
  return (
    <div
      className="qv-ctx-menu"
      role="menu"
      style={{ left: pos.x, top: pos.y, maxHeight }}
      onClick={(e) => e.stopPropagation()}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      <Item {...common} icon="open" text={t("ctxOpen")} onPick={() => openEntry(entry)} />
      {isFile && <Item {...common} text={"👁 " + t("ctxPreview")} onPick={() => a.openPreview(entry)} />}
      <div className="qv-ctx-sep" />
      {s.mainView === "files" && (
        <Item {...common} icon="rename" text={t("ctxRename")} hint="F2" onPick={() => set({ renamingPath: entry.path, renameText: entry.name })} />
      )}
      <Item {...common} icon="copy" text={t("ctxCopy")} hint="Ctrl+C" onPick={() => a.setClipboard([entry.path], "copy")} />
      <Item {...common} icon="cut" text={t("ctxCut")} hint="Ctrl+X" onPick={() => a.setClipboard([entry.path], "cut")} />
      <div className="qv-ctx-sep" />
      {isArchive ? (
        <Item {...common} icon="decompress" text={t("ctxDecompress")} onPick={() => void a.extractEntry(entry)} />
      ) : (
        <Item {...common} icon="compress" text={t("ctxCompressZip")} onPick={() => void a.compressEntry(entry)} />
      )}
      {entry.is_dir && side.clipboard && (
        <Item {...common} icon="paste" text={t("ctxPasteInto")} onPick={() => void a.pasteInto(entry.path)} />
      )}
      <Item {...common} icon="move" text={t("moveToBtn")} onPick={() => void a.moveToChosen([entry.path])} />
      {isFile && <Item {...common} icon="hash" text={t("ctxHash")} onPick={() => void a.hashEntry(entry)} />}
      {isFile && isZipPath(entry.path) && (
        <Item {...common} icon="decrypt" text={t("ctxDecrypt")} onPick={() => openModal("zip-decrypt", entry)} />
      )}
      <Item {...common} icon="compress" text={t("ctxExportEncZip")} onPick={() => openModal("enc-zip", entry)} />
      <div className="qv-ctx-sep" />
      <Item {...common} keep text={"🏷️ " + t("ctxTagLabel")} onPick={() => setSide((p) => ({ contextTagMenuOpen: !p.contextTagMenuOpen }))}>
        <span className={`qv-ctx-arrow${side.contextTagMenuOpen ? " open" : ""}`}>›</span>
      </Item>
      {side.contextTagMenuOpen && (
        <div className="qv-ctx-tags">
          {s.tags.map((tag) => (
            <div key={tag.label} className="qv-ctx-item qv-ctx-tag" onClick={() => { close(); void a.tagEntry(entry.path, tag.label); }}>
              <span className={`qv-tag-dot ${tag.color}`}>●</span>
              <span className="qv-ctx-text">{tag.label}</span>
            </div>
          ))}
          <div className="qv-ctx-item qv-ctx-tag" onClick={() => { close(); setSide({ newTagDialogOpen: true, newTagName: "" }); }}>
            {"+ " + t("ctxNewTag")}
          </div>
        </div>
      )}
      {entry.is_dir && !indexBuilding && (
        <>
          <div className="qv-ctx-sep" />
          <div className="qv-ctx-item" onClick={() => { close(); buildIndexFromMenu(entry.path); }}>
            <Outline d="M10 4a6 6 0 1 0 0 12a6 6 0 1 0 0-12 M14.5 14.5L20 20" size={14} className="qv-ctx-icon" />
            <span className="qv-ctx-text">{t("ctxBuildIndex")}</span>
          </div>
        </>
      )}
      <div className="qv-ctx-sep" />
      <Item {...common} icon="delete" danger text={t("ctxDelete")} hint="Del" onPick={() => openModal("delete-confirm", entry)} />
    </div>
  );
}

registerContextMenu(ContextMenu);
