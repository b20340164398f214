import { describe, expect, it } from "vitest";
import { LANGUAGES, UI_KEYS, type Locale } from "./keys";
import { OWN_TEXTS, UiStrings } from "./strings";

// The key vocabulary as the product defines it, group by group with the group's size, written
// out independently of the code so that a key dropped from or added to the vocabulary shows.
const VOCABULARY: [group: string, size: number, keys: string][] = [
  ["Shared words", 20,
      "aiHubTitle aiSearchIndexing analyzing backToFileList buildIndex cancel " +
      "clearAllTags clearFilter close confirm copy files items language loading newTag " +
      "preview sectionTags showMoreFiles storageAnalysis"],
  ["Tags", 4,
      "tagFinance tagImportant tagPersonal tagWork"],
  ["Places, drives and kinds", 32,
      "catApp catArchive catData catImages catLog catMusic catOfd catOther catPdf " +
      "catPresentation catSpreadsheet catText catVideos catWord catXps locDesktop " +
      "locDocuments locDownloads locHome locMovies locMusic locPictures locVideos " +
      "storageAllDrives storageHomeDir storageRemovableOpt storageScopeLabel " +
      "volumeFixed volumeInternal volumeNetwork volumeRemovable volumeSdcard"],
  ["Classification categories", 31,
      "aiCatAssets aiCatAssetsDoc aiCatDesign aiCatEducation aiCatExam aiCatFamily " +
      "aiCatFinance aiCatHealth aiCatHousehold aiCatHr aiCatIdentity aiCatInsurance " +
      "aiCatKidsEdu aiCatKidsHealth aiCatLanguage aiCatLegal aiCatLife aiCatMarketing " +
      "aiCatMedia aiCatMediaFiles aiCatMeeting aiCatPending aiCatPersonal aiCatProject " +
      "aiCatRecipe aiCatResume aiCatShopping aiCatStudy aiCatTech aiCatTravel aiCatWork"],
  ["Messages, busy texts and titles of the window and the folder pickers", 80,
      "addIndexRoot aiOrganizeDone aiScopeWholeDisk aiSearchFailed aiSearchIndexMeta " +
      "analysisFailed analyzingFiles appName batchCompressFailed batchCompressed " +
      "busyCompressing busyDecompressing busyDeleting busyHashing busyMoving " +
      "busyPasting busyRestore busyStorage busyTagging busyTrash busyZipDecrypt " +
      "catDeleted catRenameExists catRenamed chooseMoveDest compressFailed compressed " +
      "copied copiedFiles copiedToClipboard createFailed customSchemeEmpty " +
      "cutToClipboard decompressFailed decompressed deleteFailed emptyFailed encZipDone " +
      "encZipFailed encZipProgress encZipStarted etaMinutes etaSeconds fail " +
      "folderCreated hashFailed indexBuildErrors indexBuildFailed indexBuilt " +
      "indexPhaseNative indexResultSummary indexRootAdded indexRootOverlap " +
      "indexRootRemoved modelDownloadFailed moved movedCount movedToTrash " +
      "noFilesToAnalyze opFailed operationFailed passTooShort passTooWeak " +
      "permanentDeleteFailed permanentlyDeleted renameFailed renamed restoreFailed " +
      "restored scanCancelled scanCompleteFound scanCompleteNone taggedLabel " +
      "tagsAddedToast trashEmptied trashReadFailed trashRestoredCount updateFailed " +
      "zipDecrypted zipWrongPass"],
  ["Sidebar", 10,
      "aiSearchIndexIdle aiSearchIndexStatus chunks filesIndexed localStorage " +
      "recentDeleted sectionLocations sectionVolumes sidebar welcomeDesc"],
  ["Toolbar and search box", 16,
      "aiSearchPlaceholder aiSearchToggle contentSearchPlaceholder contentSearchToggle " +
      "createNew dedup deepSearchLabel deepSearchPlaceholder goUp paste scanDupFiles " +
      "scopeCurrentDir scopeThisMac viewGrid viewList viewTree"],
  ["AI hub", 16,
      "aiAutoClassify aiHubClassifyDesc aiHubClassifyStart aiHubIndexDesc " +
      "aiHubIndexMissing aiHubIndexReady aiHubModelMissing aiHubModelReady " +
      "aiHubSearchDesc aiHubSearchTitle indexedRoots moveMode rebuildIndex " +
      "removeIndexRoot switchMode tagMode"],
  ["Batch bar and bars", 18,
      "aiScopeBuildCurrent aiScopeNeedModel aiScopeNoIndex aiScopeNotCovered " +
      "aiScopeReady aiScopeStale aiScopeUpdateIndex batchEncZip batchTag compressBtn " +
      "ctxExportEncZip deleteBtn downloadModel dropToCopy moveToBtn returnToSearch " +
      "selectedN tagFilter"],
  ["Search view", 22,
      "aiEmptyAdd aiEmptyFallback aiEmptyFallbackHint aiEmptyFixCurrent " +
      "aiEmptyInScopeHint aiEmptyNotCoveredTitle aiEmptySearchedIn aiEmptySearchedNone " +
      "aiEmptySearchedTitle aiSearchResults colModified colName colSize " +
      "deepSearchResult loadMore noResults searchContentSection searchNameSection " +
      "searching searchingContent shown stopSearch"],
  ["Duplicates view", 20,
      "cleanAllDup copies deleteLabel dupAllGroupsSkipped dupFiles dupGroupsSkipped " +
      "dupKeepHint dupScanProgress dupScanResult dupScopeHint freeableSpace groupsDup " +
      "keep keepThis noDupFound noFilesToDelete retry scanFailed scanningDup wasted"],
  ["Classification view", 20,
      "aiAnalyzing aiAnalyzingHint aiEncodingHint aiFailed aiPlanPreview avgConfidence " +
      "catDelete catRename categoryCount confirmAddTags confirmMoveFiles done fileCount " +
      "moveModeDesc protectedFiles tagModeDesc tagsAdded tagsAddedDesc unclassified " +
      "viewTaggedFiles"],
  ["Storage view", 8,
      "deselectAll estimatedFree kindFilter largeFiles noFilesInCategory selectAll " +
      "top10Large totalAnalyzed"],
  ["Folder views and status bar", 3,
      "colDir privacyLocal selected"],
  ["Context menu", 15,
      "ctxCompressZip ctxCopy ctxCut ctxDecompress ctxDecrypt ctxDelete ctxHash " +
      "ctxNewTag ctxOpen ctxPasteInto ctxPreview ctxRename ctxTagLabel decrypt " +
      "tagFailed"],
  ["Delete confirmations", 8,
      "confirmDelete confirmDeleteMulti confirmDeleteSingle confirmDeleteTitle " +
      "deleteFailedCount deletedCount deletedName recoverableHint"],
  ["First-run tour", 12,
      "coreFeatures featureBrowse featureDrag featureKeyboard featureSearch " +
      "featureTrash nextStep noAdSubTrack prevStep readyTitle startUse welcomeTitle"],
  ["New folder dialog", 3,
      "create folderName newFolder"],
  ["Delete dialog", 3,
      "moveToTrash moveToTrashConfirm permanentDelete"],
  ["Decrypt dialog", 3,
      "enterDecryptKey zipDecryptDesc zipDecryptTitle"],
  ["Encrypted export dialog", 7,
      "encZipDesc encZipDescMulti encZipTitle enterEncryptKey passTooWeakOrShort " +
      "strengthMid strengthStrong"],
  ["Hash dialog", 4,
      "algorithm encryptFileInfo fileHash hashCopied"],
  ["Recycle-bin dialog", 10,
      "emptyTrash restore trashColName trashColSize trashColTime trashEmpty " +
      "trashItemCount trashRestoreAll trashTitle trashUnknownOrigin"],
  ["Model download dialog", 8,
      "aiSearchDesc aiSearchSetup downloadSource downloading downloadingModel " +
      "downloadingTokenizer modelName modelNotDownloaded"],
  ["Index build dialog", 2,
      "aiSearchBackground buildIndexDesc"],
  ["Update dialog", 5,
      "updateAvailableBody updateAvailableTitle updateDownloading updateLater updateNow"],
  ["Preview dialog", 5,
      "cannotLoadContent openWithSystemApp pdfUseSystemApp previewNotSupported " +
      "previewTitle"],
  ["Move confirmation", 3,
      "moveConfirmDetail moveConfirmOk moveConfirmWarn"],
  ["Strategy dialog", 17,
      "afterOrganize aiSmartOrganize byTime byTimeDesc byTopic byTopicDesc byType " +
      "byTypeDesc chooseMethod customSchemeHint customSchemePlaceholder moveToFolder " +
      "onlyAddTags recommended startAnalysis strategyCustom strategyCustomDesc"],
  ["Tag dialogs and menus", 9,
      "allTagsCleared clearAllTagsConfirm newTagName tagCreated tagDelete " +
      "tagDeleteConfirm tagDeleted tagRename tagRenamed"],
  ["Drive menu", 3,
      "eject ejectFailed volumeEjected"],
];

