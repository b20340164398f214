// State of the AI hub, the model download, the index build and the classification views. The
// root provides it like the rest of the page's state, but it lives in its own store so that these
// screens subscribe only to what they show; every change replaces the record.
import { useSyncExternalStore } from "react";
import type { ClassifyPlan, ClassifyProgress } from "./ai-logic";

export type OrganiseMode = "tag" | "move";
export type ClassifyStrategy = "by-type" | "by-topic" | "by-time" | "custom";

/** What a move run reported when some of its lines failed. */
export interface MoveOutcome {
  moved: number;
  failed: string[];
}

export interface AiState {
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

export const initialAiState: AiState = {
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

let current = initialAiState;
const listeners = new Set<() => void>();

export function aiState(): AiState {
  return current;
}

export function setAi(patch: Partial<AiState> | ((prev: AiState) => Partial<AiState>)): void {
  current = { ...current, ...(typeof patch === "function" ? patch(current) : patch) };
  for (const l of listeners) l();
}

export function resetAiForTests(): void {
  current = initialAiState;
  for (const l of listeners) l();
}

function subscribe(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** One value of the AI state (a primitive or a stored object, never a fresh one); the caller
 * re-renders only when that value changes. */
export function useAiSelect<R>(select: (s: AiState) => R): R {
  return useSyncExternalStore(subscribe, () => select(current), () => select(current));
}

export function useAi(): AiState {
  return useSyncExternalStore(subscribe, aiState, aiState);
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
