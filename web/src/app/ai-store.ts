// The AI slice of the page's store: the hub, the model download, the index build and the
// classification views. Its operations live in ai-ops.ts; screens read it through selectors.
import { getState, resetStore, setState, useFields, useStore } from "./store";
import type { ClassifyPlan, ClassifyProgress } from "./ai-logic";

export type OrganiseMode = "tag" | "move";
export type ClassifyStrategy = "by-type" | "by-topic" | "by-time" | "custom";

/** What a move run reported when some of its lines failed. */
export interface MoveOutcome {
  moved: number;
  failed: string[];
}

export interface AiSlice {
  aiHubOpen: boolean;
  modelDownloading: boolean;
  modelDownloadPct: number;
  modelDownloadFile: "model" | "tokenizer";
  modelDownloadSource: string;
  indexBuilding: boolean;
  indexProgressText: string;
  indexProgressPct: number;
  classifyPlan: ClassifyPlan | null;
  classifyProgress: ClassifyProgress | null;
  classifying: boolean;
  classifyError: string;
  tagsApplied: boolean;
  appliedTag: string | null;
  applyingPlan: boolean;
  moveOutcome: MoveOutcome | null;
  organiseMode: OrganiseMode;
  classifyStrategy: ClassifyStrategy;
  schemeText: string;
  categoryShown: Record<string, number>;
  categoryCollapsed: Record<string, boolean>;
  renamingCategory: string | null;
  categoryRenameText: string;
}

export const initialAi: AiSlice = {
  aiHubOpen: false,
  modelDownloading: false,
  modelDownloadPct: 0,
  modelDownloadFile: "model",
  modelDownloadSource: "",
  indexBuilding: false,
  indexProgressText: "",
  indexProgressPct: 0,
  classifyPlan: null,
  classifyProgress: null,
  classifying: false,
  classifyError: "",
  tagsApplied: false,
  appliedTag: null,
  applyingPlan: false,
  moveOutcome: null,
  organiseMode: "tag",
  classifyStrategy: "by-type",
  schemeText: "",
  categoryShown: {},
  categoryCollapsed: {},
  renamingCategory: null,
  categoryRenameText: "",
};

export type AiState = AiSlice;
const AI_KEYS = Object.keys(initialAi) as (keyof AiSlice)[];

export function aiState(): AiSlice {
  return getState();
}

export function setAi(patch: Partial<AiSlice> | ((prev: AiSlice) => Partial<AiSlice>)): void {
  setState(patch);
}

export function resetAiForTests(): void {
  resetStore();
}

/** One value of the AI slice (a field, never a fresh object). */
export function useAiSelect<R>(select: (s: AiSlice) => R): R {
  return useStore(select);
}

/** The whole AI slice; re-renders when one of its fields changes. */
export function useAi(): AiSlice {
  return useFields(...AI_KEYS);
}

// Selectors the other screens read.
export const selectIndexBuilding = (s: AiState) => s.indexBuilding;
export const selectHubOpen = (s: AiState) => s.aiHubOpen;
export const selectBuildText = (s: AiState) => s.indexProgressText;
export const selectBuildPct = (s: AiState) => s.indexProgressPct;

/** The plan view shows while a plan exists, a run is under way, a message is set or a move report waits. */
export function classifyViewActive(s: AiState): boolean {
  return s.classifyPlan !== null || s.classifying || s.classifyError !== "" || s.moveOutcome !== null;
}
