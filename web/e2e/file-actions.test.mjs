// The context menu, new folder, trash and restore in Chromium against the real host.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { endSession, freshPage, itemOf, screenshot, startSession } from "./support.mjs";

const FILES = {
  ".quorrelin/config/onboarding_done/": "",
  "Desktop/Projects/plan.md": "plan",
  "Desktop/notes.txt": "first line\n<b>not bold</b>\n",
  "Desktop/<i>odd.txt": "x",
  "Documents/": "",
};

let host;
let browser;
let page;
let desk;

const row = (name) => itemOf(page, path.join(desk, name));
const toast = () => page.locator(".qv-toast:not(.busy)");

before(async () => ({ host, browser, desk } = await startSession(FILES)));
after(() => endSession(host, browser));
beforeEach(async () => {
  page = await freshPage(browser, host);
  await row("notes.txt").waitFor();
});

describe("file actions", () => {
  test("context menu, then a new folder; a name with separators is refused", async () => {
    await row("notes.txt").click({ button: "right" });
    await page.locator(".qv-ctx-menu").waitFor();
    await screenshot(page, "side-context-menu");
    await page.keyboard.press("Escape");
    await page.locator(".qv-statusbar").click();
    assert.equal(await page.locator(".qv-ctx-menu").count(), 0);

    await page.getByTitle("Ctrl+Shift+N").click();
    const field = page.getByPlaceholder("Folder name");
    await field.fill("a/../../escape");
    await field.press("Enter");
    await page.locator(".qv-field-error").waitFor();
    await screenshot(page, "side-new-folder-refused");
    assert.equal(existsSync(path.join(host.home, "escape")), false);
    await field.fill("Reports");
    await field.press("Enter");
    await row("Reports").waitFor();
    assert.equal(existsSync(path.join(desk, "Reports")), true);
  });

  test("delete to trash from the menu, then restore it from the trash dialog", async () => {
    await row("<i>odd.txt").click({ button: "right" });
    await page.locator(".qv-ctx-item.danger").click();
    await screenshot(page, "side-delete-confirm");
    await page.getByRole("button", { name: "Move to Trash" }).click();
    await row("<i>odd.txt").waitFor({ state: "detached" });
    assert.equal(existsSync(path.join(desk, "<i>odd.txt")), false);

    await page.locator(".qv-nav-trash").click();
    await page.locator(".qv-trash-table").waitFor();
    // The name arrives as text: no italic element is made of it.
    assert.equal(await page.locator(".qv-trash-table i").count(), 0);
    await screenshot(page, "side-trash");
    await page.locator(".qv-trash-row button").click();
    await page.locator(".qv-trash-empty").waitFor();
    await row("<i>odd.txt").waitFor();
    assert.equal(existsSync(path.join(desk, "<i>odd.txt")), true);
  });

  test("a selection goes to the trash after one confirmation", async () => {
    const { writeFileSync } = await import("node:fs");
    writeFileSync(path.join(desk, "one.log"), "1");
    writeFileSync(path.join(desk, "two.log"), "2");
    await page.reload();
    await row("one.log").click();
    await row("two.log").click({ modifiers: ["Control"] });
    await page.locator(".qv-batch-bar .qv-btn.danger").click();
    await screenshot(page, "side-batch-delete");
    await page.locator(".qv-modal .qv-btn.danger").click();
    await toast().filter({ hasText: "Deleted 2 file(s)" }).waitFor();
    assert.equal(existsSync(path.join(desk, "one.log")), false);
    assert.equal(existsSync(path.join(desk, "two.log")), false);
  });

  test("text preview shows the file as text", async () => {
    await row("notes.txt").click({ button: "right" });
    await page.locator(".qv-ctx-item", { hasText: "Preview" }).click();
    await page.locator(".qv-preview-text").waitFor();
    assert.match(await page.locator(".qv-preview-text").textContent(), /<b>not bold<\/b>/);
    await screenshot(page, "side-preview");
  });

  test("the export's strength line and the tag menu", async () => {
    await row("notes.txt").click({ button: "right" });
    await page.locator(".qv-ctx-item", { hasText: "Export as encrypted ZIP" }).click();
    const field = page.getByPlaceholder("Set a password");
    await field.fill("abcdefgh1");
    await page.locator(".qv-pass-hint.mid").waitFor();
    await screenshot(page, "side-enc-zip");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.locator(".qv-nav.tag", { hasText: "Work" }).click({ button: "right" });
    await page.locator(".qv-tag-edit-menu").waitFor();
    await screenshot(page, "side-tag-menu");
  });

  test("sidebar with the storage widget, collapsed", async () => {
    await screenshot(page, "side-sidebar");
    await page.locator(".qv-sidebar-toggle").click();
    await page.locator(".qv-app.qv-sidebar-collapsed").waitFor();
    await screenshot(page, "side-sidebar-collapsed");
  });
});
