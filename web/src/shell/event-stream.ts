// The loopback host's events: one Server-Sent Events stream per browser, shared by its tabs
// through a shared worker (event-stream.worker.ts); a browser without shared workers opens a
// stream per tab.
//
// Every event carries its number (the stream's `id:` field), and the ready message the number of
// events that came before the stream. A command's reply tells how many events the host had
// published when it answered (header X-QV-Events): the transport holds the reply until the
// stream has delivered those, so that a command's events reach the page before its reply does,
// as they do in the window, although they travel on another connection.
import { SESSION_PARAM } from "./session";

export type TabMessage = { kind: "open"; key: string } | { kind: "leave" };
export type StreamMessage =
  | { kind: "ready"; seq: number }
  | { kind: "event"; data: string; seq: number }
  | { kind: "failed"; why: string };

/** How long a reply waits for the events before it: a stream that is down must not hold it. */
const CATCH_UP_MS = 3000;
/** Without the stream no result would ever arrive: a silent one fails after this long. */
const READY_MS = 10000;

export class EventChannel {
  /** Resolves once the stream is ready. */
  readonly ready: Promise<void>;
  private delivered = -1;
  private waiters: Array<{ seq: number; done: () => void }> = [];
  private resolveReady!: () => void;
  private rejectReady!: (why: string) => void;
  private timer: ReturnType<typeof setTimeout>;
  /** Called once when the stream cannot be opened; the channel is then of no further use. */
  onFailed: (() => void) | null = null;

  constructor(private deliver: (data: string) => void) {
    this.ready = new Promise<void>((resolve, reject) => {
      this.resolveReady = resolve;
      this.rejectReady = reject;
    });
    this.timer = setTimeout(() => this.receive({ kind: "failed", why: "no answer" }), READY_MS);
  }

  receive(msg: StreamMessage): void {
    if (msg.kind === "failed") {
      clearTimeout(this.timer);
      this.rejectReady(`the event stream cannot be opened: ${msg.why}`);
      this.onFailed?.();
      return;
    }
    if (msg.kind === "ready") clearTimeout(this.timer);
    if (msg.kind === "event") this.deliver(msg.data);
    if (Number.isFinite(msg.seq)) this.delivered = Math.max(this.delivered, msg.seq);
    if (msg.kind === "ready") this.resolveReady();
    this.waiters = this.waiters.filter((w) => {
      if (w.seq > this.delivered) return true;
      w.done();
      return false;
    });
  }

  /** Resolves once event number `seq` was delivered (at once if the stream never opened). */
  caughtUp(seq: number): Promise<void> {
    if (this.delivered < 0 || seq <= this.delivered) return Promise.resolve();
    return new Promise<void>((resolve) => {
      const waiter = { seq, done: resolve };
      this.waiters.push(waiter);
      setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        resolve();
      }, CATCH_UP_MS);
    });
  }
}

export function openEventChannel(key: string, deliver: (data: string) => void): EventChannel {
  const channel = new EventChannel(deliver);
  const seqOf = (id: unknown) => (typeof id === "string" && id !== "" ? Number(id) : NaN);
  if (typeof SharedWorker === "undefined") {
    const source = new EventSource(`/events?${SESSION_PARAM}=${encodeURIComponent(key)}`);
    source.addEventListener("ready", (e) => channel.receive({ kind: "ready", seq: seqOf((e as MessageEvent | undefined)?.lastEventId) }));
    source.onmessage = (e: MessageEvent<string>) => channel.receive({ kind: "event", data: e.data, seq: seqOf(e.lastEventId) });
    // A dropped connection that the browser retries is not a failure; a refused one is.
    source.onerror = () => {
      if (source.readyState === EventSource.CLOSED) channel.receive({ kind: "failed", why: "refused" });
    };
    channel.onFailed = () => source.close();
    return channel;
  }
  const worker = new SharedWorker(new URL("./event-stream.worker.ts", import.meta.url), {
    type: "module",
    name: "qv-events",
  });
  const port = worker.port;
  port.onmessage = (m: MessageEvent<StreamMessage>) => channel.receive(m.data);
  channel.onFailed = () => {
    port.postMessage({ kind: "leave" } satisfies TabMessage);
    port.close();
  };
  port.start();
  port.postMessage({ kind: "open", key } satisfies TabMessage);
  addEventListener("pagehide", () => port.postMessage({ kind: "leave" } satisfies TabMessage));
  // A page restored from the back-forward cache joins again.
  addEventListener("pageshow", (e) => {
    if (e.persisted) port.postMessage({ kind: "open", key } satisfies TabMessage);
  });
  return channel;
}
