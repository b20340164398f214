// The one way to open the preview dialog, from every view: the entry is set before the dialog
// opens and the text of a text file follows when it has been read.
import { call } from "./native";
import { openModal } from "./dialogs";
import { getState, setState } from "./store";
import type { FileEntry } from "./types";

export function openPreview(entry: FileEntry): void {
  const media = entry.kind === "image" || entry.kind === "video" || entry.kind === "audio";
  const text = entry.kind === "text";
  setState({ previewEntry: entry, previewText: null, previewLoading: media || text });
  openModal("preview", entry);
  if (!text) return;
  const still = () => getState().previewEntry?.path === entry.path;
  call<string>("read_text_file", { path: entry.path }).then(
    (body) => still() && setState({ previewText: typeof body === "string" ? body : null, previewLoading: false }),
    // The dialog says the file cannot be previewed; it offers the system program instead.
    () => still() && setState({ previewText: null, previewLoading: false }),
  );
}
