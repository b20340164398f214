// What a long session of everyday use asks of the page, in Chromium against the real host: a
// double-click that enters a folder, tags that follow renames and moves, pastes, new folders,
// keys, column handles, Escape, a narrow window, long notices.
import assert from "node:assert/strict";
import { existsSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { endSession, freshPage, itemOf, startSession } from "./support.mjs";

const LONG_NAME = "Quarterly 2024 第四季度财务报告 final version for the review meeting";
const FILES = {
  ".quorrelin/config/onboarding_done/": "",
  "Desktop/Project X/readme.txt": "read me",
  "Desktop/Work/agenda.txt": "agenda",
  "Documents/Work/Reports/q1.txt": "q1",
  "Documents/Work/plan.txt": "plan",
  "Desktop/Shared/agenda.txt": "agenda",
  "Desktop/old.log": "old",
  "Desktop/a-notes.txt": "notes",
  "Desktop/b-plan.txt": "plan",
  [`Desktop/${LONG_NAME}/inner/sheet.txt`]: "numbers",
};

let host;
let browser;
let page;
let desk;
let opened;

const row = (p) => itemOf(page, p);
const inDesk = (name) => path.join(desk, name);
const toast = () => page.locator(".qv-toast:not(.busy)");
const crumb = () => page.locator(".qv-crumb.active");

async function ipc(name, args) {
  return page.evaluate(
    async ([n, a]) =>
      (
        await fetch(`/ipc/${n}`, {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-QV-Session": localStorage.getItem("qv-session") },
          body: JSON.stringify(a),
        })
      ).text(),
    [name, args],
  );
}

async function useListView() {
  await page.getByRole("button", { name: "List view" }).click();
  await page.locator(".qv-list-header").waitFor();
}

before(async () => ({ host, browser, desk } = await startSession(FILES)));
after(() => endSession(host, browser));
beforeEach(async () => {
  page = await freshPage(browser, host);
  opened = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/ipc/open_in_system")) opened.push(JSON.parse(r.postData() ?? "{}").path);
  });
  await crumb().filter({ hasText: "Desktop" }).waitFor();
  await row(inDesk("a-notes.txt")).waitFor();
});

