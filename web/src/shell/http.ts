// Transport of the loopback HTTP host: POST /ipc/<name> for commands, POST /shell/<op> for the
// window operations, one Server-Sent Events stream (GET /events) for events. Every request
// carries the session key (session.ts).
import { openFolderChooser } from "./chooser";
import { type EventChannel, openEventChannel } from "./event-stream";
import { EventHub, parseEnvelope, withProgress } from "./protocol";
import { SESSION_HEADER, SESSION_PARAM, openSession, sessionKey, sessionRefusal, sessionSettled } from "./session";
import type { Shell, UpdateInfo } from "./shell";

/** Names the process that answered; a restarted program answers with another. */
const INSTANCE_HEADER = "X-QV-Instance";

// At once, before anything else of the page reads the address.
void openSession();

async function post<T>(path: string, body: unknown, channel: EventChannel | null = null): Promise<T> {
  await openSession();
  const refused = sessionRefusal();
  if (refused !== null) throw refused;
  let res: Response;
  try {
    res = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", [SESSION_HEADER]: sessionKey() },
      body: JSON.stringify(body ?? {}),
      credentials: "omit",
    });
  } catch (err) {
    throw `the native side cannot be reached: ${String(err)}`;
  }
  // A command's own failure comes back as 200 with an error envelope; anything else means the
  // host refused the request.
  if (res.status !== 200) throw `request refused (${res.status}): ${await res.text()}`;
  const text = await res.text();
  const before = Number(res.headers.get("X-QV-Events") ?? "");
  if (channel && Number.isFinite(before)) await channel.caughtUp(before);
  return parseEnvelope<T>(text);
}

export function createHttpShell(): Shell {
  const hub = new EventHub();
  let channel: EventChannel | null = null;

  const connect = (): Promise<void> => {
    if (channel) return channel.ready;
    if (!sessionSettled()) return openSession().then(connect);
    const refused = sessionRefusal();
    if (refused !== null) return Promise.reject(refused);
    const opened = openEventChannel(sessionKey(), (data) => hub.deliver(data));
    channel = opened;
    // A stream that could not be opened is forgotten, so that the next listen tries again.
    opened.ready.catch(() => {
      if (channel === opened) channel = null;
    });
    return opened.ready;
  };

  const invoke = <T>(name: string, args?: Record<string, unknown>) =>
    post<T>(`/ipc/${encodeURIComponent(name)}`, args ?? {}, channel);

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
      return `/asset?path=${encodeURIComponent(path)}&${SESSION_PARAM}=${encodeURIComponent(sessionKey())}`;
    },
    async restart() {
      // The new process takes over the listening socket itself, the session with it: the page
      // reloads once a process other than the one that was asked answers on it.
      const instance = async () => {
        try {
          const res = await fetch("/", { method: "HEAD", cache: "no-store", credentials: "omit" });
          return res.ok ? res.headers.get(INSTANCE_HEADER) : null;
        } catch {
          return null;
        }
      };
      const asked = await instance();
      await post<null>("/shell/restart", {});
      const pause = () => new Promise((r) => setTimeout(r, 100));
      for (let i = 0; i < 300; i++) {
        const now = await instance();
        if (now !== null && now !== asked) break;
        await pause();
      }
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
