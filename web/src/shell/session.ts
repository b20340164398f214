// The loopback host's session key. The printed address is traded once for a key that the host
// hands over in the redirect's fragment (never sent over the network again by the browser). The
// page keeps it in local storage, which belongs to this origin (scheme, host and port) alone, and
// sends it with every request for data: cookies are shared by every port of 127.0.0.1, so any
// other local program could replay a cookie, but none can read this storage.
const STORAGE_KEY = "qv-session";
const FRAGMENT = /^#qv-session=([0-9a-f]{64})$/;

let memory: string | null = null;

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** Moves a key arriving in the address's fragment into storage and out of the address bar. */
export function adoptSessionFromAddress(): void {
  if (typeof location === "undefined" || (location.protocol !== "http:" && location.protocol !== "https:")) return;
  const m = FRAGMENT.exec(location.hash);
  if (!m) return;
  memory = m[1];
  storage()?.setItem(STORAGE_KEY, m[1]);
  history.replaceState(history.state, "", location.pathname + location.search);
}

/** The key of this origin, or "" when the page was never opened through the printed address. */
export function sessionKey(): string {
  return storage()?.getItem(STORAGE_KEY) ?? memory ?? "";
}

export const SESSION_HEADER = "X-QV-Session";
export const SESSION_PARAM = "session";