describe("wrong results", () => {
  test("a double-click on a folder enters it and acts on nothing that lands under the pointer", async () => {
    for (const view of ["grid", "list"]) {
      if (view === "list") await useListView();
      // Each folder is the first item of its listing, so its own first item takes its place.
      for (const [where, folder, first] of [
        ["Desktop", "Project X", "Project X/readme.txt"],
        ["Documents", "Work", "Work/Reports"],
      ]) {
        const dir = path.join(host.home, where);
        const inDir = (name) => path.join(dir, name);
        if (where !== "Desktop") {
          await page.locator(".qv-nav", { hasText: where }).first().click();
          await crumb().filter({ hasText: where }).waitFor();
        }
        const box = await row(inDir(folder)).boundingBox();
        const x = box.x + 12;
        const y = box.y + box.height / 2;
        await page.mouse.move(x, y);
        await page.mouse.down();
        await page.mouse.up();
        await crumb().filter({ hasText: folder }).waitFor();
        await row(inDir(first)).waitFor();
        // The premise: the folder's first item now lies where the pointer is.
        const under = await page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest("[data-mq]")?.getAttribute("data-mq"), [x, y]);
        assert.equal(under, inDir(first), `${view}: ${first} under the pointer`);
        await page.mouse.down({ clickCount: 2 });
        await page.mouse.up({ clickCount: 2 });
        await page.waitForTimeout(400);
        assert.equal(await crumb().textContent(), folder, `${view}: still in ${folder}`);
        assert.deepEqual(opened, [], `${view}: nothing opened`);
        assert.equal(await page.locator(".qv-inline-rename").count(), 0);
        await page.keyboard.press("Alt+ArrowLeft");
        await crumb().filter({ hasText: where }).waitFor();
      }
      await page.locator(".qv-nav", { hasText: "Desktop" }).first().click();
      await crumb().filter({ hasText: "Desktop" }).waitFor();
    }
  });

  test("a tagged file keeps its tag and the count through F2, cut-paste and a moved folder", async () => {
    await ipc("ai_add_tag", { path: inDesk("b-plan.txt"), tag: "Work" });
    await ipc("ai_add_tag", { path: inDesk("Shared/agenda.txt"), tag: "Work" });
    await page.reload();
    await useListView();
    const count = page.locator(".qv-nav.tag", { hasText: "Work" }).locator(".qv-tag-count");
    await count.filter({ hasText: "2" }).waitFor();

    await row(inDesk("b-plan.txt")).click();
    await page.keyboard.press("F2");
    await page.locator(".qv-inline-rename").fill("c-plan.txt");
    await page.keyboard.press("Enter");
    await row(inDesk("c-plan.txt")).locator(".qv-file-tag", { hasText: "Work" }).waitFor();

    // Cut the renamed file and the folder holding the other tagged file, paste them into Documents.
    await row(inDesk("c-plan.txt")).click();
    await row(inDesk("Shared")).click({ modifiers: ["Control"] });
    await page.keyboard.press("Control+x");
    await page.locator(".qv-nav", { hasText: "Documents" }).first().click();
    await crumb().filter({ hasText: "Documents" }).waitFor();
    await page.keyboard.press("Control+v");
    await toast().filter({ hasText: "Moved" }).waitFor();
    const docs = path.join(host.home, "Documents");
    await row(path.join(docs, "c-plan.txt")).locator(".qv-file-tag", { hasText: "Work" }).waitFor();
    assert.equal(await count.textContent(), "2");

    await page.locator(".qv-nav.tag", { hasText: "Work" }).click();
    await row(path.join(docs, "Shared/agenda.txt")).waitFor();
    await row(path.join(docs, "c-plan.txt")).waitFor();
    assert.equal(await count.textContent(), "2");

    // A tag with no files says so under the column header, where its rows would be.
    await page.locator(".qv-nav.tag", { hasText: "Important" }).click();
    await page.locator(".qv-list-header + .qv-search-empty", { hasText: "No matching files found" }).waitFor();
    assert.equal(await page.locator(".qv-search-empty").count(), 1);
  });

  test("compressing one item twice names the second archive before its extension, as the notice says", async () => {
    for (const name of ["Project X.zip", "Project X (1).zip"]) {
      await row(inDesk("Project X")).click({ button: "right" });
      await page.locator(".qv-ctx-item", { hasText: "Compress to ZIP" }).click();
      await toast().filter({ hasText: `Compressed: ${name}` }).waitFor();
      await row(inDesk(name)).waitFor();
    }
    for (const name of ["Project X.zip", "Project X (1).zip"]) rmSync(inDesk(name));
  });

  test("cut and paste into the item's own folder leaves it where it is and reports nothing", async () => {
    await row(inDesk("a-notes.txt")).click();
    await page.keyboard.press("Control+x");
    await toast().filter({ hasText: "Cut to clipboard" }).waitFor();
    await page.keyboard.press("Control+v");
    await page.waitForTimeout(600);
    assert.equal(await toast().filter({ hasText: "Moved" }).count(), 0);
    assert.deepEqual(
      readdirSync(desk).filter((n) => n.startsWith("a-notes")),
      ["a-notes.txt"],
    );
  });

  test("a new folder on a taken name is refused in the dialog; the keys the tooltips name work", async () => {
    await page.keyboard.press("Control+Shift+N");
    const field = page.getByPlaceholder("Folder name");
    for (const taken of ["Project X", "a-notes.txt"]) {
      await field.fill(taken);
      await field.press("Enter");
      await page.locator(".qv-field-error", { hasText: `"${taken}" already exists` }).waitFor();
    }
    assert.equal(await toast().filter({ hasText: "Folder created" }).count(), 0);
    await field.fill("Fresh");
    await field.press("Enter");
    await row(inDesk("Fresh")).waitFor();

    await row(inDesk("Fresh")).click();
    await crumb().filter({ hasText: "Fresh" }).waitFor();
    await page.keyboard.press("Alt+ArrowLeft");
    await crumb().filter({ hasText: "Desktop" }).waitFor();
    await page.keyboard.press("Alt+ArrowRight");
    await crumb().filter({ hasText: "Fresh" }).waitFor();
    rmSync(inDesk("Fresh"), { recursive: true });
  });
});

