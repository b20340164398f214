import { createContext, useContext, useEffect, useMemo, useRef, type ReactNode } from "react";
import { shell } from "../../shell/shell";
import { useApp } from "../../app/app-context";
import { useI18n } from "../../app/i18n-adapter";
import { createAiOps, type AiOps } from "../../app/ai-ops";
import { aiState } from "../../app/ai-store";
import { modelReady } from "../../app/derived";
import { setBuildIndexHandler } from "../ContextMenu";

const AiContext = createContext<AiOps | null>(null);

export function useAiOps(): AiOps {
  const ops = useContext(AiContext);
  if (!ops) throw new Error("useAiOps needs the AI provider above it");
  return ops;
}

/** Gives the AI screens their operations, bound to the root's state and actions. */
export function AiProvider({ children }: { children: ReactNode }) {
  const app = useApp();
  const { t } = useI18n();
  const appRef = useRef(app);
  appRef.current = app;
  const tRef = useRef(t);
  tRef.current = t;

  const ops = useMemo(() => {
    const a = () => appRef.current;
    const live = () => appRef.current.live();
    return createAiOps({
      t: (key, values) => tRef.current(key, values),
      currentDir: () => live().currentDir,
      query: () => live().query,
      sep: () => live().platformInfo?.separator || "/",
      indexStatus: () => live().indexStatus,
      setIndexStatus: (status) => a().set({ indexStatus: status }),
      refreshIndexStatus: () => a().refreshIndexStatus(),
      showSemantic: (query, reply, switchView) => {
        const roots: Record<string, string> = {};
        reply.results.forEach((r, i) => (roots[r.path] = reply.result_roots?.[i] ?? ""));
        a().set({
          semanticInfo: { roots: reply.searched_roots ?? [], files: reply.searched_file_count ?? 0, query },
          semanticResultRoots: roots,
          semanticResults: reply.results,
          ...(switchView ? { mainView: "search" as const } : {}),
        });
      },
      mainView: () => live().mainView,
      setMainView: (view) => a().set({ mainView: view }),
      openModal: (id) => a().openModal(id),
      closeModal: (id) => {
        if (live().modal === id) a().set({ modal: null });
      },
      notify: (text) => a().notify(text),
      loadTags: () => a().loadTags(),
      showTagFiles: (tag) => a().showTagFiles(tag),
      refresh: () => a().refresh(),
      pickFolder: async (title) => {
        try {
          return await shell().pickFolder({ title });
        } catch {
          return null;
        }
      },
    });
  }, []);

  // The context menu's "build index" of a folder.
  useEffect(() => {
    setBuildIndexHandler((folder) => {
      if (aiState().indexBuilding) return;
      if (modelReady(appRef.current.live().indexStatus)) void ops.buildIndexFor(folder);
      else appRef.current.openModal("ai-search-model-download");
    });
    return () => setBuildIndexHandler(null);
  }, [ops]);

  return <AiContext.Provider value={ops}>{children}</AiContext.Provider>;
}
