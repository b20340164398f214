// The result views (search, duplicates, storage) in Chromium against the real loopback host: how
// the user reaches them, previews and deletes from them, and leaves them for a folder.
import assert from "node:assert/strict";
import { existsSync, rmSync } from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { endSession, openPage, screenshot, startSession } from "./support.mjs";

const ALPHA = "alpha: the same words in two places\n";
const BRAVO = "bravo: three copies of one text file\n";

const FILES = {
  ".quorrelin/config/onboarding_done/": "",
  "Desktop/dups/alpha-1.txt": ALPHA,
  "Desktop/dups/alpha-2.txt": ALPHA,
  "Desktop/dups/bravo-1.txt": BRAVO,
  "Desktop/dups/bravo-2.txt": BRAVO,
  "Desktop/dups/bravo-3.txt": BRAVO,
  "Desktop/dups/single.txt": "nothing like it\n",
  "Desktop/notes/zebra-one.txt": "zebra one: striped text\n",
  "Desktop/notes/zebra-two.txt": "zebra two, a longer line of text\n",
  "Desktop/notes/zebra-three.txt": "zebra three\n",
  "Desktop/rename/kiwi-old.txt": "kiwi\n",
  "Documents/report.txt": "a report in Documents\n",
  "Drive/big-on-drive.txt": "on the second drive ".repeat(400),
};

let host;
let browser;
let page;