describe("broken controls", () => {
  test("a column handle takes the press across its width and the divider follows the pointer", async () => {
    await useListView();
    const cell = page.locator(".qv-list-header .qv-h-size");
    const handle = cell.locator(".qv-col-resize");
    const hb = await handle.boundingBox();
    for (const dx of [0.5, hb.width - 0.5]) {
      const hit = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.className, [hb.x + dx, hb.y + hb.height / 2]);
      assert.equal(hit, "qv-col-resize");
    }
    const nameMark = await page.locator(".qv-list-header .qv-sortable").first().textContent();
    const drag = async (from, dx) => {
      await page.mouse.move(from, hb.y + hb.height / 2);
      await page.mouse.down();
      await page.mouse.move(from + dx / 2, hb.y + 10);
      await page.mouse.move(from + dx, hb.y + 10);
      await page.mouse.up();
    };
    const w0 = (await cell.boundingBox()).width;
    const x0 = (await cell.boundingBox()).x;
    await drag(hb.x + hb.width - 1, 40);
    const b1 = await cell.boundingBox();
    assert.ok(Math.abs(b1.x - (x0 + 40)) <= 1, `divider at ${b1.x}, pointer at ${x0 + 40}`);
    assert.ok(Math.abs(b1.width - (w0 - 40)) <= 1);
    await drag(b1.x + 1, -70);
    const b2 = await cell.boundingBox();
    assert.ok(Math.abs(b2.x - (x0 - 30)) <= 1, `divider at ${b2.x}, pointer at ${x0 - 30}`);
    // The release over the header sorted nothing and selected no text.
    assert.equal(await page.locator(".qv-list-header .qv-sortable").first().textContent(), nameMark);
    assert.equal(await page.evaluate(() => String(window.getSelection())), "");
  });

  test("Escape closes the topmost menu or dialog, one at a time", async () => {
    const closes = async (open, shown) => {
      await open();
      await page.locator(shown).first().waitFor();
      await page.keyboard.press("Escape");
      await page.locator(shown).first().waitFor({ state: "detached" });
    };
    await closes(() => row(inDesk("a-notes.txt")).click({ button: "right" }), ".qv-ctx-menu");
    await closes(() => page.locator(".qv-lang-trigger").click(), ".qv-lang-dropdown");
    await closes(() => page.locator(".qv-nav.tag", { hasText: "Work" }).click({ button: "right" }), ".qv-tag-edit-menu");
    await closes(() => page.locator(".qv-nav.tag-new").click(), ".qv-modal-small");
    await closes(() => page.getByTitle("Ctrl+Shift+N").click(), ".qv-modal");
    // A focused field in a dialog does not keep Escape from closing it.
    await closes(async () => {
      await page.getByTitle("Ctrl+Shift+N").click();
      await page.getByPlaceholder("Folder name").focus();
    }, ".qv-modal");

    // Layered: the empty-trash confirmation goes first, then the trash dialog.
    await row(inDesk("old.log")).click();
    await page.keyboard.press("Delete");
    await page.getByRole("button", { name: "Move to Trash" }).click();
    await row(inDesk("old.log")).waitFor({ state: "detached" });
    await page.locator(".qv-nav-trash").click();
    await page.locator(".qv-trash-table").waitFor();
    await page.locator(".qv-modal .qv-btn.danger", { hasText: "Empty Trash" }).click();
    await page.locator(".qv-modal-text", { hasText: "Permanently delete" }).waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".qv-modal-text", { hasText: "Permanently delete" }).waitFor({ state: "detached" });
    assert.equal(await page.locator(".qv-trash-table").count(), 1);
    await page.keyboard.press("Escape");
    await page.locator(".qv-modal").waitFor({ state: "detached" });
  });

  test("at 720 px every toolbar control can be reached", async () => {
    await page.setViewportSize({ width: 720, height: 800 });
    await page.waitForTimeout(200);
    const controls = page.locator(".qv-toolbar button:visible, .qv-toolbar input:visible");
    const n = await controls.count();
    assert.ok(n >= 8, `${n} controls`);
    for (let i = 0; i < n; i++) {
      const c = controls.nth(i);
      const b = await c.boundingBox();
      const label = (await c.getAttribute("title")) ?? (await c.getAttribute("aria-label")) ?? (await c.textContent());
      assert.ok(b.x >= 0 && b.x + b.width <= 720, `${label} at ${b.x}+${b.width}`);
      const reached = await c.evaluate((el, [x, y]) => {
        const t = document.elementFromPoint(x, y);
        return t !== null && (el === t || el.contains(t));
      }, [b.x + b.width / 2, b.y + b.height / 2]);
      assert.ok(reached, `${label} is covered`);
    }
  });

  test("a long failure notice shows its whole text", async () => {
    await page.setViewportSize({ width: 720, height: 800 });
    // A folder pasted into its own subfolder: the reason comes last, after a long path.
    await row(inDesk(LONG_NAME)).click({ modifiers: ["Control"] });
    await page.keyboard.press("Control+x");
    await page.evaluate(() => window.scrollTo(0, 0));
    await row(inDesk(LONG_NAME)).click();
    await row(inDesk(`${LONG_NAME}/inner`)).click();
    await crumb().filter({ hasText: "inner" }).waitFor();
    await page.keyboard.press("Control+v");
    const notice = toast().filter({ hasText: "Operation failed" });
    await notice.waitFor();
    const text = await notice.textContent();
    assert.ok(text.length > 90, text);
    const fits = await notice.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight);
    assert.ok(fits, "the notice is not cut");
    const b = await notice.boundingBox();
    assert.ok(b.x >= 0 && b.x + b.width <= 720 && b.height > 30, JSON.stringify(b));
    assert.match(text, /Cannot move a folder into itself: .*review meeting$/);
    assert.equal(existsSync(inDesk(`${LONG_NAME}/inner/sheet.txt`)), true);
  });
});

