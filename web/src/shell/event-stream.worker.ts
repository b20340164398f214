// One event stream for every tab of this origin. A browser keeps at most six connections per
// host, so a stream per tab would leave the sixth tab without room for its commands; the tabs
// share this worker's one stream instead.
import type { StreamMessage, TabMessage } from "./event-stream";

// The shared worker's global scope, declared here: the worker library's types would clash with
// the page's in this one program.
const scope = globalThis as unknown as { onconnect: ((e: MessageEvent) => void) | null };

const tabs = new Set<MessagePort>();
let source: EventSource | null = null;
let sourceKey = "";
let ready = false;
let lastSeq = 0;

function broadcast(msg: StreamMessage) {
  for (const port of tabs) port.postMessage(msg);
}

function open(key: string) {
  if (source && key === sourceKey) return;
  source?.close();
  sourceKey = key;
  ready = false;
  source = new EventSource(`/events?session=${encodeURIComponent(key)}`);
  // Sent again after every reconnection; a tab resolves its first wait with it.
  source.addEventListener("ready", (e) => {
    ready = true;
    lastSeq = Number((e as MessageEvent).lastEventId);
    broadcast({ kind: "ready", seq: lastSeq });
  });
  source.onerror = () => {
    // Refused (not merely dropped and retried): every tab hears it, and the next one to ask
    // opens a new stream.
    if (source?.readyState !== EventSource.CLOSED) return;
    source = null;
    ready = false;
    broadcast({ kind: "failed", why: "refused" });
  };
  source.onmessage = (e: MessageEvent<string>) => {
    lastSeq = Number(e.lastEventId);
    broadcast({ kind: "event", data: e.data, seq: lastSeq });
  };
}

scope.onconnect = (e: MessageEvent) => {
  const port = e.ports[0];
  port.onmessage = (m: MessageEvent<TabMessage>) => {
    if (m.data.kind === "open") {
      tabs.add(port);
      open(m.data.key);
      if (ready) port.postMessage({ kind: "ready", seq: lastSeq } satisfies StreamMessage);
    } else if (m.data.kind === "leave") {
      tabs.delete(port);
      if (tabs.size === 0) {
        source?.close();
        source = null;
        ready = false;
      }
    }
  };
  port.start();
};
