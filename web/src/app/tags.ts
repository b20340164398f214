// Tags: the known labels with their colours, which files carry each, and the sidebar's filter.
import { call } from "./native";
import { getState, setState } from "./store";
import { notify } from "./dialogs";
import { translate } from "./i18n-adapter";
import type { FileEntry, TagInfo } from "./types";

export interface TagsSlice {
  tags: TagInfo[];
  tagFiles: Record<string, string[]>;
  tagFilter: string | null;
  tagFilterEntries: FileEntry[] | null;
}

export const initialTags: TagsSlice = {
  tags: [],
  tagFiles: {},
  tagFilter: null,
  tagFilterEntries: null,
};

/** Reloads which files carry which tag and adds labels the store knows and the list does not. */
export async function loadTags(): Promise<void> {
  // A background refresh: the chips keep what they showed when the store cannot be read.
  try {
    const files = await call<Record<string, string[]> | null>("ai_get_tag_files");
    setState({ tagFiles: files ?? {} });
  } catch {
    /* kept as it was */
  }
  try {
    const colours = await call<Record<string, string>>("ai_get_tags");
    setState((prev) => {
      const have = new Set(prev.tags.map((x) => x.label));
      const added = Object.entries(colours ?? {})
        .filter(([label]) => !have.has(label))
        .map(([label, color]) => ({ label, color }));
      return added.length ? { tags: [...prev.tags, ...added] } : {};
    });
  } catch {
    /* kept as it was */
  }
}

/**
 * After the page renamed or moved items: the native side moved their tags with them, so the
 * chips, the counts and a shown tag's files are read again.
 */
export async function reloadTagsAfterMove(): Promise<void> {
  await loadTags();
  const active = getState().tagFilter;
  if (active !== null) await showTagFiles(active);
}

/** Shows the files carrying `tag` in the folder view's place; null leaves the filter. */
export async function showTagFiles(tag: string | null): Promise<void> {
  // A tag's files show in the folder view's place, whatever view was in front.
  setState(tag === null ? { tagFilter: null, tagFilterEntries: null } : { tagFilter: tag, tagFilterEntries: null, mainView: "files" });
  if (tag === null) return;
  try {
    const files = await call<FileEntry[]>("ai_tag_file_entries", { tag });
    if (getState().tagFilter === tag) setState({ tagFilterEntries: Array.isArray(files) ? files : [] });
    void loadTags();
  } catch (err) {
    if (getState().tagFilter === tag) {
      setState({ tagFilterEntries: [] });
      notify(translate("operationFailed", { error: String(err) }));
    }
  }
}

/** Files that carry each tag, by path. */
export function tagsByPath(tags: TagInfo[], tagFiles: Record<string, string[]>): Map<string, TagInfo[]> {
  const m = new Map<string, TagInfo[]>();
  for (const tag of tags) {
    for (const p of tagFiles[tag.label] ?? []) {
      const list = m.get(p);
      if (list) list.push(tag);
      else m.set(p, [tag]);
    }
  }
  return m;
}
