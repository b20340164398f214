import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { EntryIcon, resetIconCacheForTests } from "../icons";
import { installFakeShell } from "./fake-shell";

const PNG = "data:image/png;base64,AAAA";

beforeEach(() => resetIconCacheForTests());
afterEach(() => cleanup());

describe("entry icons", () => {
  it("files of one extension share one fetch; folders fetch each", async () => {
    const shell = installFakeShell({ get_file_icon: () => PNG });
    const { container } = render(
      <>
        <EntryIcon kind="pdf" isDir={false} path="/a/x.pdf" />
        <EntryIcon kind="pdf" isDir={false} path="/b/y.PDF" />
        <EntryIcon kind="folder" isDir path="/a" />
        <EntryIcon kind="folder" isDir path="/b" />
      </>,
    );
    await waitFor(() => expect(container.querySelectorAll("img.qv-icon-sys")).toHaveLength(4));
    expect(shell.calls("get_file_icon")).toEqual([
      { path: "/a/x.pdf", size: 48 },
      { path: "/a", size: 48 },
      { path: "/b", size: 48 },
    ]);
  });

  it("a failed fetch keeps the built-in picture, logs once and is not asked again", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const shell = installFakeShell({});
    const first = render(<EntryIcon kind="word" isDir={false} path="/a/r.docx" />);
    await waitFor(() => expect(warn).toHaveBeenCalledTimes(1));
    expect(warn.mock.calls[0][0]).toBe("[icon] fallback to svg:");
    expect(first.container.querySelector(".qv-icon-word svg")).toBeTruthy();
    render(<EntryIcon kind="word" isDir={false} path="/b/s.docx" />);
    await new Promise((r) => setTimeout(r, 10));
    expect(shell.calls("get_file_icon")).toHaveLength(1);
    warn.mockRestore();
  });

  it("an image shows its thumbnail and falls back to the icon when it fails to load", async () => {
    installFakeShell({ get_file_icon: () => PNG });
    const { container } = render(<EntryIcon kind="image" isDir={false} path="/p/IMG.JPG" />);
    const img = container.querySelector("img.qv-icon-thumb") as HTMLImageElement;
    expect(img.getAttribute("src")).toBe(`http://asset.localhost/${encodeURIComponent("/p/IMG.JPG")}`);
    expect(img.draggable).toBe(false);
    fireEvent.error(img);
    await waitFor(() => expect(container.querySelector("img.qv-icon-sys")).toBeTruthy());
    expect(container.querySelector(".qv-icon-thumb")).toBeNull();
  });
});
