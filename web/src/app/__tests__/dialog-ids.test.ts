// Every dialog id the page opens has a dialog: a control whose dialog is missing would do nothing.
/// <reference types="vite/client" />
import { describe, expect, it } from "vitest";
import { PENDING_DIALOGS, registeredDialogs } from "../modals";
import "../../views/AppRoot";

// Every source file of the page as text (tests excluded: they register stand-ins of their own).
const files = import.meta.glob(["../../**/*.{ts,tsx}", "!../../**/__tests__/**", "!../../**/*.test.{ts,tsx}"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

function openedIds(): Map<string, string> {
  const ids = new Map<string, string>();
  const patterns = [/openModal\(\s*"([\w-]+)"/g, /\bmodal:\s*"([\w-]+)"/g];
  for (const [file, text] of Object.entries(files)) {
    for (const re of patterns) for (const m of text.matchAll(re)) ids.set(m[1], file.replace(/^(\.\.\/)+/, ""));
  }
  return ids;
}

describe("dialog ids", () => {
  const registered = new Set(registeredDialogs());
  const opened = openedIds();

  it("finds the ids the page opens", () => {
    expect(opened.size).toBeGreaterThan(5);
  });

  it.each([...opened])("%s (opened in %s) has a dialog or is a screen still being built", (id) => {
    expect(registered.has(id) || PENDING_DIALOGS.includes(id)).toBe(true);
  });

  it.each([...PENDING_DIALOGS])("%s is listed as pending only while it has no dialog", (id) => {
    expect(registered.has(id)).toBe(false);
  });
});
