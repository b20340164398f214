import { afterEach, describe, expect, it } from "vitest";
import type { Locale, UiKey } from "./keys";
import {
  categoryLabel,
  defaultTagList,
  kindLabel,
  placeLabel,
  volumeTypeLabel,
} from "./labels";
import { UiStrings } from "./strings";
import {
  dateLocale,
  normalizeLocale,
  setLocale,
  translate,
  translateIn,
  windowTitle,
  type TranslateValues,
} from "./translate";

afterEach(() => {
  setLocale("en");
  localStorage.clear();
});

describe("lookup and fallback", () => {
  const cases: [string, Locale, string, string][] = [
    ["full table", "en", "cancel", "Cancel"],
    ["Chinese", "zh", "zipWrongPass", "密码错误，解密失败"],
    ["partial table, translated key", "ja", "zipWrongPass", "パスワードが違います。復号できませんでした"],
    ["partial table, key it leaves to English", "es", "zipWrongPass", "Wrong password — decryption failed"],
    ["partial table, AI text left to English", "ko", "aiFailed", "AI Analysis Failed"],
    ["added key, English", "en", "ctxBuildIndex", "Build AI index for this folder"],
    ["added key, German", "de", "ctxBuildIndex", "KI-Index für diesen Ordner erstellen"],
    ["key no table holds", "fr", "noSuchKey", "noSuchKey"],
    ["inherited object member is no key", "en", "constructor", "constructor"],
    ["inherited object member is no key", "zh", "toString", "toString"],
  ];
  it.each(cases)("%s (%s %s)", (_what, locale, key, expected) => {
    setLocale(locale);
    expect(translate(key as UiKey)).toBe(expected);
    expect(translateIn(locale, key as UiKey)).toBe(expected);
  });

  it("an unknown current code falls back to Chinese", () => {
    setLocale("xx" as Locale);
    expect(translate("cancel")).toBe(UiStrings.zh.cancel);
  });
});

describe("placeholders", () => {
  const cases: [string, UiKey, TranslateValues | undefined, string][] = [
    ["a number", "movedCount", { count: 3 }, "Moved 3 items"],
    ["no values", "movedCount", undefined, "Moved {count} items"],
    ["placeholder without a value stays", "encZipProgress", { done: 2 }, "Packing 2/{total}…"],
    ["value without a placeholder is ignored", "renamed", { name: "x" }, "Renamed"],
    ["several placeholders", "aiEmptySearchedIn", { query: "tax", roots: "Docs", count: 12 },
      'Searched "tax" in Docs (12 files)'],
    ["a value that looks like a placeholder is not expanded", "aiEmptySearchedIn",
      { query: "{roots}", roots: "{count}", count: 1 }, 'Searched "{roots}" in {count} (1 files)'],
    ["replacement patterns in a value are literal", "restored", { name: "a$&b$1$$" }, "Restored: a$&b$1$$"],
    ["markup in a value stays text", "previewTitle", { name: "<img src=x onerror=alert(1)>" },
      "Preview: <img src=x onerror=alert(1)>"],
    ["zero and false are values", "selectedN", { count: 0 }, "0 selected"],
  ];
  it.each(cases)("%s", (_what, key, values, expected) => {
    expect(translateIn("en", key, values)).toBe(expected);
  });

  it("inherited members of the values are no values", () => {
    expect(translateIn("en", "restored", Object.create({ name: "inherited" }))).toBe("Restored: {name}");
  });
});

describe("normalizeLocale", () => {
  const cases: [string | null | undefined, Locale][] = [
    ["zh-Hant-TW", "zh"],
    ["zh_CN.UTF-8", "zh"],
    ["pt-BR", "en"],
    ["DE-at", "de"],
    ["ja", "ja"],
    ["es-419", "es"],
    ["fr_CA", "fr"],
    ["ko-KR", "ko"],
    ["en-GB", "en"],
    ["", "en"],
    [null, "en"],
    [undefined, "en"],
  ];
  it.each(cases)("%s → %s", (text, code) => {
    expect(normalizeLocale(text)).toBe(code);
  });
});

describe("window title and date locale", () => {
  it.each(["en", "ja", "de", "es", "fr", "ko"] as Locale[])("%s keeps the plain product name", (code) => {
    expect(windowTitle(code)).toBe("Quorrelin");
    expect(dateLocale(code)).toBe("en-US");
  });

  it("Chinese extends the title and formats dates in Chinese", () => {
    expect(windowTitle("zh")).toBe(UiStrings.zh.appName);
    expect(windowTitle("zh")).not.toBe("Quorrelin");
    expect(dateLocale("zh")).toBe("zh-CN");
    setLocale("zh");
    expect(windowTitle()).toBe(UiStrings.zh.appName);
  });
});

describe("data labels", () => {
  const cases: [string, Locale, () => string, string][] = [
    ["kind", "en", () => kindLabel("image"), "Images"],
    ["database kind", "zh", () => kindLabel("database"), "数据库"],
    ["unknown kind, fallback", "en", () => kindLabel("vector", "Vectors"), "Vectors"],
    ["unknown kind, no fallback", "en", () => kindLabel("vector"), "vector"],
    ["object member as kind", "en", () => kindLabel("constructor"), "constructor"],
    ["category", "en", () => categoryLabel("kids_edu", "plan name"), "Kids' education"],
    ["empty category id", "en", () => categoryLabel("", "plan name"), "plan name"],
    ["unknown category id", "zh", () => categoryLabel("toString", "我的分类"), "我的分类"],
    ["place", "zh", () => placeLabel("Videos"), "视频"],
    ["internal storage place", "de", () => placeLabel("Internal Storage"), "Interner Speicher"],
    ["unlisted place", "zh", () => placeLabel("Camera Roll"), "Camera Roll"],
    ["cdrom drive", "en", () => volumeTypeLabel("cdrom"), "Removable drive"],
    ["unknown drive type", "en", () => volumeTypeLabel("ramdisk"), "ramdisk"],
  ];
  it.each(cases)("%s (%s)", (_what, locale, label, expected) => {
    setLocale(locale);
    expect(label()).toBe(expected);
  });

  it("default tags take the labels of the current language", () => {
    setLocale("zh");
    expect(defaultTagList()).toEqual([
      { label: "工作", color: "red" },
      { label: "重要", color: "orange" },
      { label: "财务", color: "green" },
      { label: "个人", color: "blue" },
    ]);
  });
});