describe("layout", () => {
  // Looked at by eye: the status bar under an error line, the tag filter's badge and empty
  // message, the sidebar's sections and widgets, the paste button over a short list, the trash
  // dialog asking to empty, the folded sidebar.
  test("pictures in English, Chinese and Japanese at 1280 and 720 px", async () => {
    const { mkdirSync } = await import("node:fs");
    const { screenshot } = await import("./support.mjs");
    const gone = inDesk("Gone");
    {
      for (const locale of ["en", "zh", "ja"]) {
        for (const width of [1280, 720]) {
          const tag = `${locale}-${width}`;
          await page.setViewportSize({ width, height: 800 });
          await page.evaluate((l) => localStorage.setItem("quorrelin-locale", l), locale);
          mkdirSync(gone, { recursive: true });
          await page.reload();
          await row(inDesk("a-notes.txt")).waitFor();
          await useListViewAnyLanguage();
          await row(inDesk("a-notes.txt")).click();
          await page.keyboard.press("Control+c");
          await page.locator(".qv-paste-fab").waitFor();
          await screenshot(page, `layout-${tag}-list-paste`);

          await page.locator(".qv-nav.tag").first().click();
          await page.locator(".qv-tag-filter-bar").waitFor();
          await page.waitForTimeout(300);
          await screenshot(page, `layout-${tag}-tag-filter`);

          await page.locator(".qv-nav.tag").first().click();
          // A folder that went away behind the page's back: its listing fails.
          rmSync(gone, { recursive: true });
          await row(inDesk("Gone")).click();
          await page.locator(".qv-error").waitFor();
          await screenshot(page, `layout-${tag}-error`);

          await page.locator(".qv-nav-trash").click();
          await page.locator(".qv-modal-trash").waitFor();
          const danger = page.locator(".qv-modal-trash .qv-btn.danger");
          if (await danger.count()) await danger.first().click();
          await page.waitForTimeout(350);
          await screenshot(page, `layout-${tag}-trash-confirm`);
          await page.keyboard.press("Escape");
          await page.keyboard.press("Escape");

          await page.locator(".qv-sidebar-toggle").click();
          await page.locator(".qv-app.qv-sidebar-collapsed").waitFor();
          await page.waitForTimeout(300);
          await screenshot(page, `layout-${tag}-collapsed`);
          await page.locator(".qv-sidebar-toggle").click();
        }
      }
    }
  });
});

async function useListViewAnyLanguage() {
  await page.locator(".qv-view-toggle .qv-btn-icon").first().click();
  await page.locator(".qv-list-header").waitFor();
}
