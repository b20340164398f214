import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installShell, type Shell } from "../shell/shell";
import type { Locale } from "./keys";
import {
  currentLocale,
  initLocale,
  LEGACY_LOCALE_STORAGE_KEY,
  LOCALE_STORAGE_KEY,
  setLocale,
  subscribeLocale,
} from "./translate";

// What the native get_os_locale does in a test: reply with a value, reject, or (when the page
// runs without a shell) throw before any promise exists.
type OsLocale = string | null | number | "reject" | "throw";

function fakeShell(os: OsLocale): void {
  const invoke = vi.fn(async (name: string) => {
    if (name !== "get_os_locale") throw new Error(`unexpected command ${name}`);
    if (os === "reject") throw new Error("no locale");
    return os;
  });
  installShell({
    invoke: os === "throw" ? () => { throw new Error("shell transport not installed"); } : invoke,
  } as unknown as Shell);
}

function stored(): Record<string, string | null> {
  return {
    current: localStorage.getItem(LOCALE_STORAGE_KEY),
    legacy: localStorage.getItem(LEGACY_LOCALE_STORAGE_KEY),
  };
}

beforeEach(() => {
  localStorage.clear();
  // Start every case from a language that none of them expects.
  setLocale("ko");
  localStorage.clear();
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe("initLocale", () => {
  const cases: {
    what: string;
    current?: string;
    legacy?: string;
    os: OsLocale;
    browser?: string;
    expected: Locale;
    after: Record<string, string | null>;
  }[] = [
    { what: "system zh-Hant-TW", os: "zh-Hant-TW", expected: "zh", after: { current: null, legacy: null } },
    { what: "system pt-BR", os: "pt-BR", expected: "en", after: { current: null, legacy: null } },
    { what: "system DE-at", os: "DE-at", expected: "de", after: { current: null, legacy: null } },
    { what: "only the legacy key", legacy: "ja", os: "de-DE", expected: "ja", after: { current: "ja", legacy: "ja" } },
    { what: "unknown legacy code", legacy: "it", os: "fr-FR", expected: "fr", after: { current: null, legacy: "it" } },
    { what: "current key wins over legacy", current: "ko", legacy: "ja", os: "de", expected: "ko", after: { current: "ko", legacy: "ja" } },
    { what: "empty current key reads legacy", current: "", legacy: "de", os: "fr", expected: "de", after: { current: "de", legacy: "de" } },
    { what: "unknown current code is kept, system decides", current: "it", legacy: "ja", os: "es-MX", expected: "es", after: { current: "it", legacy: "ja" } },
    { what: "system null, browser language", os: null, browser: "ja-JP", expected: "ja", after: { current: null, legacy: null } },
    { what: "system rejects, browser language", os: "reject", browser: "fr-BE", expected: "fr", after: { current: null, legacy: null } },
    { what: "no shell, browser language", os: "throw", browser: "zh-SG", expected: "zh", after: { current: null, legacy: null } },
    { what: "system reply not text", os: 42, browser: "de", expected: "de", after: { current: null, legacy: null } },
    { what: "nothing known at all", os: "", browser: "", expected: "en", after: { current: null, legacy: null } },
  ];

  it.each(cases)("$what", async ({ current, legacy, os, browser, expected, after }) => {
    if (current !== undefined) localStorage.setItem(LOCALE_STORAGE_KEY, current);
    if (legacy !== undefined) localStorage.setItem(LEGACY_LOCALE_STORAGE_KEY, legacy);
    fakeShell(os);
    vi.spyOn(navigator, "language", "get").mockReturnValue(browser ?? "ko-KR");

    await expect(initLocale()).resolves.toBe(expected);
    expect(currentLocale()).toBe(expected);
    expect(stored()).toEqual(after);
  });

  it("follows the system when local storage throws", async () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    fakeShell("ja_JP.UTF-8");
    await expect(initLocale()).resolves.toBe("ja");
  });
});

describe("setLocale", () => {
  it("makes the code current at once, stores it and tells subscribers", () => {
    const seen: Locale[] = [];
    const stop = subscribeLocale(() => seen.push(currentLocale()));
    setLocale("fr");
    setLocale("fr");
    stop();
    setLocale("de");
    expect(seen).toEqual(["fr"]);
    expect(currentLocale()).toBe("de");
    expect(stored()).toEqual({ current: "de", legacy: null });
  });

  it("still switches when local storage cannot be written", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    expect(() => setLocale("es")).not.toThrow();
    expect(currentLocale()).toBe("es");
  });
});
