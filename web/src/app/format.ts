const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatSize(n: number): string {
  if (!n || n <= 0) return "0 B";
  const idx = Math.min(UNITS.length - 1, Math.floor(Math.log(n) / Math.log(1024)));
  const value = (n / Math.pow(1024, idx)).toFixed(1).replace(/\.0$/, "");
  return `${value} ${UNITS[idx]}`;
}

const dateFormats = new Map<string, [Intl.DateTimeFormat, Intl.DateTimeFormat]>();

export function formatTime(secs: number | null | undefined, locale: string): string {
  if (!secs) return "—";
  const tag = locale === "zh" ? "zh-CN" : "en-US";
  let f = dateFormats.get(tag);
  if (!f) {
    f = [
      new Intl.DateTimeFormat(tag, { year: "numeric", month: "2-digit", day: "2-digit" }),
      new Intl.DateTimeFormat(tag, { hour: "2-digit", minute: "2-digit" }),
    ];
    dateFormats.set(tag, f);
  }
  const d = new Date(secs * 1000);
  return `${f[0].format(d)} ${f[1].format(d)}`;
}

/** The lower-cased text after the last "." of the whole path; empty when there is none. */
export function extensionOf(path: string): string {
  const dot = path.lastIndexOf(".");
  return dot < 0 ? "" : path.slice(dot + 1).toLowerCase();
}

const KIND_TABLE: [string, string][] = [
  ["image", "png jpg jpeg gif bmp svg webp ico tiff heic heif avif"],
  ["video", "mp4 mov avi mkv wmv flv webm m4v 3gp"],
  ["audio", "mp3 wav flac aac ogg m4a wma opus aiff"],
  ["pdf", "pdf"],
  ["ofd", "ofd"],
  ["xps", "xps"],
  ["word", "doc docx odt rtf wps"],
  ["spreadsheet", "xls xlsx ods csv et"],
  ["presentation", "ppt pptx odp dps"],
  ["archive", "zip rar 7z tar gz bz2 xz dmg iso tgz zst"],
  ["app", "app exe msi deb rpm apk ipa dll so dylib"],
  ["log", "log"],
  ["database", "db sqlite sqlite3 mdb accdb dbf"],
  [
    "text",
    "txt md json xml yaml yml toml rs ts tsx js jsx py go java c cpp h sh bat ps1 html css scss sql swift kt rb php conf ini env",
  ],
];

const KIND_BY_EXT = new Map<string, string>();
for (const [kind, exts] of KIND_TABLE) for (const e of exts.split(" ")) KIND_BY_EXT.set(e, kind);

export function kindByExtension(path: string): string {
  return KIND_BY_EXT.get(extensionOf(path)) ?? "other";
}

export const THUMBNAIL_EXTENSIONS = new Set([
  "png", "jpg", "jpeg", "gif", "bmp", "webp", "svg", "ico", "avif", "tiff", "tif", "heic", "heif",
]);

export function isThumbnailCandidate(path: string, kind: string | undefined, isDir: boolean): boolean {
  if (isDir) return false;
  if (kind && kind !== "image") return false;
  return THUMBNAIL_EXTENSIONS.has(extensionOf(path));
}

export function iconKey(path: string, isDir: boolean, size: number): string {
  if (isDir) return `dir:${path}@${size}`;
  const ext = extensionOf(path);
  return ext ? `${ext}.${size}` : `file@${size}`;
}
