// Lookups from data values (file kinds, category ids, place labels, drive types) to text keys.
// The values come from the native side or from a plan, so a lookup only accepts a table's own
// entries: a kind named "constructor" is not a key.

import type { Locale, UiKey } from "./keys";
import { translate } from "./translate";

function labelOf(
  table: Readonly<Record<string, UiKey>>,
  value: string | null | undefined,
  otherwise: string,
): string {
  return value && Object.hasOwn(table, value) ? translate(table[value]) : otherwise;
}

export const KIND_LABEL_KEYS: Readonly<Record<string, UiKey>> = Object.freeze({
  image: "catImages",
  video: "catVideos",
  audio: "catMusic",
  pdf: "catPdf",
  ofd: "catOfd",
  xps: "catXps",
  word: "catWord",
  spreadsheet: "catSpreadsheet",
  presentation: "catPresentation",
  text: "catText",
  archive: "catArchive",
  app: "catApp",
  log: "catLog",
  database: "catData",
  other: "catOther",
});

/** The label of a file kind; an unknown kind shows the fallback, else the kind itself. */
export function kindLabel(kind: string, fallback?: string): string {
  return labelOf(KIND_LABEL_KEYS, kind, fallback || kind);
}

export const CATEGORY_LABEL_KEYS: Readonly<Record<string, UiKey>> = Object.freeze({
  work: "aiCatWork",
  life: "aiCatLife",
  education: "aiCatEducation",
  family: "aiCatFamily",
  assets: "aiCatAssets",
  media: "aiCatMedia",
  finance: "aiCatFinance",
  tech: "aiCatTech",
  hr: "aiCatHr",
  project: "aiCatProject",
  marketing: "aiCatMarketing",
  legal: "aiCatLegal",
  meeting: "aiCatMeeting",
  personal: "aiCatPersonal",
  health: "aiCatHealth",
  household: "aiCatHousehold",
  recipe: "aiCatRecipe",
  travel: "aiCatTravel",
  insurance: "aiCatInsurance",
  shopping: "aiCatShopping",
  resume: "aiCatResume",
  study: "aiCatStudy",
  exam: "aiCatExam",
  language: "aiCatLanguage",
  kids_edu: "aiCatKidsEdu",
  kids_health: "aiCatKidsHealth",
  identity: "aiCatIdentity",
  assets_doc: "aiCatAssetsDoc",
  media_files: "aiCatMediaFiles",
  design: "aiCatDesign",
  pending: "aiCatPending",
});

/** The label of a classification category; an empty or unknown id shows the fallback (the plan's name). */
export function categoryLabel(id: string | null | undefined, fallback: string): string {
  return labelOf(CATEGORY_LABEL_KEYS, id, fallback);
}

export const PLACE_LABEL_KEYS: Readonly<Record<string, UiKey>> = Object.freeze({
  Home: "locHome",
  Desktop: "locDesktop",
  Documents: "locDocuments",
  Downloads: "locDownloads",
  Pictures: "locPictures",
  Music: "locMusic",
  Movies: "locMovies",
  Videos: "locVideos",
  "Internal Storage": "volumeInternal",
});

/** The label of a quick-access place; a label without a key is shown as it comes. */
export function placeLabel(label: string): string {
  return labelOf(PLACE_LABEL_KEYS, label, label);
}

export const VOLUME_TYPE_KEYS: Readonly<Record<string, UiKey>> = Object.freeze({
  fixed: "volumeFixed",
  removable: "volumeRemovable",
  sdcard: "volumeSdcard",
  internal: "volumeInternal",
  network: "volumeNetwork",
  cdrom: "volumeRemovable",
});

/** The label of a drive type; another type is shown as it comes. */
export function volumeTypeLabel(type: string): string {
  return labelOf(VOLUME_TYPE_KEYS, type, type);
}

export interface DefaultTag {
  readonly key: UiKey;
  readonly color: string;
}

/** The tags offered before the tag store has answered, in sidebar order. */
export const DEFAULT_TAGS: readonly DefaultTag[] = Object.freeze([
  { key: "tagWork", color: "red" },
  { key: "tagImportant", color: "orange" },
  { key: "tagFinance", color: "green" },
  { key: "tagPersonal", color: "blue" },
]);

/** The default tags with labels in the current language (the language active at start). */
export function defaultTagList(): { label: string; color: string }[] {
  return DEFAULT_TAGS.map((tag) => ({ label: translate(tag.key), color: tag.color }));
}

export interface LanguageMenuEntry {
  readonly code: Locale;
  /** The language's name in itself; the same in every interface language. */
  readonly nativeName: string;
  readonly flag: string;
}

export const LANGUAGE_MENU: readonly LanguageMenuEntry[] = Object.freeze([
  { code: "zh", nativeName: "简体中文", flag: "🇨🇳" },
  { code: "en", nativeName: "English", flag: "🇺🇸" },
  { code: "ja", nativeName: "日本語", flag: "🇯🇵" },
  { code: "de", nativeName: "Deutsch", flag: "🇩🇪" },
  { code: "es", nativeName: "Español", flag: "🇪🇸" },
  { code: "fr", nativeName: "Français", flag: "🇫🇷" },
  { code: "ko", nativeName: "한국어", flag: "🇰🇷" },
]);
