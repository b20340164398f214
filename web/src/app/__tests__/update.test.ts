import { beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent } from "../../shell/shell";
import {
  backgroundWorkRunning,
  getUpdateState,
  initialUpdateSlice,
  installUpdate,
  nextProgress,
  scheduleUpdateCheck,
  setUpdateState,
  startCount,
  workEnded,
  workStarted,
  type WorkSnapshot,
} from "../update";
import { getState, resetStore } from "../store";
import { setAi } from "../ai-store";

const started = (contentLength?: number): DownloadEvent => ({
  event: "Started",
  data: contentLength === undefined ? {} : { contentLength },
});
const chunk = (chunkLength: number): DownloadEvent => ({ event: "Progress", data: { chunkLength } });
const finished: DownloadEvent = { event: "Finished" };

const percents = (events: DownloadEvent[]) => {
  let c = startCount;
  return events.map((e) => (c = nextProgress(c, e)).percent);
};

describe("update percentage", () => {
  it.each([
    ["two halves of 1,000 bytes: 50, capped at 99, then 100", [started(1000), chunk(500), chunk(500), finished], [0, 50, 99, 100]],
    ["no length: 0 until finished", [started(), chunk(500), chunk(500), finished], [0, 0, 0, 100]],
    ["1 byte of 200 rounds half up to 1", [started(200), chunk(1)], [0, 1]],
    ["just under a half rounds down", [started(1000), chunk(4)], [0, 0]],
    ["more than announced stays at 99", [started(10), chunk(30)], [0, 99]],
  ])("%s", (_name, events, expected) => {
    expect(percents(events)).toEqual(expected);
  });
});

describe("background work", () => {
  const idle: WorkSnapshot = {
    nameSearching: false,
    contentSearching: false,
    semanticSearching: false,
    duplicateScanning: false,
    kindListing: false,
    busyText: "",
    indexBuilding: false,
    classifying: false,
    applyingPlan: false,
    modelDownloading: false,
  };

  it("is seen in each running view, each AI run and in the busy notice", () => {
    expect(backgroundWorkRunning(idle)).toBe(false);
    const keys = ["nameSearching", "contentSearching", "semanticSearching", "duplicateScanning", "kindListing"] as const;
    const aiKeys = ["indexBuilding", "classifying", "applyingPlan", "modelDownloading"] as const;
    for (const key of [...keys, ...aiKeys])
      expect(backgroundWorkRunning({ ...idle, [key]: true })).toBe(true);
    expect(backgroundWorkRunning({ ...idle, busyText: "Pasting…" })).toBe(true);
  });

  it("is read from the page's store, where the AI runs keep their flags", () => {
    resetStore();
    expect(backgroundWorkRunning(getState())).toBe(false);
    for (const key of ["indexBuilding", "classifying", "applyingPlan", "modelDownloading"] as const) {
      setAi({ [key]: true });
      expect(backgroundWorkRunning(getState())).toBe(true);
      setAi({ [key]: false });
    }
  });

  it("counts registered work until each run has ended", () => {
    workStarted("export");
    workStarted("export");
    workEnded("export");
    expect(backgroundWorkRunning(idle)).toBe(true);
    workEnded("export");
    expect(backgroundWorkRunning(idle)).toBe(false);
    workEnded("export");
    workStarted("index-build");
    expect(backgroundWorkRunning(idle)).toBe(true);
    workEnded("index-build");
    expect(backgroundWorkRunning(idle)).toBe(false);
  });
});

describe("install", () => {
  beforeEach(() => setUpdateState({ ...initialUpdateSlice, pendingUpdate: { version: "1.0.0", body: "" } }));

  const deps = (over: Partial<Parameters<typeof installUpdate>[0]> = {}) => ({
    downloadAndInstall: vi.fn(async (on: (e: DownloadEvent) => void) => {
      on(started(1000));
      on(chunk(500));
      on(chunk(500));
      on(finished);
    }),
    restart: vi.fn(async () => {}),
    workRunning: () => false,
    onFailure: vi.fn(),
    ...over,
  });

  it("restarts at once when nothing runs", async () => {
    const d = deps();
    await installUpdate(d);
    expect(d.restart).toHaveBeenCalledTimes(1);
    expect(getUpdateState().updateProgress).toBe(100);
  });

  it("asks first while work runs, keeping the installed file for later", async () => {
    const d = deps({ workRunning: () => true });
    await installUpdate(d);
    expect(d.restart).not.toHaveBeenCalled();
    expect(getUpdateState()).toMatchObject({ updateInstalling: false, awaitingRestart: true });
  });

  it("reports a failure and offers the update again", async () => {
    const d = deps({
      downloadAndInstall: vi.fn(async (on: (e: DownloadEvent) => void) => {
        on(started(1000));
        on(chunk(500));
        throw "the update's signature does not match";
      }),
    });
    await installUpdate(d);
    expect(d.onFailure).toHaveBeenCalledWith("the update's signature does not match");
    expect(getUpdateState()).toMatchObject({ updateInstalling: false, updateProgress: 50 });
    expect(getUpdateState().pendingUpdate?.version).toBe("1.0.0");
    expect(d.restart).not.toHaveBeenCalled();
  });

  it("runs one install at a time and none without an offer", async () => {
    let release!: () => void;
    const d = deps({ downloadAndInstall: vi.fn(() => new Promise<void>((r) => (release = r))) });
    const first = installUpdate(d);
    await installUpdate(d);
    expect(d.downloadAndInstall).toHaveBeenCalledTimes(1);
    release();
    await first;
    setUpdateState({ ...initialUpdateSlice });
    await installUpdate(d);
    expect(d.downloadAndInstall).toHaveBeenCalledTimes(1);
  });
});

describe("update check", () => {
  it("runs once after 3 s, keeps the offer, and is cancelled with the root", async () => {
    vi.useFakeTimers();
    try {
      setUpdateState({ ...initialUpdateSlice });
      const check = vi.fn(async () => ({ version: "2.0.0", body: "notes" }));
      const offered = vi.fn();
      scheduleUpdateCheck(check, offered);
      await vi.advanceTimersByTimeAsync(2999);
      expect(check).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(check).toHaveBeenCalledTimes(1);
      expect(offered).toHaveBeenCalledTimes(1);
      expect(getUpdateState().pendingUpdate?.version).toBe("2.0.0");

      const cancel = scheduleUpdateCheck(check, offered);
      cancel();
      await vi.advanceTimersByTimeAsync(5000);
      expect(check).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
