import { useEffect, useState } from "react";
import { shell } from "../shell/shell";
import { call } from "./native";
import { iconKey, isThumbnailCandidate, extensionOf, THUMBNAIL_EXTENSIONS } from "./format";

// Outline drawings on a 24 by 24 grid, stroked in the current text colour.
const PAGE = "M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z M14 3v5h5";

export const KIND_ICONS: Record<string, string> = {
  folder: "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z",
  image: "M4 5h16v14H4z M8.5 9a1.5 1.5 0 1 0 0 3a1.5 1.5 0 1 0 0-3 M4 17l5-5 4 4 3-3 4 4",
  video: "M3 6h13v12H3z M16 10l5-3v10l-5-3",
  audio: "M9 18V6l10-2v12 M4 18a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0-5 0 M14 16a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0-5 0",
  pdf: `${PAGE} M8 13h8 M8 16h5`,
  word: `${PAGE} M8 12l1.5 5 2.5-5 2.5 5 1.5-5`,
  spreadsheet: `${PAGE} M8 11h8v7H8z M8 14.5h8 M12 11v7`,
  presentation: "M3 4h18 M5 4v11h14V4 M12 15v4 M9 21l3-2 3 2",
  ofd: `${PAGE} M9 13a3 3 0 1 0 6 0a3 3 0 1 0-6 0`,
  xps: `${PAGE} M8 12l8 6 M16 12l-8 6`,
  archive: `${PAGE} M11 4v2h2v2h-2v2h2v2h-2`,
  text: `${PAGE} M8 12h8 M8 15h8 M8 18h5`,
  document: `${PAGE} M8 12h8 M8 15h8 M8 18h5`,
  other: PAGE,
  app: "M4 4h16v16H4z M4 8h16 M6.5 6h.01 M9 6h.01",
  log: `${PAGE} M8 12h2 M8 15h2 M12 12h4 M12 15h4`,
  database:
    "M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3z M4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6 M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3",
};

export const PLACE_ICONS: Record<string, string> = {
  home: "M3 11l9-7 9 7 M5 10v10h14V10 M10 20v-6h4v6",
  desktop: "M3 4h18v12H3z M8 20h8 M12 16v4",
  documents: `${PAGE} M8 12h8 M8 15h8`,
  downloads: "M12 3v12 M7 10l5 5 5-5 M4 19h16",
  pictures: KIND_ICONS.image,
  music: KIND_ICONS.audio,
  movies: "M3 5h18v14H3z M7 5v14 M17 5v14 M3 9h4 M3 15h4 M17 9h4 M17 15h4",
  cloud: "M7 18a4 4 0 0 1-.5-8A6 6 0 0 1 18 9a4.5 4.5 0 0 1-.5 9z",
  server: "M4 4h16v6H4z M4 14h16v6H4z M8 7h.01 M8 17h.01",
  trash: "M4 7h16 M9 7V4h6v3 M6 7l1 13h10l1-13 M10 11v6 M14 11v6",
};

export const ACTION_ICONS: Record<string, string> = {
  open: "M14 4h6v6 M20 4l-9 9 M18 14v6H4V6h6",
  rename: "M4 20h4L19 9l-4-4L4 16z M13 7l4 4",
  copy: "M8 8h12v12H8z M4 16V4h12",
  paste: "M9 4h6v3H9z M7 5H5v16h14V5h-2",
  cut: "M6 6a2.5 2.5 0 1 0 0 .01 M6 18a2.5 2.5 0 1 0 0 .01 M8 7.5L20 18 M8 16.5L20 6",
  move: "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z M9 13h6 M13 11l2 2-2 2",
  compress: KIND_ICONS.archive,
  decompress: `${PAGE} M12 11v7 M9 15l3 3 3-3`,
  encrypt: "M5 11h14v10H5z M8 11V7a4 4 0 0 1 8 0v4 M12 15v2",
  decrypt: "M5 11h14v10H5z M8 11V7a4 4 0 0 1 7.5-2 M12 15v2",
  hash: "M5 9h14 M5 15h14 M10 4L8 20 M16 4l-2 16",
  delete: PLACE_ICONS.trash,
  restore: "M4 12a8 8 0 1 0 3-6.2 M4 4v5h5",
};

