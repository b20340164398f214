// Screens plug into the root through the modal registry and `useApp`; these tests use that
// path to change the filter, the main view and the tag filter the way those screens will.
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { AppRoot } from "../../views/AppRoot";
import { registerModal } from "../modals";
import { useApp } from "../app-context";
import { entry, fakeLayout, fsHandlers, installFakeShell } from "./fake-shell";

const DESK = "/home/u/Desktop";

function Driver() {
  const app = useApp();
  return (
    <>
      <button onClick={() => app.set({ query: "*.txt" })}>filter</button>
      <button onClick={() => app.set({ mainView: "search" })}>search view</button>
      <button onClick={() => void app.showTagFiles("work")}>tag</button>
      <button onClick={() => app.set({ modal: null })}>done</button>
    </>
  );
}

beforeAll(() => {
  fakeLayout();
  registerModal("delete-confirm", { component: Driver });
});
afterEach(() => cleanup());

const selected = () => Array.from(document.querySelectorAll("[data-mq].selected")).map((e) => e.getAttribute("data-mq"));
const item = (p: string) => document.querySelector(`[data-mq="${p}"]`) as HTMLElement;

async function startWithSelection() {
  installFakeShell({
    ...fsHandlers({ [DESK]: [entry(`${DESK}/a.txt`), entry(`${DESK}/b.md`)] }),
    ai_tag_file_entries: () => [entry("/elsewhere/t.txt")],
    ai_get_tag_files: () => ({ work: ["/elsewhere/t.txt"] }),
    ai_get_tags: () => ({ work: "red" }),
  });
  render(<AppRoot />);
  await waitFor(() => expect(item(`${DESK}/b.md`)).toBeTruthy());
  fireEvent.click(item(`${DESK}/b.md`));
  expect(selected()).toEqual([`${DESK}/b.md`]);
  // Delete with one item selected opens the registered dialog.
  fireEvent.keyDown(window, { key: "Delete" });
  await screen.findByText("filter");
}

describe("rows the user cannot see never stay selected", () => {
  it.each(["filter", "search view", "tag"])("%s empties the selection", async (button) => {
    await startWithSelection();
    fireEvent.click(screen.getByText(button));
    fireEvent.click(screen.getByText("done"));
    await waitFor(() => expect(document.querySelector(".qv-status-selected")).toBeNull());
  });

  it("the filter drops * and the tag view shows its files with their folder", async () => {
    await startWithSelection();
    fireEvent.click(screen.getByText("filter"));
    fireEvent.click(screen.getByText("done"));
    await waitFor(() => expect(item(`${DESK}/b.md`)).toBeNull());
    fireEvent.click(item(`${DESK}/a.txt`));
    fireEvent.keyDown(window, { key: "Delete" });
    fireEvent.click(await screen.findByText("tag"));
    fireEvent.click(screen.getByText("done"));
    await waitFor(() => expect(item("/elsewhere/t.txt")).toBeTruthy());
    expect(document.querySelector(".qv-grid-dir")!.textContent).toBe("/elsewhere");
    expect(document.querySelector('[data-mq="/elsewhere/t.txt"] .qv-grid-name')!.textContent).toBe("t.txt");
  });
});
