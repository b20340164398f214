// Items dragged inside the page travel under a private type, and only while a drag that this
// page started is under way: text dropped from another program can never pass for a move.

export const INTERNAL_MIME = "application/x-quorrelin-paths";

let activeDrag: string[] | null = null;

export function beginInternalDrag(dt: DataTransfer, paths: string[]): void {
  activeDrag = paths.slice();
  dt.setData(INTERNAL_MIME, JSON.stringify(paths));
  dt.effectAllowed = "move";
}

export function endInternalDrag(): void {
  activeDrag = null;
}

function hasType(dt: DataTransfer | null, type: string): boolean {
  if (!dt) return false;
  return Array.from(dt.types ?? []).includes(type);
}

/** During dragover the data is unreadable; the type list and our own flag decide. */
export function isInternalDrag(dt: DataTransfer | null): boolean {
  return activeDrag !== null && hasType(dt, INTERNAL_MIME);
}

export function carriesSystemFiles(dt: DataTransfer | null): boolean {
  return !isInternalDrag(dt) && (hasType(dt, "Files") || hasType(dt, "text/uri-list"));
}

/** The dragged paths of an internal drop, or null when the drop is not one of ours. */
export function readInternalPayload(dt: DataTransfer | null): string[] | null {
  if (!isInternalDrag(dt) || !dt) return null;
  try {
    const parsed: unknown = JSON.parse(dt.getData(INTERNAL_MIME));
    if (Array.isArray(parsed) && parsed.length > 0 && parsed.every((p) => typeof p === "string")) return parsed;
  } catch {
    /* unreadable payload: not a move */
  }
  return null;
}

/** Local paths of files dropped from the system: `file:` URIs, or a path the host attached. */
export function droppedLocalPaths(dt: DataTransfer | null): string[] {
  if (!dt) return [];
  const out: string[] = [];
  const seen = new Set<string>();
  const add = (p: string) => {
    if (p && !seen.has(p)) {
      seen.add(p);
      out.push(p);
    }
  };
  for (const f of Array.from(dt.files ?? [])) {
    const p = (f as File & { path?: unknown }).path;
    if (typeof p === "string") add(p);
  }
  const uris = hasType(dt, "text/uri-list") ? dt.getData("text/uri-list") : "";
  for (const line of uris.split(/\r?\n/)) {
    const t = line.trim();
    if (!t.startsWith("file://")) continue;
    try {
      const u = new URL(t);
      if (u.host === "" || u.host === "localhost") add(decodeURIComponent(u.pathname));
    } catch {
      /* not a URI */
    }
  }
  return out;
}