const ok = (value) => ({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
const toast = () => page.locator(".qv-toast:not(.busy)");
const panelTitle = () => page.locator(".qv-result-panel .qv-result-title");

/** The page in a language, with one extra fixed drive (a folder of the fixture) in the drive list. */
async function open(lang = "en") {
  await page?.close();
  const opened = await openPage(browser, host, "/");
  page = opened.page;
  await page.route("**/ipc/list_volumes", (route) =>
    route.fulfill(
      ok([
        {
          name: "Second",
          label: "Second",
          mount_point: path.join(host.home, "Drive"),
          total: 2e9,
          used: 1e9,
          available: 1e9,
          is_removable: false,
          volume_type: "fixed",
        },
      ]),
    ),
  );
  await page.evaluate((l) => localStorage.setItem("quorrelin-locale", l), lang);
  await page.reload();
  await page.locator(".qv-crumb.active", { hasText: "Desktop" }).waitFor();
}

async function search(text) {
  await page.locator(".qv-search-input").fill(text);
  await page.locator(".qv-search-input").press("Enter");
  await page.locator(".qv-search-busy").waitFor({ state: "detached" });
}

async function duplicates() {
  await page.locator(".qv-crumb", { hasText: "Desktop" }).click();
  await page.locator(".qv-dedup-btn").click();
  await page.locator(".qv-dup-group").first().waitFor();
  await page.locator(".qv-search-busy").waitFor({ state: "detached" });
}

async function storage() {
  await page.locator(".qv-storage-body").click();
  await page.locator(".qv-storage-cats").waitFor();
}

async function previewShows(text) {
  await page.locator(".qv-preview-text", { hasText: text }).waitFor();
  await page.locator(".qv-modal-overlay").click({ position: { x: 5, y: 5 } });
  await page.locator(".qv-modal-overlay").waitFor({ state: "detached" });
}

before(async () => ({ host, browser } = await startSession(FILES)));
after(() => endSession(host, browser));
beforeEach(() => open());

describe("storage widget", () => {
  test("a click analyses the widget's scope, and a scope chosen in the widget is the one analysed", async () => {
    const first = page.waitForRequest("**/ipc/analyze_storage");
    await storage();
    assert.deepEqual(JSON.parse((await first).postData()).roots, [host.home]);
    assert.equal(await panelTitle().textContent(), "Storage analysis");
    await screenshot(page, "storage-from-sidebar-en");

    await page.locator(".qv-storage .qv-drive-select").click();
    await page.locator(".qv-scope-item", { hasText: "Second" }).click();
    // Choosing only sets the scope; the analysis runs on the next click of the body.
    assert.equal(await page.locator(".qv-scope-menu").count(), 0);
    const second = page.waitForRequest("**/ipc/analyze_storage");
    await page.locator(".qv-storage-body").click();
    const sent = JSON.parse((await second).postData());
    assert.deepEqual(sent, { roots: [path.join(host.home, "Drive")], maxDepth: 8 });
    await page.locator(".qv-dup-file-name", { hasText: "big-on-drive.txt" }).waitFor();
    assert.match(await page.locator(".qv-result-panel .qv-drive-select-label").textContent(), /Second/);
  });
});

describe("leaving a result view", () => {
  for (const [name, enter] of [
    ["search", () => search("zebra")],
    ["duplicates", duplicates],
    ["storage", storage],
  ]) {
    test(`a place clicked from the ${name} view shows that folder`, async () => {
      await enter();
      await page.locator(".qv-result-panel").waitFor();
      await page.locator(".qv-places .qv-nav", { hasText: "Documents" }).click();
      await page.locator(".qv-crumb.active", { hasText: "Documents" }).waitFor();
      await page.locator(".qv-grid-name", { hasText: "report.txt" }).waitFor();
      assert.equal(await page.locator(".qv-result-panel").count(), 0);
    });
  }
});

describe("preview from every result view", () => {
  test("a search row, a duplicate row and a storage row each preview their own file", async () => {
    await search("zebra-one");
    await page.locator(".qv-result-panel .qv-list-row .qv-col-size").first().click();
    await previewShows("zebra one: striped text");
    await page.waitForTimeout(400); // the dialog fades in
    await screenshot(page, "preview-from-search-en");

    await duplicates();
    await page.locator(".qv-dup-file", { hasText: "bravo-2.txt" }).dblclick();
    await page.locator(".qv-preview-text", { hasText: "bravo: three copies" }).waitFor();
    await page.waitForTimeout(400); // the dialog fades in
    await screenshot(page, "preview-from-duplicates-en");
    await page.locator(".qv-modal-overlay").click({ position: { x: 5, y: 5 } });

    await page.locator(".qv-places .qv-nav", { hasText: "Documents" }).click();
    await page.locator(".qv-crumb.active", { hasText: "Documents" }).waitFor();
    await storage();
    await page.locator(".qv-dup-file", { hasText: "report.txt" }).locator("button", { hasText: "Preview" }).click();
    await page.locator(".qv-preview-text", { hasText: "a report in Documents" }).waitFor();
    await page.waitForTimeout(400); // the dialog fades in
    await screenshot(page, "preview-from-storage-en");
  });
});

describe("single delete", () => {
  test("from the duplicates view: one confirmation, to the trash, only that row leaves", async () => {
    await duplicates();
    const groups = page.locator(".qv-dup-group");
    assert.equal(await groups.count(), 2);
    await page.locator(".qv-dup-file", { hasText: "bravo-3.txt" }).locator(".qv-dup-del").click();
    const dialog = page.locator(".qv-modal");
    await dialog.waitFor();
    assert.equal(await dialog.locator(".qv-modal-title").textContent(), "⚠️ Confirm delete");
    assert.equal(await dialog.locator(".qv-modal-text").textContent(), "Move bravo-3.txt to Trash?");
    assert.match(await dialog.locator(".qv-modal-path").textContent(), /dups\/bravo-3\.txt$/);
    assert.equal(await dialog.locator("button", { hasText: "Permanently" }).count(), 0);
    await page.waitForTimeout(400); // the dialog fades in
    await screenshot(page, "single-delete-en");
    await dialog.locator(".qv-btn.danger", { hasText: "Delete" }).click();
    await toast().filter({ hasText: "Deleted: bravo-3.txt" }).waitFor();
    assert.equal(existsSync(path.join(host.home, "Desktop/dups/bravo-3.txt")), false);
    assert.equal(existsSync(path.join(host.home, "Desktop/dups/bravo-2.txt")), true);
    assert.equal(await page.locator(".qv-dup-file", { hasText: "bravo-3.txt" }).count(), 0);
    assert.equal(await page.locator(".qv-dup-file", { hasText: "bravo-" }).count(), 2);
    assert.equal(await groups.count(), 2);
  });

  test("from the storage view: one confirmation, to the trash, only that row leaves", async () => {
    await storage();
    const rowOf = (name) => page.locator(".qv-dup-file", { hasText: name });
    await rowOf("zebra-two.txt").locator(".qv-btn.danger").click();
    const dialog = page.locator(".qv-modal");
    await dialog.waitFor();
    assert.equal(await dialog.locator("button", { hasText: "Permanently" }).count(), 0);
    await dialog.locator(".qv-btn.danger").click();
    await toast().filter({ hasText: "Deleted: zebra-two.txt" }).waitFor();
    assert.equal(existsSync(path.join(host.home, "Desktop/notes/zebra-two.txt")), false);
    assert.equal(await rowOf("zebra-two.txt").count(), 0);
    await rowOf("report.txt").waitFor();
    await page.locator(".qv-storage-cats").waitFor();
  });
});

describe("batch delete from the search view", () => {
  test("rows whose file did not move stay; the moved ones leave", async () => {
    await search("alpha");
    const rows = page.locator(".qv-result-panel .qv-list-row");
    assert.equal(await rows.count(), 2);
    await rows.nth(0).locator(".qv-col-size").click({ modifiers: ["Control"] });
    await rows.nth(1).locator(".qv-col-size").click({ modifiers: ["Control"] });
    // One of the two can no longer be moved: it is gone from under the page.
    rmSync(path.join(host.home, "Desktop/dups/alpha-2.txt"));
    await page.locator(".qv-batch-bar .qv-btn.danger").click();
    await page.locator(".qv-modal .qv-btn.danger").click();
    await toast().filter({ hasText: "failed" }).waitFor();
    assert.equal(existsSync(path.join(host.home, "Desktop/dups/alpha-1.txt")), false);
    assert.equal(await rows.count(), 1);
    assert.equal(await rows.locator(".qv-name").textContent(), "alpha-2.txt");
  });
});

describe("rename in the search view", () => {
  test("a double click on a result's name renames the file on disk", async () => {
    await search("kiwi");
    await page.locator(".qv-result-panel .qv-name", { hasText: "kiwi-old.txt" }).dblclick();
    const field = page.locator(".qv-result-panel .qv-inline-rename");
    await field.fill("kiwi-new.txt");
    await field.press("Enter");
    await toast().filter({ hasText: "Renamed" }).waitFor();
    assert.equal(existsSync(path.join(host.home, "Desktop/rename/kiwi-new.txt")), true);
    assert.equal(existsSync(path.join(host.home, "Desktop/rename/kiwi-old.txt")), false);
    await page.locator(".qv-result-panel .qv-name", { hasText: "kiwi-new.txt" }).waitFor();
    assert.equal(await page.locator(".qv-modal-overlay").count(), 0);
  });

  test("the result header's columns resize", async () => {
    await search("zebra");
    const size = page.locator(".qv-result-panel .qv-list-header .qv-col-size");
    const before = (await size.boundingBox()).width;
    const handle = await size.locator(".qv-col-resize").boundingBox();
    // The handle sits on the column's left edge and the divider follows the pointer: dragged
    // to the left, the column grows.
    const x = handle.x + handle.width / 2;
    await page.mouse.move(x, handle.y + 5);
    await page.mouse.down();
    await page.mouse.move(x - 80, handle.y + 5, { steps: 4 });
    await page.mouse.up();
    assert.ok((await size.boundingBox()).width > before + 40);
  });
});

describe("races", () => {
  test("a late semantic reply never replaces the name results of a newer search", async () => {
    await page.route("**/ipc/get_vector_index_status", (route) =>
      route.fulfill(
        ok({ model_downloaded: true, tokenizer_downloaded: true, is_index_loaded: true, model_size: 1, tokenizer_size: 1, indexed_file_count: 1, indexed_chunk_count: 1, indexed_roots: [] }),
      ),
    );
    await page.route("**/ipc/semantic_search", async (route) => {
      await new Promise((r) => setTimeout(r, 2500));
      const late = { name: "semantic-late.txt", path: "/nowhere/semantic-late.txt", is_dir: false, size: 1, modified: 0, kind: "text" };
      await route.fulfill(ok({ results: [late], searched_roots: ["/nowhere"], searched_file_count: 1, result_roots: ["/nowhere"] }));
    });
    const asked = page.waitForRequest("**/ipc/semantic_search");
    await page.locator(".qv-search-ai-toggle").click();
    await page.locator(".qv-search-input").fill("striped animals");
    await page.locator(".qv-search-input").press("Enter");
    await asked;
    await page.locator(".qv-search-ai-toggle").click();
    await search("zebra");
    await page.locator(".qv-result-panel .qv-name", { hasText: "zebra-one.txt" }).waitFor();
    await page.waitForTimeout(3000);
    assert.equal(await page.locator(".qv-result-panel .qv-name", { hasText: "semantic-late" }).count(), 0);
    assert.match(await panelTitle().textContent(), /Search results/);
    assert.equal(await page.locator(".qv-result-panel .qv-name", { hasText: "zebra-one.txt" }).count(), 1);
  });

  test("a place clicked while the first folder loads is kept over the start-up fallback", async () => {
    await page.route("**/ipc/list_directory", async (route) => {
      const asked = JSON.parse(route.request().postData() ?? "{}").path;
      // The first folder is slow to list and then missing: start-up would fall back to home.
      if (asked === path.join(host.home, "Desktop")) {
        await new Promise((r) => setTimeout(r, 1500));
        return route.fulfill(
          { status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, error: "Not found: Desktop" }) },
        );
      }
      return route.continue();
    });
    await page.reload();
    await page.locator(".qv-places .qv-nav", { hasText: "Documents" }).click();
    await page.waitForTimeout(2500);
    assert.equal(await page.locator(".qv-crumb.active").textContent(), "Documents");
    await page.locator(".qv-grid-name", { hasText: "report.txt" }).waitFor();
  });
});

