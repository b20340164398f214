// Paths stay text on this side: they are split and joined with the platform separator that
// `get_platform_info` reports ("/" until it is known).

const ANY_SEP = /[/\\]/;

function isBareDrive(p: string): boolean {
  return /^[A-Za-z]:$/.test(p);
}

/** A bare drive designator ("C:") would be drive-relative; the drive's root is meant. */
function driveRoot(p: string, sep: string): string {
  return isBareDrive(p) ? p + sep : p;
}

export function startsWithSep(p: string): boolean {
  return p.startsWith("/") || p.startsWith("\\");
}

/** The folder one level up: split at the platform separator only. */
export function goUpTarget(dir: string, sep: string): string {
  const parts = dir.split(sep).filter((s) => s !== "");
  parts.pop();
  if (parts.length === 0) return sep || "/";
  const joined = (dir.startsWith(sep) ? sep : "") + parts.join(sep);
  return driveRoot(joined, sep) || "/";
}

export interface Crumb {
  name: string;
  path: string;
}

export function crumbs(dir: string, sep: string): Crumb[] {
  const parts = dir.split(ANY_SEP).filter((s) => s !== "");
  const lead = startsWithSep(dir) ? sep : "";
  return parts.map((name, i) => ({ name, path: driveRoot(lead + parts.slice(0, i + 1).join(sep), sep) }));
}

export function stripTrailingSeps(p: string): string {
  let out = p;
  while (out.length > 1 && (out.endsWith("/") || out.endsWith("\\"))) out = out.slice(0, -1);
  return out;
}

/** The path less its last component, or the separator when nothing is left. */
export function parentOf(p: string, sep: string): string {
  const trimmed = stripTrailingSeps(p);
  const cut = Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\"));
  if (cut < 0) return sep;
  const head = stripTrailingSeps(trimmed.slice(0, cut));
  return head === "" || head === "/" || head === "\\" ? sep : head;
}

export function joinPath(dir: string, name: string, sep: string): string {
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

/** True when `path` is `root` or lies below it, compared by whole components. */
export function isSameOrInside(root: string, path: string, sep: string): boolean {
  const r = stripTrailingSeps(root);
  const p = stripTrailingSeps(path);
  if (r === p) return true;
  const prefix = r.endsWith(sep) || r.endsWith("/") ? r : r + sep;
  return p.startsWith(prefix);
}

/**
 * The paths of an internal drop that may move into `folder`: not the folder itself, nothing
 * already in it, and no folder into its own subtree.
 */
export function movablePaths(paths: string[], folder: string, sep: string): string[] {
  const dest = stripTrailingSeps(folder);
  return paths.filter((raw) => {
    const p = stripTrailingSeps(raw);
    if (p === dest) return false;
    if (parentOf(p, sep) === dest) return false;
    if (dest.startsWith(p + sep) || dest.startsWith(p + "\\")) return false;
    return true;
  });
}
