import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useI18n } from "../app/i18n-adapter";
import { formatSize } from "../app/format";
import { menuPlacement, scopeOptions, type MenuPlace } from "../app/search-logic";
import type { VolumeInfo } from "../app/types";
import { useEscapeClose } from "../app/escape";

export interface ScopeDropdownProps {
  value: string;
  volumes: VolumeInfo[];
  onChange: (scope: string) => void;
}

/** The drive picker: home folder, each fixed drive, all drives, removable drives. */
export function ScopeDropdown({ value, volumes, onChange }: ScopeDropdownProps) {
  const { t } = useI18n();
  const [place, setPlace] = useState<MenuPlace | null>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const btn = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const options = scopeOptions(
    volumes,
    { home: t("storageHomeDir"), all: t("storageAllDrives"), removable: t("storageRemovableOpt") },
    formatSize,
  );
  const current = options.find((o) => o.value === value)?.label ?? t("storageHomeDir");

  useEffect(() => {
    if (!place) return;
    const onDown = (e: MouseEvent) => {
      const n = e.target as Node;
      if (wrap.current?.contains(n) || menu.current?.contains(n)) return;
      setPlace(null);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [place]);
  useEscapeClose(place !== null, () => setPlace(null));

  const toggle = () => {
    if (place) return setPlace(null);
    const r = btn.current?.getBoundingClientRect();
    if (!r) return;
    setPlace(menuPlacement(r, options.length, window.innerWidth, window.innerHeight));
  };

  return (
    <div className="qv-scope-dd" ref={wrap} onClick={(e) => e.stopPropagation()}>
      <button ref={btn} className={`qv-drive-select${place ? " open" : ""}`} title={t("storageScopeLabel")} onClick={toggle}>
        <span className="qv-drive-select-label">{current}</span>
        <span className="qv-drive-select-chev">▾</span>
      </button>
      {place &&
        createPortal(
          <div
            ref={menu}
            className="qv-scope-menu"
            style={{ position: "fixed", left: place.left, width: place.width, top: place.top, bottom: place.bottom }}
            onClick={(e) => e.stopPropagation()}
          >
            {options.map((o) => (
              <button
                key={o.value}
                className={`qv-scope-item${o.value === value ? " active" : ""}`}
                onClick={() => {
                  setPlace(null);
                  if (o.value !== value) onChange(o.value);
                }}
              >
                <span className="qv-scope-item-label">{o.label}</span>
                {o.value === value && <span className="qv-scope-item-check">✓</span>}
              </button>
            ))}
          </div>,
          document.body,
        )}
    </div>
  );
}
