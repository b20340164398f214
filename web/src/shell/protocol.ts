// What both transports share: the reply envelope and the event hub. The native side answers
// every call with {"ok":true,"value":...} or {"ok":false,"error":"..."} and sends every event
// as {"event":"<name>","payload":...}.
import type { DownloadEvent, Unlisten } from "./shell";

export type Envelope = { ok: true; value: unknown } | { ok: false; error: string };

/** The value of a reply; throws the bare error text (a string, not an Error) on failure. */
export function unwrap<T>(envelope: unknown): T {
  if (envelope && typeof envelope === "object" && "ok" in envelope) {
    const e = envelope as Envelope;
    if (e.ok === true) return e.value as T;
    if (e.ok === false) throw typeof e.error === "string" ? e.error : String(e.error);
  }
  throw "malformed reply from the native side";
}

export function parseEnvelope<T>(text: string): T {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw "malformed reply from the native side";
  }
  return unwrap<T>(parsed);
}

type Handler = (payload: unknown) => void;

export class EventHub {
  private handlers = new Map<string, Set<Handler>>();

  add(event: string, handler: Handler): Unlisten {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // Wrapped so that the same function listening twice gets two independent subscriptions.
    const entry: Handler = (p) => handler(p);
    set.add(entry);
    return () => {
      set!.delete(entry);
    };
  }

  /** Delivers one message text; malformed messages are dropped. */
  deliver(text: string): void {
    let msg: unknown;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    const { event, payload } = msg as { event?: unknown; payload?: unknown };
    if (typeof event !== "string") return;
    const set = this.handlers.get(event);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(payload);
      } catch (err) {
        console.error(err);
      }
    }
  }
}

/** Runs the install call with the download's progress events routed to `onEvent` meanwhile. */
export async function withProgress(
  hub: EventHub,
  onEvent: ((e: DownloadEvent) => void) | undefined,
  run: () => Promise<unknown>,
): Promise<void> {
  const stop = onEvent ? hub.add("update-progress", (p) => onEvent(p as DownloadEvent)) : () => {};
  try {
    await run();
  } finally {
    stop();
  }
}
