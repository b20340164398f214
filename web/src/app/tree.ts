import type { FileEntry } from "./types";

export interface FolderTreeNode {
  name: string;
  path: string;
  pieces: number;
  children: Map<string, FolderTreeNode>;
  entry: FileEntry | null;
}

export interface TreeRow {
  node: FolderTreeNode;
  depth: number;
  open: boolean;
}

export function buildTree(rows: FileEntry[], sep: string): FolderTreeNode {
  const root: FolderTreeNode = { name: "", path: "", pieces: 0, children: new Map(), entry: null };
  for (const e of rows) {
    const lead = e.path.startsWith(sep) ? sep : "";
    const parts = e.path.split(sep).filter((s) => s !== "");
    let node = root;
    let path = lead;
    parts.forEach((part, i) => {
      path = i === 0 ? lead + part : path + sep + part;
      let child = node.children.get(part);
      if (!child) {
        child = { name: part, path, pieces: i + 1, children: new Map(), entry: null };
        node.children.set(part, child);
      }
      node = child;
    });
    if (node !== root) node.entry = e;
  }
  return root;
}

/** Nodes on the way to `desktop` start unfolded; the user's own choices override that. */
export function isOpen(node: FolderTreeNode, expanded: Map<string, boolean>, desktopParts: string[], sep: string): boolean {
  const choice = expanded.get(node.path);
  if (choice !== undefined) return choice;
  const parts = node.path.split(sep).filter((s) => s !== "");
  return parts.length <= desktopParts.length && parts.every((p, i) => p === desktopParts[i]);
}

export function flattenTree(
  root: FolderTreeNode,
  expanded: Map<string, boolean>,
  desktopPath: string | null,
  sep: string,
): TreeRow[] {
  const desktopParts = desktopPath ? desktopPath.split(sep).filter((s) => s !== "") : [];
  const out: TreeRow[] = [];
  const stack: { node: FolderTreeNode; depth: number }[] = [];
  const kids = Array.from(root.children.values());
  for (let i = kids.length - 1; i >= 0; i--) stack.push({ node: kids[i], depth: 0 });
  while (stack.length) {
    const { node, depth } = stack.pop()!;
    const open = node.children.size > 0 && isOpen(node, expanded, desktopParts, sep);
    out.push({ node, depth, open });
    if (open) {
      const c = Array.from(node.children.values());
      for (let i = c.length - 1; i >= 0; i--) stack.push({ node: c[i], depth: depth + 1 });
    }
  }
  return out;
}