export function Outline({ d, size = 24, className }: { d: string; size?: number; className?: string }) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.7}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d={d} />
    </svg>
  );
}

// Icons from the native side, one per icon key for the whole run. A key whose fetch failed is
// not asked again during this run, so a folder of many items cannot flood the native side.
const iconCache = new Map<string, string>();
const pending = new Map<string, Promise<string>>();
const failed = new Set<string>();

export function resetIconCacheForTests(): void {
  iconCache.clear();
  pending.clear();
  failed.clear();
}

export function useFileIcon(path: string, isDir: boolean, size: number, nativeIsDir?: boolean): string | null {
  const key = iconKey(path, isDir, size);
  const [img, setImg] = useState<string | null>(() => iconCache.get(key) ?? null);
  useEffect(() => {
    const hit = iconCache.get(key);
    if (hit) {
      setImg(hit);
      return;
    }
    setImg(null);
    if (failed.has(key)) return;
    let live = true;
    let req = pending.get(key);
    if (!req) {
      req = call<string>("get_file_icon", { path, size, isDir: nativeIsDir }).then(
        (url) => {
          pending.delete(key);
          if (typeof url !== "string" || !url.startsWith("data:image/")) throw "not an image";
          iconCache.set(key, url);
          return url;
        },
        (err) => {
          pending.delete(key);
          failed.add(key);
          console.warn("[icon] fallback to svg:", path, err);
          throw err;
        },
      );
      pending.set(key, req);
    }
    req.then(
      (url) => live && setImg(url),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [key, path, size, nativeIsDir]);
  return img;
}

function Thumb({ path, className, onFail }: { path: string; className: string; onFail: () => void }) {
  let src: string | null = null;
  try {
    src = shell().convertFileSrc(path);
  } catch {
    src = null;
  }
  useEffect(() => {
    if (src === null) onFail();
  }, [src, onFail]);
  if (src === null) return null;
  return <img className={className} src={src} loading="lazy" draggable={false} alt="" onError={onFail} />;
}

interface EntryIconProps {
  kind: string;
  isDir: boolean;
  path: string;
}

function useIconChoice(kind: string, isDir: boolean, path: string, grid: boolean) {
  const [thumbFailed, setThumbFailed] = useState(false);
  const thumb = !thumbFailed && isThumbnailCandidate(path, kind, isDir);
  const sys = useFileIcon(path, isDir, 48);
  const k = isDir ? "folder" : KIND_ICONS[kind] ? kind : "other";
  return { thumb, sys, k, fail: () => setThumbFailed(true), grid };
}

export function EntryIcon({ kind, isDir, path }: EntryIconProps) {
  const c = useIconChoice(kind, isDir, path, false);
  if (c.thumb) return <Thumb path={path} className="qv-icon qv-icon-thumb" onFail={c.fail} />;
  if (c.sys) return <img className="qv-icon qv-icon-sys" src={c.sys} width={24} height={24} alt="" draggable={false} />;
  return (
    <span className={`qv-icon qv-icon-${c.k}`}>
      <Outline d={KIND_ICONS[c.k]} />
    </span>
  );
}

export function GridEntryIcon({ kind, isDir, path }: EntryIconProps) {
  const c = useIconChoice(kind, isDir, path, true);
  if (c.thumb) return <Thumb path={path} className="qv-grid-icon qv-grid-thumb" onFail={c.fail} />;
  if (c.sys) return <img className="qv-grid-icon qv-icon-sys" src={c.sys} width={32} height={32} alt="" draggable={false} />;
  return (
    <span className={`qv-grid-icon qv-icon-${c.k}`}>
      <Outline d={KIND_ICONS[c.k]} size={34} />
    </span>
  );
}

export function SmallFileIcon({ path }: { path: string }) {
  const [thumbFailed, setThumbFailed] = useState(false);
  const sys = useFileIcon(path, false, 48);
  if (!thumbFailed && THUMBNAIL_EXTENSIONS.has(extensionOf(path)))
    return <Thumb path={path} className="qv-thumb" onFail={() => setThumbFailed(true)} />;
  if (sys) return <img className="qv-icon qv-icon-sys" src={sys} width={24} height={24} alt="" draggable={false} />;
  return <Outline d={PAGE} size={14} className="qv-icon qv-icon-other" />;
}
