// The key vocabulary of the string tables. Every visible text of the front end is one of these
// keys; the tables are typed against it, so a key misspelt in a view or missing from a full
// table fails to compile.

export const UI_KEYS = [
  // Shared words
  "aiHubTitle", "aiSearchIndexing", "analyzing", "backToFileList", "buildIndex", "cancel",
  "clearAllTags", "clearFilter", "close", "confirm", "copy", "files", "items", "language",
  "loading", "newTag", "preview", "sectionTags", "showMoreFiles", "storageAnalysis",
  // Tags
  "tagFinance", "tagImportant", "tagPersonal", "tagWork",
  // Places, drives and kinds
  "catApp", "catArchive", "catData", "catImages", "catLog", "catMusic", "catOfd", "catOther",
  "catPdf", "catPresentation", "catSpreadsheet", "catText", "catVideos", "catWord", "catXps",
  "locDesktop", "locDocuments", "locDownloads", "locHome", "locMovies", "locMusic", "locPictures",
  "locVideos", "storageAllDrives", "storageHomeDir", "storageRemovableOpt", "storageScopeLabel",
  "volumeFixed", "volumeInternal", "volumeNetwork", "volumeRemovable", "volumeSdcard",
  // Classification categories
  "aiCatAssets", "aiCatAssetsDoc", "aiCatDesign", "aiCatEducation", "aiCatExam", "aiCatFamily",
  "aiCatFinance", "aiCatHealth", "aiCatHousehold", "aiCatHr", "aiCatIdentity", "aiCatInsurance",
  "aiCatKidsEdu", "aiCatKidsHealth", "aiCatLanguage", "aiCatLegal", "aiCatLife", "aiCatMarketing",
  "aiCatMedia", "aiCatMediaFiles", "aiCatMeeting", "aiCatPending", "aiCatPersonal", "aiCatProject",
  "aiCatRecipe", "aiCatResume", "aiCatShopping", "aiCatStudy", "aiCatTech", "aiCatTravel",
  "aiCatWork",
  // Messages, busy texts and titles of the window and the folder pickers
  "addIndexRoot", "aiOrganizeDone", "aiScopeWholeDisk", "aiSearchFailed", "aiSearchIndexMeta",
  "analysisFailed", "analyzingFiles", "appName", "batchCompressFailed", "batchCompressed",
  "busyCompressing", "busyDecompressing", "busyDeleting", "busyHashing", "busyMoving",
  "busyPasting", "busyRestore", "busyStorage", "busyTagging", "busyTrash", "busyZipDecrypt",
  "catDeleted", "catRenameExists", "catRenamed", "chooseMoveDest", "compressFailed", "compressed",
  "copied", "copiedFiles", "copiedToClipboard", "createFailed", "customSchemeEmpty",
  "cutToClipboard", "decompressFailed", "decompressed", "deleteFailed", "emptyFailed",
  "encZipDone", "encZipFailed", "encZipProgress", "encZipStarted", "etaMinutes", "etaSeconds",
  "fail", "folderCreated", "hashFailed", "indexBuildErrors", "indexBuildFailed", "indexBuilt",
  "indexPhaseNative", "indexResultSummary", "indexRootAdded", "indexRootOverlap",
  "indexRootRemoved", "modelDownloadFailed", "moved", "movedCount", "movedToTrash",
  "noFilesToAnalyze", "opFailed", "operationFailed", "passTooShort", "passTooWeak",
  "permanentDeleteFailed", "permanentlyDeleted", "renameFailed", "renamed", "restoreFailed",
  "restored", "scanCancelled", "scanCompleteFound", "scanCompleteNone", "taggedLabel",
  "tagsAddedToast", "trashEmptied", "trashReadFailed", "trashRestoredCount", "updateFailed",
  "zipDecrypted", "zipWrongPass",
  // Sidebar
  "aiSearchIndexIdle", "aiSearchIndexStatus", "chunks", "filesIndexed", "localStorage",
  "recentDeleted", "sectionLocations", "sectionVolumes", "sidebar", "welcomeDesc",
  // Toolbar and search box
  "aiSearchPlaceholder", "aiSearchToggle", "contentSearchPlaceholder", "contentSearchToggle",
  "createNew", "dedup", "deepSearchLabel", "deepSearchPlaceholder", "goUp", "paste",
  "scanDupFiles", "scopeCurrentDir", "scopeThisMac", "viewGrid", "viewList", "viewTree",
  // AI hub
  "aiAutoClassify", "aiHubClassifyDesc", "aiHubClassifyStart", "aiHubIndexDesc",
  "aiHubIndexMissing", "aiHubIndexReady", "aiHubModelMissing", "aiHubModelReady",
  "aiHubSearchDesc", "aiHubSearchTitle", "indexedRoots", "moveMode", "rebuildIndex",
  "removeIndexRoot", "switchMode", "tagMode",
  // Batch bar and bars
  "aiScopeBuildCurrent", "aiScopeNeedModel", "aiScopeNoIndex", "aiScopeNotCovered", "aiScopeReady",
  "aiScopeStale", "aiScopeUpdateIndex", "batchEncZip", "batchTag", "compressBtn",
  "ctxExportEncZip", "deleteBtn", "downloadModel", "dropToCopy", "moveToBtn", "returnToSearch",
  "selectedN", "tagFilter",
  // Search view
  "aiEmptyAdd", "aiEmptyFallback", "aiEmptyFallbackHint", "aiEmptyFixCurrent",
  "aiEmptyInScopeHint", "aiEmptyNotCoveredTitle", "aiEmptySearchedIn", "aiEmptySearchedNone",
  "aiEmptySearchedTitle", "aiSearchResults", "colModified", "colName", "colSize",
  "deepSearchResult", "loadMore", "noResults", "searchContentSection", "searchNameSection",
  "searching", "searchingContent", "shown", "stopSearch",
  // Duplicates view
  "cleanAllDup", "copies", "deleteLabel", "dupAllGroupsSkipped", "dupFiles", "dupGroupsSkipped",
  "dupKeepHint", "dupScanProgress", "dupScanResult", "dupScopeHint", "freeableSpace", "groupsDup",
  "keep", "keepThis", "noDupFound", "noFilesToDelete", "retry", "scanFailed", "scanningDup",
  "wasted",
  // Classification view
  "aiAnalyzing", "aiAnalyzingHint", "aiEncodingHint", "aiFailed", "aiPlanPreview", "avgConfidence",
  "catDelete", "catRename", "categoryCount", "confirmAddTags", "confirmMoveFiles", "done",
  "fileCount", "moveModeDesc", "protectedFiles", "tagModeDesc", "tagsAdded", "tagsAddedDesc",
  "unclassified", "viewTaggedFiles",
  // Storage view
  "deselectAll", "estimatedFree", "kindFilter", "largeFiles", "noFilesInCategory", "selectAll",
  "top10Large", "totalAnalyzed",
  // Folder views and status bar
  "colDir", "privacyLocal", "selected",
  // Context menu
  "ctxCompressZip", "ctxCopy", "ctxCut", "ctxDecompress", "ctxDecrypt", "ctxDelete", "ctxHash",
  "ctxNewTag", "ctxOpen", "ctxPasteInto", "ctxPreview", "ctxRename", "ctxTagLabel",
  "ctxBuildIndex", "decrypt", "tagFailed",
  // Delete confirmations
  "confirmDelete", "confirmDeleteMulti", "confirmDeleteSingle", "confirmDeleteTitle",
  "deleteFailedCount", "deletedCount", "deletedName", "recoverableHint",
  // First-run tour
  "coreFeatures", "featureBrowse", "featureDrag", "featureKeyboard", "featureSearch",
  "featureTrash", "nextStep", "noAdSubTrack", "prevStep", "readyTitle", "startUse", "welcomeTitle",
  // New folder dialog
  "create", "folderName", "newFolder",
  // Delete dialog
  "moveToTrash", "moveToTrashConfirm", "permanentDelete",
  // Decrypt dialog
  "enterDecryptKey", "zipDecryptDesc", "zipDecryptTitle",
  // Encrypted export dialog
  "encZipDesc", "encZipDescMulti", "encZipTitle", "enterEncryptKey", "passTooWeakOrShort",
  "strengthMid", "strengthStrong",
  // Hash dialog
  "algorithm", "encryptFileInfo", "fileHash", "hashCopied",
  // Recycle-bin dialog
  "emptyTrash", "restore", "trashColName", "trashColSize", "trashColTime", "trashEmpty",
  "trashItemCount", "trashRestoreAll", "trashTitle", "trashUnknownOrigin",
  // Model download dialog
  "aiSearchDesc", "aiSearchSetup", "downloadSource", "downloading", "downloadingModel",
  "downloadingTokenizer", "modelName", "modelNotDownloaded",
  // Index build dialog
  "aiSearchBackground", "buildIndexDesc",
  // Update dialog
  "updateAvailableBody", "updateAvailableTitle", "updateDownloading", "updateLater", "updateNow",
  // Preview dialog
  "cannotLoadContent", "openWithSystemApp", "pdfUseSystemApp", "previewNotSupported",
  "previewTitle",
  // Move confirmation
  "moveConfirmDetail", "moveConfirmOk", "moveConfirmWarn",
  // Strategy dialog
  "afterOrganize", "aiSmartOrganize", "byTime", "byTimeDesc", "byTopic", "byTopicDesc", "byType",
  "byTypeDesc", "chooseMethod", "customSchemeHint", "customSchemePlaceholder", "moveToFolder",
  "onlyAddTags", "recommended", "startAnalysis", "strategyCustom", "strategyCustomDesc",
  // Tag dialogs and menus
  "allTagsCleared", "clearAllTagsConfirm", "newTagName", "tagCreated", "tagDelete",
  "tagDeleteConfirm", "tagDeleted", "tagRename", "tagRenamed",
  // Drive menu
  "eject", "ejectFailed", "volumeEjected",
  // Confirmations and checks added to the file dialogs
  "emptyTrashConfirm", "permanentDeleteConfirm", "invalidFolderName",
  // The restart question after an update installed during running work
  "updateInstalledRestart", "restartNow",
  // A stopped search; a new item whose name is taken
  "searchStopped", "nameExists",
  // A taken tag label; restores onto a taken place; an encrypted archive; where a move run makes folders
  "tagExists", "restoredAs", "trashRestoredRenamed", "trashNotRestored", "archiveNeedsDecrypt",
  "moveConfirmWarnBeside", "moveConfirmFolders",
  // An archive made or extracted without some of its items
  "compressedWithout", "extractedExcept",
] as const;

export type UiKey = (typeof UI_KEYS)[number];

/** A table that holds every key (Chinese and English). */
export type UiTable = Readonly<Record<UiKey, string>>;

/** A table that translates some keys and leaves the rest to English. */
export type PartialUiTable = Readonly<Partial<Record<UiKey, string>>>;

/** Language codes in menu order. */
export const LANGUAGES = ["zh", "en", "ja", "de", "es", "fr", "ko"] as const;

export type Locale = (typeof LANGUAGES)[number];

export function isLocale(value: unknown): value is Locale {
  return typeof value === "string" && (LANGUAGES as readonly string[]).includes(value);
}
