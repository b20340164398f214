import type { Locale, PartialUiTable, UiTable } from "./keys";
import { de } from "./tables/de";
import { en } from "./tables/en";
import { es } from "./tables/es";
import { fr } from "./tables/fr";
import { ja } from "./tables/ja";
import { ko } from "./tables/ko";
import { zh } from "./tables/zh";

function overEnglish(table: PartialUiTable): UiTable {
  return Object.freeze({ ...en, ...table });
}

/**
 * One complete table per language. The partial translations are laid over the English table,
 * so a key they leave out reads in English rather than in Chinese.
 */
export const UiStrings: Readonly<Record<Locale, UiTable>> = Object.freeze({
  zh: Object.freeze({ ...zh }),
  en: Object.freeze({ ...en }),
  ja: overEnglish(ja),
  de: overEnglish(de),
  es: overEnglish(es),
  fr: overEnglish(fr),
  ko: overEnglish(ko),
});

/** The texts each language translates itself, before the English layer (for completeness checks). */
export const OWN_TEXTS: Readonly<Record<Locale, PartialUiTable>> = { zh, en, ja, de, es, fr, ko };
