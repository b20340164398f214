import { isLocale, type Locale, type UiKey } from "./keys";
import { UiStrings } from "./strings";
import { shell } from "../shell/shell";

export type TranslateValues = Readonly<Record<string, string | number | bigint | boolean>>;

export const LOCALE_STORAGE_KEY = "quorrelin-locale";
/** Written by the program under its earlier name; only ever read. */
export const LEGACY_LOCALE_STORAGE_KEY = "corvant-locale";

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function ownText(table: unknown, key: string): string | undefined {
  if (table === null || typeof table !== "object" || !Object.hasOwn(table, key)) return undefined;
  const text = (table as Record<string, unknown>)[key];
  return typeof text === "string" ? text : undefined;
}

/**
 * The text of a key in one language. Values are put in a single pass, so a value that itself
 * looks like "{name}" (a file called that, say) is shown as it is and never expanded.
 */
export function translateIn(locale: Locale, key: UiKey, values?: TranslateValues): string {
  const text =
    ownText(UiStrings[locale], key) ?? ownText(UiStrings.zh, key) ?? (key as string);
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

function browserLanguage(): string {
  const lang = typeof navigator === "undefined" ? undefined : navigator.language;
  return typeof lang === "string" ? lang : "";
}

/** Maps any locale text ("zh-Hant-TW", "DE-at", "pt-BR", "") to one of the seven codes. */
export function normalizeLocale(text: string | null | undefined): Locale {
  const lower = (text ?? "").toLowerCase();
  for (const code of ["zh", "ja", "de", "es", "fr", "ko"] as const) {
    if (lower.startsWith(code)) return code;
  }
  return "en";
}

// The first render already uses a plausible language; the start-up replaces it through
// initLocale once the stored choice and the system locale are known.
let current: Locale = normalizeLocale(browserLanguage());
const listeners = new Set<() => void>();

function makeCurrent(code: Locale): void {
  if (code === current) return;
  current = code;
  for (const listener of [...listeners]) listener();
}

export function currentLocale(): Locale {
  return current;
}

/** Calls the listener after every change of the current language; returns the unsubscribe. */
export function subscribeLocale(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function translate(key: UiKey, values?: TranslateValues): string {
  return translateIn(current, key, values);
}

// Local storage may be missing or throw (private mode, disabled storage); the language then
// simply follows the system at each start.
function readStored(name: string): string | null {
  try {
    return globalThis.localStorage?.getItem(name) ?? null;
  } catch {
    return null;
  }
}

function writeStored(name: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(name, value);
  } catch {
    // ignored on purpose, see above
  }
}

async function systemLocale(): Promise<string> {
  try {
    const reply = await shell().invoke<unknown>("get_os_locale");
    return typeof reply === "string" ? reply : "";
  } catch {
    return "";
  }
}

/**
 * Chooses the language at start-up: the stored choice, else the one stored under the earlier
 * name (copied to the current key), else the system locale, else the browser's language.
 * Only an explicit choice is ever stored.
 */
export async function initLocale(): Promise<Locale> {
  let stored = readStored(LOCALE_STORAGE_KEY);
  if (!stored) {
    const legacy = readStored(LEGACY_LOCALE_STORAGE_KEY);
    if (isLocale(legacy)) {
      stored = legacy;
      writeStored(LOCALE_STORAGE_KEY, legacy);
    }
  }
  if (isLocale(stored)) {
    makeCurrent(stored);
    return stored;
  }
  const chosen = normalizeLocale((await systemLocale()) || browserLanguage());
  makeCurrent(chosen);
  return chosen;
}

/** The user's pick: takes effect at once and is remembered for the next start. */
export function setLocale(code: Locale): void {
  makeCurrent(code);
  writeStored(LOCALE_STORAGE_KEY, code);
}

/** The window title: the product name, which only the Chinese table extends. */
export function windowTitle(locale: Locale = current): string {
  return translateIn(locale, "appName");
}

/** Sets the window title for the current language; a failing or absent shell is ignored. */
export async function applyWindowTitle(): Promise<void> {
  try {
    await shell().window.setTitle(windowTitle());
  } catch {
    // the title is cosmetic
  }
}

/** The locale that dates and numbers are formatted with. */
export function dateLocale(locale: Locale = current): "zh-CN" | "en-US" {
  return locale === "zh" ? "zh-CN" : "en-US";
}

