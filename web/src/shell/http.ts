// Transport of the loopback HTTP host: POST /ipc/<name> for commands, POST /shell/<op> for the
// window operations, one Server-Sent Events stream (GET /events) for events.
import { openFolderChooser } from "./chooser";
import { EventHub, parseEnvelope, withProgress } from "./protocol";
import type { Shell, UpdateInfo } from "./shell";

async function post<T>(path: string, body: unknown): Promise<T> {
  let res: Response;
  try {
    res = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body ?? {}),
      credentials: "same-origin",
    });
  } catch (err) {
    throw `the native side cannot be reached: ${String(err)}`;
  }
  // A command's own failure comes back as 200 with an error envelope; anything else means the
  // host refused the request.
  if (res.status !== 200) throw `request refused (${res.status}): ${await res.text()}`;
  return parseEnvelope<T>(await res.text());
}

const EVENTS_READY_MS = 10000;

export function createHttpShell(): Shell {
  const hub = new EventHub();
  let ready: Promise<void> | null = null;

  const connect = (): Promise<void> => {
    if (ready) return ready;
    ready = new Promise<void>((resolve, reject) => {
      const source = new EventSource("/events");
      // Without the stream no result would ever arrive: a search or scan must fail visibly
      // instead of waiting forever. A refused stream fails at once, a silent one after a time.
      const fail = (why: string) => {
        clearTimeout(timer);
        source.close();
        ready = null;
        reject(`the event stream cannot be opened: ${why}`);
      };
      const timer = setTimeout(() => fail("no answer"), EVENTS_READY_MS);
      source.addEventListener("ready", () => {
        clearTimeout(timer);
        resolve();
      });
      source.onerror = () => {
        if (source.readyState === EventSource.CLOSED) fail("refused");
      };
      source.onmessage = (e: MessageEvent<string>) => hub.deliver(e.data);
    });
    return ready;
  };

  const invoke = <T>(name: string, args?: Record<string, unknown>) =>
    post<T>(`/ipc/${encodeURIComponent(name)}`, args ?? {});

  return {
    transport: "http",
    invoke,
    async listen<T>(event: string, handler: (payload: T) => void) {
      const stop = hub.add(event, handler as (p: unknown) => void);
      try {
        await connect();
      } catch (err) {
        stop();
        throw err;
      }
      return stop;
    },
    window: {
      async show() {},
      async setTitle(title: string) {
        document.title = title;
      },
    },
    async pickFolder(options) {
      const { labels: _labels, ...asked } = options ?? {};
      const answer = await post<{ answered: boolean; path?: string | null }>("/shell/dialog_open", asked);
      if (answer.answered) return typeof answer.path === "string" && answer.path !== "" ? answer.path : null;
      return openFolderChooser({ ...options, invoke });
    },
    convertFileSrc(path: string) {
      return `/asset?path=${encodeURIComponent(path)}`;
    },
    async restart() {
      await post<null>("/shell/restart", {});
      // The new process takes over the same port and session. Wait for the old one to go (or
      // two seconds), then for the new one to answer.
      const answers = async () => {
        try {
          return (await fetch("/", { cache: "no-store", credentials: "same-origin" })).ok;
        } catch {
          return false;
        }
      };
      const pause = () => new Promise((r) => setTimeout(r, 100));
      for (let i = 0; i < 20 && (await answers()); i++) await pause();
      for (let i = 0; i < 300 && !(await answers()); i++) await pause();
      location.reload();
    },
    updater: {
      check: () => post<UpdateInfo | null>("/shell/update_check", {}),
      downloadAndInstall: async (onEvent) => {
        await connect();
        await withProgress(hub, onEvent, () => post<null>("/shell/update_install", {}));
      },
    },
  };
}
