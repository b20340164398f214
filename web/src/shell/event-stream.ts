// The loopback host's events: one Server-Sent Events stream per browser, shared by its tabs
// through a shared worker (event-stream.worker.ts); a browser without shared workers opens a
// stream per tab.
import { SESSION_PARAM } from "./session";

export type TabMessage = { kind: "open"; key: string } | { kind: "leave" };
export type StreamMessage = { kind: "ready" } | { kind: "event"; data: string };

export interface EventChannel {
  /** Resolves once the stream is ready. */
  ready: Promise<void>;
}

export function openEventChannel(key: string, deliver: (data: string) => void): EventChannel {
  if (typeof SharedWorker === "undefined") {
    return {
      ready: new Promise<void>((resolve) => {
        const source = new EventSource(`/events?${SESSION_PARAM}=${encodeURIComponent(key)}`);
        source.addEventListener("ready", () => resolve());
        source.onmessage = (e: MessageEvent<string>) => deliver(e.data);
      }),
    };
  }
  const worker = new SharedWorker(new URL("./event-stream.worker.ts", import.meta.url), {
    type: "module",
    name: "qv-events",
  });
  const port = worker.port;
  const ready = new Promise<void>((resolve) => {
    port.onmessage = (m: MessageEvent<StreamMessage>) => {
      if (m.data.kind === "ready") resolve();
      else deliver(m.data.data);
    };
  });
  port.start();
  port.postMessage({ kind: "open", key } satisfies TabMessage);
  addEventListener("pagehide", () => port.postMessage({ kind: "leave" } satisfies TabMessage));
  // A page restored from the back-forward cache joins again.
  addEventListener("pageshow", (e) => {
    if (e.persisted) port.postMessage({ kind: "open", key } satisfies TabMessage);
  });
  return { ready };
}
