// The loopback host's session key. The program prints one address, `/?token=<32 hex>`; the page
// it opens trades the token for the key with a POST and receives the key in the response body,
// so the key is never part of an address (addresses end up in the browser's history, session
// and favicon files). The page keeps it in local storage, which belongs to this origin (scheme,
// host and port) alone, and sends it with every request for data: cookies are shared by every
// port of 127.0.0.1, so any other local program could replay a cookie, but none can read this
// storage. Nothing in an address ever replaces a stored key.
const STORAGE_KEY = "qv-session";
const TOKEN = /^[0-9a-f]{32}$/;
const KEY = /^[0-9a-f]{64}$/;
export const TOKEN_HEADER = "X-QV-Token";
// The trade's answer clears this origin's storage (whatever another server left on this port
// goes with it); the page's own settings are put back.
const KEPT_ACROSS_TRADE = ["quorrelin-locale"];

let memory: string | null = null;
let refusal: string | null = null;
let opened: Promise<void> | null = null;
let settled = false;

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function isWebPage(): boolean {
  return typeof location !== "undefined" && (location.protocol === "http:" || location.protocol === "https:");
}

// The page registers no service worker: any one found here was left by another server that
// once answered on this port, and would see every request of the page.
function dropServiceWorkers(): void {
  const sw = typeof navigator !== "undefined" ? navigator.serviceWorker : undefined;
  sw?.getRegistrations()
    .then((all) => Promise.all(all.map((r) => r.unregister())))
    .catch(() => {});
}

// The printed address's token, taken out of the address bar; null when there is none.
function takeToken(): string | null {
  if (!isWebPage()) return null;
  dropServiceWorkers();
  const params = new URLSearchParams(location.search);
  const token = params.get("token");
  if (token === null) return null;
  params.delete("token");
  const rest = params.toString();
  history.replaceState(history.state, "", location.pathname + (rest ? `?${rest}` : "") + location.hash);
  return TOKEN.test(token) ? token : null;
}

async function trade(token: string): Promise<void> {
  const kept = KEPT_ACROSS_TRADE.map((name) => [name, storage()?.getItem(name) ?? null] as const);
  let res: Response;
  try {
    res = await fetch("/session", { method: "POST", headers: { [TOKEN_HEADER]: token }, credentials: "omit", cache: "no-store" });
  } catch (err) {
    refusal = `the native side cannot be reached: ${String(err)}`;
    return;
  }
  if (res.status !== 200) {
    // A page that already holds a key (this browser used the address before) goes on with it.
    refusal = `request refused (${res.status}): ${await res.text()}`;
    return;
  }
  let key: unknown = null;
  try {
    key = ((await res.json()) as { key?: unknown }).key;
  } catch {
    // refused below
  }
  if (typeof key !== "string" || !KEY.test(key)) {
    refusal = "malformed reply from the native side";
    return;
  }
  memory = key;
  try {
    const s = storage();
    s?.setItem(STORAGE_KEY, key);
    for (const [name, value] of kept) if (value !== null && s?.getItem(name) === null) s?.setItem(name, value);
  } catch {
    // storage refused: the key lives in memory for this page
  }
}

/**
 * Trades the printed address's token for the session key, once per page; resolves when the
 * page holds the key it will use (or none).
 */
export function openSession(): Promise<void> {
  if (!opened) {
    const token = takeToken();
    if (token === null) {
      settled = true;
      opened = Promise.resolve();
    } else {
      opened = trade(token).finally(() => {
        settled = true;
      });
    }
  }
  return opened;
}

/** Whether openSession() has finished, so that the key can be read at once. */
export function sessionSettled(): boolean {
  return settled;
}

/** The key of this origin, or "" when the page was never opened through the printed address. */
export function sessionKey(): string {
  let stored: string | null = null;
  try {
    stored = storage()?.getItem(STORAGE_KEY) ?? null;
  } catch {
    stored = null;
  }
  return memory ?? stored ?? "";
}

/** Why the page holds no key, when a trade was tried and failed; null otherwise. */
export function sessionRefusal(): string | null {
  return sessionKey() === "" ? refusal : null;
}

export const SESSION_HEADER = "X-QV-Session";
export const SESSION_PARAM = "session";
