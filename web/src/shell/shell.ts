// The one interface between the page and the native side. Two transports carry it: the
// desktop window (WebKit script message handler, events by evaluated script) and the loopback
// HTTP host (POST /ipc/<name>, events over Server-Sent Events). Nothing else in the page talks
// to the native side.

export type Unlisten = () => void;

export interface Shell {
  /** Runs a native command; resolves with its JSON reply, rejects with the bare error text. */
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes to a native event; resolves once the event stream is ready. */
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten>;
  window: {
    show(): Promise<void>;
    setTitle(title: string): Promise<void>;
  };
  /**
   * Asks the user for a folder; null when cancelled. `labels` are the button texts of the
   * in-page chooser that the loopback host shows (the window uses the system's dialog).
   */
  pickFolder(options?: {
    title?: string;
    defaultPath?: string;
    labels?: { up?: string; choose?: string; cancel?: string; empty?: string };
  }): Promise<string | null>;
  /** A URL under which the page may load a local file (images, video, audio). */
  convertFileSrc(path: string): string;
  restart(): Promise<void>;
  updater: {
    check(): Promise<UpdateInfo | null>;
    /** Downloads, verifies and installs the offer of the last check, reporting each step. */
    downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void>;
  };
  /** "window" in the desktop window, "http" in a browser on the loopback host. */
  readonly transport: "window" | "http";
}

export interface UpdateInfo {
  version: string;
  date?: string;
  body?: string;
}

/** The download's steps as the native updater sends them ("update-progress" events). */
export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number } }
  | { event: "Progress"; data?: { chunkLength?: number } }
  | { event: "Finished"; data?: undefined };

import { createHttpShell } from "./http";
import { createWindowShell, hasWindowBridge } from "./window";

let current: Shell | null = null;

function detectTransport(): Shell {
  return hasWindowBridge() ? createWindowShell() : createHttpShell();
}

/** The shell of this page; the transport is chosen once, from what the page was loaded in. */
export function shell(): Shell {
  if (current) return current;
  current = detectTransport();
  return current;
}

/** Tests and the transports install the implementation. */
export function installShell(s: Shell): void {
  current = s;
}