// Used by the context menu, the file dialogs, the update dialog and the search view, missing from the vocabulary
// above; every table carries them.
const ADDED = [
  "ctxBuildIndex", "emptyTrashConfirm", "permanentDeleteConfirm", "invalidFolderName",
  "updateInstalledRestart", "restartNow", "searchStopped", "nameExists",
  "tagExists", "restoredAs", "trashRestoredRenamed", "trashNotRestored", "archiveNeedsDecrypt",
  "moveConfirmWarnBeside", "moveConfirmFolders", "compressedWithout", "extractedExcept",
];
// Only Japanese and German translate the archive decryption texts.
const DECRYPT_KEYS = ["zipDecryptTitle", "zipDecryptDesc", "zipDecrypted", "zipWrongPass"];

const vocabulary = VOCABULARY.flatMap(([, , keys]) => keys.split(" "));
const sorted = (keys: Iterable<string>) => [...keys].sort();
const ownKeys = (code: Locale) => Object.keys(OWN_TEXTS[code]);
const placeholders = (text: string) => sorted(new Set(text.match(/\{[A-Za-z0-9_]+\}/g) ?? []));

describe("key vocabulary", () => {
  it.each(VOCABULARY)("%s holds %i keys", (_group, size, keys) => {
    expect(new Set(keys.split(" ")).size).toBe(size);
  });

  it("is the product's 417 keys plus the added ones, each once", () => {
    expect(new Set(vocabulary).size).toBe(417);
    expect(sorted(UI_KEYS)).toEqual(sorted([...vocabulary, ...ADDED]));
    expect(new Set(UI_KEYS).size).toBe(UI_KEYS.length);
  });
});

