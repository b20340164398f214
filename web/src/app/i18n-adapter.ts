// Stand-in for the localisation module until it lands: the same surface, English only.
import { createElement, createContext, useContext, useSyncExternalStore, type ReactNode } from "react";

export const LANGUAGES = ["zh", "en", "ja", "de", "es", "fr", "ko"] as const;
export type Locale = (typeof LANGUAGES)[number];

export const LANGUAGE_MENU: { code: Locale; name: string; flag: string }[] = [
  { code: "zh", name: "简体中文", flag: "🇨🇳" },
  { code: "en", name: "English", flag: "🇺🇸" },
  { code: "ja", name: "日本語", flag: "🇯🇵" },
  { code: "de", name: "Deutsch", flag: "🇩🇪" },
  { code: "es", name: "Español", flag: "🇪🇸" },
  { code: "fr", name: "Français", flag: "🇫🇷" },
  { code: "ko", name: "한국어", flag: "🇰🇷" },
];

const EN: Record<string, string> = {
  appName: "Quorrelin",
  welcomeDesc: "AI-Powered Smart File Manager",
  loading: "Loading…",
  close: "Close",
  items: "items",
  selected: "selected",
  language: "Language",
  sidebar: "Sidebar",
  colName: "Name",
  colSize: "Size",
  colModified: "Modified",
  colDir: "Folder",
  goUp: "Up",
  createNew: "New",
  dedup: "Duplicates",
  scanDupFiles: "Scan for duplicate files",
  viewList: "List",
  viewGrid: "Grid",
  viewTree: "Tree",
  selectedN: "{count} selected",
  batchTag: "Tag",
  batchEncZip: "Encrypt",
  ctxExportEncZip: "Export encrypted ZIP",
  moveToBtn: "Move to",
  compressBtn: "Compress",
  deleteBtn: "Delete",
  privacyLocal: "Your files never leave this device · 100% local",
  renamed: "Renamed",
  renameFailed: "Rename failed: {error}",
  movedCount: "Moved {count} items",
  copiedFiles: "Copied {count} files",
  fail: "failed",
  busyPasting: "Copying/moving files…",
  dropToCopy: "Drop to copy files here",
  tagWork: "Work",
  tagImportant: "Important",
  tagFinance: "Finance",
  tagPersonal: "Personal",
};

let current: Locale = "en";
const subscribers = new Set<() => void>();

export function currentLocale(): Locale {
  return current;
}

export function translate(key: string, values?: Record<string, unknown>): string {
  let text = EN[key] ?? key;
  if (values) for (const [name, v] of Object.entries(values)) text = text.split(`{${name}}`).join(String(v));
  return text;
}

export function setLocale(code: Locale): void {
  current = code;
  try {
    localStorage.setItem("quorrelin-locale", code);
  } catch {
    /* storage unavailable: the choice lasts for this run */
  }
  subscribers.forEach((f) => f());
}

export async function initLocale(): Promise<Locale> {
  return current;
}

export function windowTitle(): string {
  return translate("appName");
}

interface I18n {
  locale: Locale;
  setLocale: (code: Locale) => void;
  t: typeof translate;
}

const Ctx = createContext<I18n | null>(null);

function subscribe(f: () => void) {
  subscribers.add(f);
  return () => subscribers.delete(f);
}

export function I18nProvider({ children }: { children: ReactNode }) {
  const locale = useSyncExternalStore(subscribe, currentLocale);
  return createElement(Ctx.Provider, { value: { locale, setLocale, t: translate } }, children);
}

export function useI18n(): I18n {
  const v = useContext(Ctx);
  return v ?? { locale: current, setLocale, t: translate };
}
