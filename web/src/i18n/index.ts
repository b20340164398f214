// Localisation: the seven string tables, the lookup and the choice of the language.
//
// Exports (kept stable; views import only from this module):
//
//   Keys and tables
//     UiKey, UI_KEYS          every text key; views name keys, never texts
//     Locale, LANGUAGES       "zh" | "en" | "ja" | "de" | "es" | "fr" | "ko", in menu order
//     isLocale(value)         whether a value is one of the seven codes
//     UiStrings               complete table per code (partial languages laid over English)
//
//   Lookup
//     translate(key, values?)            text in the current language; "{name}" placeholders are
//                                        filled from values in one pass; a key no table holds
//                                        comes back as the key. The result is plain text: render
//                                        it as text, never as HTML.
//     translateIn(locale, key, values?)  the same for a given language
//     TranslateValues                    placeholder values (string, number, bigint, boolean)
//
//   Language choice
//     currentLocale()         the current code
//     normalizeLocale(text)   any locale text ("zh-Hant-TW", "DE-at") to one of the codes
//     initLocale()            start-up choice: "quorrelin-locale", else the legacy
//                             "corvant-locale" (copied over), else get_os_locale, else the
//                             browser language; resolves with the code once it is current
//     setLocale(code)         the user's pick: current at once, stored under "quorrelin-locale"
//     subscribeLocale(fn)     called after every change; returns the unsubscribe
//     LOCALE_STORAGE_KEY, LEGACY_LOCALE_STORAGE_KEY
//
//   Window and formatting
//     windowTitle(locale?)    "Quorrelin" in every language but Chinese, which adds its name
//     applyWindowTitle()      sets that title through the shell; failures are ignored
//     dateLocale(locale?)     "zh-CN" for Chinese, "en-US" for every other language
//
//   Data labels (each translated in the current language)
//     kindLabel(kind, fallback?)       file kind → label; unknown: fallback, else the kind
//     categoryLabel(id, fallback)      classification category id → label; unknown: fallback
//     placeLabel(label)                quick-access label ("Desktop", …) → label; unknown: as is
//     volumeTypeLabel(type)            drive type ("fixed", "cdrom", …) → label; unknown: as is
//     KIND_LABEL_KEYS, CATEGORY_LABEL_KEYS, PLACE_LABEL_KEYS, VOLUME_TYPE_KEYS
//     DEFAULT_TAGS, defaultTagList()   the four starting tags {label, color}
//     LANGUAGE_MENU                    {code, nativeName, flag} rows of the language picker
//
//   React
//     I18nProvider            wrap the app once; re-renders on every language change
//     useI18n()               { locale, setLocale, t, initLocale }; t changes with the language

export { UI_KEYS, LANGUAGES, isLocale } from "./keys";
export type { UiKey, Locale, UiTable, PartialUiTable } from "./keys";
export { UiStrings } from "./strings";
export {
  translate,
  translateIn,
  currentLocale,
  normalizeLocale,
  initLocale,
  setLocale,
  subscribeLocale,
  windowTitle,
  applyWindowTitle,
  dateLocale,
  LOCALE_STORAGE_KEY,
  LEGACY_LOCALE_STORAGE_KEY,
} from "./translate";
export type { TranslateValues } from "./translate";
export {
  kindLabel,
  categoryLabel,
  placeLabel,
  volumeTypeLabel,
  KIND_LABEL_KEYS,
  CATEGORY_LABEL_KEYS,
  PLACE_LABEL_KEYS,
  VOLUME_TYPE_KEYS,
  DEFAULT_TAGS,
  defaultTagList,
  LANGUAGE_MENU,
} from "./labels";
export type { DefaultTag, LanguageMenuEntry } from "./labels";
export { I18nProvider, useI18n } from "./react";
export type { I18nValue } from "./react";
