import { createContext, useCallback, useContext, useMemo, useSyncExternalStore, type ReactNode } from "react";
import type { Locale, UiKey } from "./keys";
import {
  currentLocale,
  initLocale,
  setLocale,
  subscribeLocale,
  translateIn,
  type TranslateValues,
} from "./translate";

export interface I18nValue {
  /** The current language code. */
  readonly locale: Locale;
  /** Switches the language for the whole interface and remembers the choice. */
  readonly setLocale: (code: Locale) => void;
  /** The text of a key in the current language; a new function after every language change. */
  readonly t: (key: UiKey, values?: TranslateValues) => string;
  /** The start-up choice of the language; resolves once it is current. */
  readonly initLocale: () => Promise<Locale>;
}

const I18nContext = createContext<I18nValue | null>(null);

/** Re-renders its subtree whenever the language changes, however it was changed. */
export function I18nProvider({ children }: { children?: ReactNode }) {
  const locale = useSyncExternalStore(subscribeLocale, currentLocale, currentLocale);
  const t = useCallback(
    (key: UiKey, values?: TranslateValues) => translateIn(locale, key, values),
    [locale],
  );
  const value = useMemo<I18nValue>(() => ({ locale, setLocale, t, initLocale }), [locale, t]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n needs an I18nProvider above it");
  return value;
}
