// Transport of the desktop window: a WebKit script message handler with reply carries commands
// and window operations; the native side delivers events by calling window.__qvEvent with the
// message as one JSON string.
import { EventHub, parseEnvelope, withProgress } from "./protocol";
import type { Shell, UpdateInfo } from "./shell";

interface Bridge {
  postMessage(message: string): Promise<string>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { qv?: Bridge } };
    __qvEvent?: (message: string) => void;
  }
}

export function hasWindowBridge(): boolean {
  return typeof window !== "undefined" && !!window.webkit?.messageHandlers?.qv;
}

export function createWindowShell(): Shell {
  const bridge = window.webkit!.messageHandlers!.qv!;
  const hub = new EventHub();
  window.__qvEvent = (message: string) => hub.deliver(message);

  const send = async <T>(msg: Record<string, unknown>): Promise<T> => {
    let text: string;
    try {
      text = await bridge.postMessage(JSON.stringify(msg));
    } catch (err) {
      throw String(err);
    }
    return parseEnvelope<T>(text);
  };
  const op = <T>(name: string, args: Record<string, unknown> = {}) =>
    send<T>({ kind: "shell", op: name, args: JSON.stringify(args) });

  return {
    transport: "window",
    invoke: <T>(name: string, args?: Record<string, unknown>) =>
      send<T>({ kind: "invoke", name, args: JSON.stringify(args ?? {}) }),
    async listen<T>(event: string, handler: (payload: T) => void) {
      return hub.add(event, handler as (p: unknown) => void);
    },
    window: {
      show: () => op<void>("show"),
      setTitle: (title: string) => op<void>("set_title", { title }),
    },
    async pickFolder(options) {
      const { labels: _labels, ...asked } = options ?? {};
      const answer = await op<{ answered: boolean; path?: string | null }>("dialog_open", asked);
      return typeof answer.path === "string" && answer.path !== "" ? answer.path : null;
    },
    convertFileSrc(path: string) {
      return `asset://localhost/${encodeURIComponent(path)}`;
    },
    restart: () => op<void>("restart"),
    updater: {
      check: () => op<UpdateInfo | null>("update_check"),
      downloadAndInstall: (onEvent) => withProgress(hub, onEvent, () => op<null>("update_install")),
    },
  };
}
