// Records as the native side sends them; used unchanged.

export interface FileEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  modified: number;
  kind: string;
}

export interface QuickAccessItem {
  label: string;
  icon_type: string;
  path: string;
}

export interface PlatformInfo {
  os: string;
  is_mobile: boolean;
  home: string;
  separator: string;
  quick_access: QuickAccessItem[];
}

export interface DiskInfo {
  total: number;
  used: number;
  available: number;
}

export interface VolumeInfo {
  name: string;
  label: string;
  mount_point: string;
  total: number;
  used: number;
  available: number;
  is_removable: boolean;
  volume_type: string;
}

export interface IndexRootInfo {
  root: string;
  file_count: number;
  chunk_count: number;
  last_built_at: number | null;
}

export interface VectorIndexStatus {
  model_downloaded: boolean;
  tokenizer_downloaded: boolean;
  model_size: number;
  tokenizer_size: number;
  indexed_roots?: IndexRootInfo[];
  indexed_file_count: number;
  indexed_chunk_count: number;
  is_index_loaded: boolean;
  indexed_root?: string | null;
}

export interface TagInfo {
  label: string;
  color: string;
}

export type ViewMode = "grid" | "list" | "tree";
export type SortKey = "name" | "size" | "modified" | "kind";
export type MainView = "files" | "search" | "duplicates" | "ai-classify" | "storage-analysis";

/** Widths of the list header's columns in pixels; 0 lets the name column take the rest. */
export interface ColumnWidths {
  name: number;
  dir: number;
  size: number;
  date: number;
}