describe("which keys each table translates", () => {
  const full = sorted([...vocabulary, ...ADDED]);
  const japanese = ownKeys("ja");
  const partial: [Locale, string[]][] = [
    ["zh", full],
    ["en", full],
    ["ja", japanese],
    ["de", japanese],
    ["es", japanese.filter((k) => !DECRYPT_KEYS.includes(k))],
    ["fr", japanese.filter((k) => !DECRYPT_KEYS.includes(k))],
    ["ko", japanese.filter((k) => !DECRYPT_KEYS.includes(k))],
  ];

  it.each(partial)("%s translates exactly its keys", (code, expected) => {
    expect(sorted(ownKeys(code))).toEqual(sorted(expected));
  });

  it("Japanese translates 209 vocabulary keys, the decryption texts among them, and the added ones", () => {
    const fromVocabulary = japanese.filter((k) => vocabulary.includes(k));
    expect(fromVocabulary).toHaveLength(209);
    expect(fromVocabulary).toEqual(expect.arrayContaining(DECRYPT_KEYS));
    expect(japanese).toEqual(expect.arrayContaining(ADDED));
    expect(japanese.every((k) => vocabulary.includes(k) || ADDED.includes(k))).toBe(true);
    expect(ownKeys("es").filter((k) => vocabulary.includes(k))).toHaveLength(205);
  });
});

describe("texts", () => {
  const english = OWN_TEXTS.en as Record<string, string>;
  const cases = LANGUAGES.flatMap((code) =>
    Object.entries(OWN_TEXTS[code]).map(([key, text]) => [code, key, text] as const),
  );

  it("every own text is real text with the English placeholders", () => {
    const faults: string[] = [];
    for (const [code, key, text] of cases) {
      // A one-word key such as "files" may read as itself; a camelCase key never does.
      if (typeof text !== "string" || text.trim() === "" || (text === key && /[A-Z]/.test(key))) {
        faults.push(`${code}.${key}: no text`);
      } else if (placeholders(text).join() !== placeholders(english[key]).join()) {
        faults.push(`${code}.${key}: placeholders ${placeholders(text)} vs ${placeholders(english[key])}`);
      } else if (/\{(?![A-Za-z0-9_]+\})|(?<!\{[A-Za-z0-9_]+)\}/.test(text)) {
        faults.push(`${code}.${key}: stray brace`);
      }
    }
    expect(faults).toEqual([]);
  });

  it.each(LANGUAGES)("%s answers every key", (code) => {
    const table = UiStrings[code] as Record<string, string>;
    expect(UI_KEYS.filter((key) => typeof table[key] !== "string")).toEqual([]);
  });

  it("the product name is Quorrelin, extended by a Chinese name in Chinese only", () => {
    for (const code of LANGUAGES.filter((c) => c !== "zh")) {
      expect(UiStrings[code].appName).toBe("Quorrelin");
    }
    expect(UiStrings.zh.appName).toMatch(/^Quorrelin \p{Script=Han}{2,6}$/u);
  });
});