describe("event stream", () => {
  test("a refused event stream gives an error instead of a spinner that never ends", async () => {
    // The page then opens its own stream instead of sharing the browser's through a worker,
    // whose requests the route would not see.
    await page.addInitScript(() => delete window.SharedWorker);
    await page.route(/\/events(\?|$)/, (route) => route.fulfill({ status: 403, body: "no session" }));
    await page.reload();
    await page.locator(".qv-crumb.active", { hasText: "Desktop" }).waitFor();
    // Exports report their end only through the stream: the page says at once that it is gone.
    const lost = toast().filter({ hasText: "Operation failed: the event stream cannot be opened" });
    await lost.waitFor({ timeout: 15000 });
    await lost.waitFor({ state: "detached" });
    await page.locator(".qv-search-input").fill("zebra");
    await page.locator(".qv-search-input").press("Enter");
    await toast().filter({ hasText: "event stream cannot be opened" }).waitFor({ timeout: 15000 });
    await page.locator(".qv-search-busy").waitFor({ state: "detached" });
  });
});

describe("in Chinese", () => {
  test("the storage analysis from the sidebar, previews and the single-delete dialog", async () => {
    await open("zh");
    await storage();
    await screenshot(page, "storage-from-sidebar-zh");
    await page.locator(".qv-dup-file").first().locator("button").first().click();
    await page.locator(".qv-preview-text").waitFor();
    await page.waitForTimeout(400); // the dialog fades in
    await screenshot(page, "preview-from-storage-zh");
    await page.locator(".qv-modal-overlay").click({ position: { x: 5, y: 5 } });
    await search("zebra-three");
    await page.locator(".qv-result-panel .qv-list-row .qv-col-size").first().click();
    await page.locator(".qv-preview-text").waitFor();
    await page.waitForTimeout(400); // the dialog fades in
    await screenshot(page, "preview-from-search-zh");
    await page.locator(".qv-modal-overlay").click({ position: { x: 5, y: 5 } });
    await duplicates();
    await page.locator(".qv-dup-file", { hasText: "bravo-2.txt" }).dblclick();
    await page.locator(".qv-preview-text").waitFor();
    await page.waitForTimeout(400); // the dialog fades in
    await screenshot(page, "preview-from-duplicates-zh");
    await page.locator(".qv-modal-overlay").click({ position: { x: 5, y: 5 } });
    await page.locator(".qv-dup-file", { hasText: "bravo-2.txt" }).locator(".qv-dup-del").click();
    await page.locator(".qv-modal-path").waitFor();
    assert.equal(await page.locator(".qv-modal .qv-modal-title").textContent(), "⚠️ 确认删除");
    await page.waitForTimeout(400); // the dialog fades in
    await screenshot(page, "single-delete-zh");
  });
});
