// The folder picker of the loopback host: a browser has no native folder dialog that yields a
// path, so the page shows this small chooser built on list_directory. Names from the disk are
// only ever set as text.
import "./chooser.css";

interface Entry {
  name: string;
  path: string;
  is_dir: boolean;
}

export interface ChooserOptions {
  title?: string;
  defaultPath?: string;
  invoke: <T>(name: string, args?: Record<string, unknown>) => Promise<T>;
  labels?: { up?: string; choose?: string; cancel?: string; empty?: string };
}

function parentOf(path: string): string | null {
  if (path === "/" || path === "") return null;
  const trimmed = path.replace(/\/+$/, "");
  const i = trimmed.lastIndexOf("/");
  return i <= 0 ? "/" : trimmed.slice(0, i);
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string) {
  const e = document.createElement(tag);
  e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

/** Resolves with the chosen folder, or null when the user cancels. */
export function openFolderChooser(options: ChooserOptions): Promise<string | null> {
  const labels = { up: "Up", choose: "Choose", cancel: "Cancel", empty: "No folders", ...options.labels };
  return new Promise((resolve) => {
    const overlay = el("div", "qv-chooser-overlay");
    const dialog = el("div", "qv-chooser");
    dialog.tabIndex = -1;
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-modal", "true");
    if (options.title) dialog.setAttribute("aria-label", options.title);
    const title = el("div", "qv-chooser-title", options.title ?? "");
    const bar = el("div", "qv-chooser-bar");
    const up = el("button", "qv-chooser-up qv-btn", labels.up);
    const where = el("div", "qv-chooser-path");
    bar.append(up, where);
    const list = el("ul", "qv-chooser-list");
    list.setAttribute("role", "listbox");
    const error = el("div", "qv-chooser-error");
    const actions = el("div", "qv-chooser-actions");
    const cancel = el("button", "qv-chooser-cancel qv-btn", labels.cancel);
    const choose = el("button", "qv-chooser-choose qv-btn primary", labels.choose);
    actions.append(cancel, choose);
    dialog.append(title, bar, list, error, actions);
    overlay.append(dialog);

    let current = "";
    let done = false;
    // The keyboard is the chooser's while it is open, and goes back where it was afterwards.
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const finish = (value: string | null) => {
      if (done) return;
      done = true;
      document.removeEventListener("keydown", onKey, true);
      overlay.remove();
      if (opener?.isConnected) opener.focus();
      resolve(value);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        finish(null);
      } else if (e.key === "Tab") {
        const stops = [...dialog.querySelectorAll<HTMLElement>("button:not(:disabled), [tabindex='0']")];
        if (stops.length === 0) return;
        const i = stops.indexOf(document.activeElement as HTMLElement);
        e.preventDefault();
        stops[e.shiftKey ? (i <= 0 ? stops.length - 1 : i - 1) : (i + 1) % stops.length].focus();
      }
    };

    const show = async (path: string) => {
      error.textContent = "";
      let entries: Entry[];
      try {
        entries = await options.invoke<Entry[]>("list_directory", { path });
      } catch (err) {
        error.textContent = String(err);
        return;
      }
      current = path;
      where.textContent = path;
      up.disabled = parentOf(path) === null;
      list.replaceChildren();
      const dirs = entries.filter((e) => e.is_dir);
      if (dirs.length === 0) list.append(el("li", "qv-chooser-empty", labels.empty));
      for (const d of dirs) {
        const item = el("li", "qv-chooser-item", d.name);
        item.setAttribute("role", "option");
        item.tabIndex = 0;
        item.addEventListener("click", () => void show(d.path));
        item.addEventListener("keydown", (e) => {
          if (e.key === "Enter") void show(d.path);
        });
        list.append(item);
      }
    };

    up.addEventListener("click", () => {
      const p = parentOf(current);
      if (p !== null) void show(p);
    });
    cancel.addEventListener("click", () => finish(null));
    choose.addEventListener("click", () => finish(current || null));
    overlay.addEventListener("click", (e) => {
      if (e.target === overlay) finish(null);
    });
    document.addEventListener("keydown", onKey, true);
    document.body.append(overlay);

    const start = async () => {
      let path = options.defaultPath;
      if (!path) {
        try {
          path = await options.invoke<string>("home_dir");
        } catch {
          path = "/";
        }
      }
      await show(path || "/");
      if (!current && path !== "/") await show("/");
      if (!done && !dialog.contains(document.activeElement)) (list.querySelector<HTMLElement>(".qv-chooser-item") ?? choose).focus();
    };
    void start();
  });
}
