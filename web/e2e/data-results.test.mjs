// What the page says about the user's data and the figures it shows, in Chromium against the
// real host: tag labels that stay apart, a selection that follows the listing, restores onto a
// taken place, an encrypted archive, the program's own files in the storage view and the sizes
// in the status bar.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { endSession, freshPage, itemOf, screenshot, startSession } from "./support.mjs";

const FILES = {
  ".quorrelin/config/onboarding_done/": "",
  ".quorrelin/models/multilingual-e5-small/model.onnx": "m".repeat(3_000_000),
  ".local/share/Trash/files/": "",
  ".local/share/Trash/info/": "",
  "Desktop/Sub/inner.txt": "inner",
  "Desktop/a-notes.txt": "0123456789",
  "Desktop/b-plan.txt": "plan",
  "Documents/": "",
};

let host;
let browser;
let page;
let desk;

const inDesk = (name) => path.join(desk, name);
const row = (name) => itemOf(page, inDesk(name));
const toast = (text) => page.locator(".qv-toast:not(.busy)", { hasText: text }).waitFor();

async function ipc(name, args) {
  return page.evaluate(
    async ([n, a]) => {
      const r = await fetch(`/ipc/${n}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-QV-Session": localStorage.getItem("qv-session") },
        body: JSON.stringify(a),
      });
      const reply = JSON.parse(await r.text());
      if (!reply.ok) throw new Error(reply.error);
      return reply.value;
    },
    [name, args],
  );
}

async function open(locale = "en") {
  page = await freshPage(browser, host, locale);
  await row("a-notes.txt").waitFor();
}

before(async () => ({ host, browser, desk } = await startSession(FILES)));
after(() => endSession(host, browser));
beforeEach(() => open());

describe("tags", () => {
  test("a tag is not renamed onto another tag's label, and a new tag with a taken label says why", async () => {
    await ipc("ai_add_tag", { path: inDesk("a-notes.txt"), tag: "Alpha" });
    await ipc("ai_add_tag", { path: inDesk("b-plan.txt"), tag: "Beta" });
    await page.reload();
    const tag = (label) => page.locator(".qv-nav.tag", { hasText: label });
    await tag("Beta").waitFor();

    await tag("Beta").click({ button: "right" });
    await page.locator(".qv-tag-edit-menu .qv-ctx-item", { hasText: "Rename" }).click();
    const field = page.locator(".qv-tag-rename-input");
    await field.fill("Alpha");
    await field.press("Enter");
    await toast("A tag with this name already exists");
    await screenshot(page, "data-tag-rename-refused-en");
    // Both labels and their files stay as they were.
    assert.deepEqual(await ipc("ai_get_tag_files", {}), { Alpha: [inDesk("a-notes.txt")], Beta: [inDesk("b-plan.txt")] });
    assert.equal(await tag("Alpha").count(), 1);

    await page.locator(".qv-nav.tag-new").click();
    await page.locator(".qv-modal-small .qv-input").fill("Beta");
    await page.locator(".qv-modal-small .qv-input").press("Enter");
    await toast("A tag with this name already exists");
    assert.equal(await tag("Beta").count(), 1);
  });
});

describe("selection", () => {
  test("an in-place rename leaves nothing selected, so no action reaches the old path", async () => {
    writeFileSync(inDesk("draft.txt"), "draft");
    await page.reload();
    await row("draft.txt").click();
    await page.locator(".qv-status-selected").waitFor();
    await page.keyboard.press("F2");
    const field = page.locator(".qv-inline-rename");
    await field.fill("final.txt");
    await field.press("Enter");
    await row("final.txt").waitFor();
    await page.locator(".qv-status-selected").waitFor({ state: "detached" });
    assert.equal(await page.locator("[data-mq].selected").count(), 0);
    // Ctrl+C has nothing to copy: no stale path lands on the clipboard.
    await page.keyboard.press("Control+c");
    assert.equal(await page.locator(".qv-paste-fab").count(), 0);
    rmSync(inDesk("final.txt"));
  });
});

describe("restore", () => {
  test("a taken place restores under the copy name and says so", async () => {
    writeFileSync(inDesk("report.txt"), "old");
    await page.reload();
    await row("report.txt").click({ button: "right" });
    await page.locator(".qv-ctx-item.danger").click();
    await page.getByRole("button", { name: "Move to Trash" }).click();
    await row("report.txt").waitFor({ state: "detached" });
    writeFileSync(inDesk("report.txt"), "new");

    await page.locator(".qv-nav-trash").click();
    await page.locator(".qv-trash-row", { hasText: "report.txt" }).locator("button").click();
    await toast('Restored as "report.txt (1)": its original place is taken');
    assert.equal(readFileSync(inDesk("report.txt"), "utf8"), "new");
    assert.equal(readFileSync(inDesk("report.txt (1)"), "utf8"), "old");
    rmSync(inDesk("report.txt"));
    rmSync(inDesk("report.txt (1)"));
  });

  test("Restore all names what came back under a new name and what stayed, with the reason", async () => {
    for (const n of ["kept.txt", "lost.txt"]) writeFileSync(inDesk(n), n);
    assert.deepEqual(await ipc("move_to_trash_batch", { paths: [inDesk("kept.txt"), inDesk("lost.txt")] }), { moved: 2, failed: [] });
    writeFileSync(inDesk("kept.txt"), "newer");
    await page.locator(".qv-nav-trash").click();
    const group = page.locator(".qv-trash-restore-all");
    await group.waitFor();
    // Another program empties part of the trash while the dialog is open.
    rmSync(path.join(host.home, ".local/share/Trash/files/lost.txt"));
    await group.click();
    const notice = page.locator(".qv-toast:not(.busy)", { hasText: "Restored 1 item(s)" });
    await notice.waitFor();
    const text = await notice.textContent();
    assert.match(text, /came back under a new name: kept\.txt \(1\)/);
    assert.match(text, /Not restored, still in the Trash: lost\.txt \(Not found: /);
    await screenshot(page, "data-restore-all-report-en");
    assert.equal(readFileSync(inDesk("kept.txt (1)"), "utf8"), "kept.txt");
    rmSync(inDesk("kept.txt"));
    rmSync(inDesk("kept.txt (1)"));
  });
});

describe("archives", () => {
  test("Extract here on an encrypted archive makes nothing and points to Decrypt archive", async () => {
    const made = spawnSync("7z", ["a", "-tzip", "-psecret-pass-1", inDesk("locked.zip"), inDesk("b-plan.txt")], { encoding: "utf8" });
    assert.equal(made.status, 0, made.stderr);
    await page.reload();
    const before = readdirSync(desk).sort();
    await row("locked.zip").click({ button: "right" });
    await page.locator(".qv-ctx-item", { hasText: "Extract here" }).click();
    await toast('This archive is encrypted: nothing was extracted. Use "Decrypt archive" and enter its password.');
    await screenshot(page, "data-extract-encrypted-en");
    assert.deepEqual(readdirSync(desk).sort(), before);
    rmSync(inDesk("locked.zip"));
  });

  // Work that was done is reported as done, with what it left out: never as a failure.
  test("Compress to ZIP of a folder holding a link that leads nowhere says the archive was made without it", async () => {
    symlinkSync("nowhere", inDesk("Sub/dangling"));
    await row("Sub").click({ button: "right" });
    await page.locator(".qv-ctx-item", { hasText: "Compress to ZIP" }).click();
    await toast(`Compressed into Sub.zip, without: ${inDesk("Sub/dangling")} (a link that leads nowhere)`);
    await row("Sub.zip").waitFor();
    await screenshot(page, "data-compress-left-out-en");
    rmSync(inDesk("Sub.zip"));
    rmSync(inDesk("Sub/dangling"));
  });

  test("Extract here of an archive with a Deflate64 entry extracts the rest and names that entry", async () => {
    // Text long enough that 7z compresses it rather than storing it.
    const src = mkdtempSync(path.join(os.tmpdir(), "qv-mixed-"));
    for (const [method, name] of [["Deflate64", "wide.txt"], ["Deflate", "kept.txt"]]) {
      writeFileSync(path.join(src, name), `${name} `.repeat(2000));
      const made = spawnSync("7z", ["a", "-tzip", `-mm=${method}`, inDesk("mixed.zip"), path.join(src, name)], { encoding: "utf8" });
      assert.equal(made.status, 0, made.stderr);
    }
    rmSync(src, { recursive: true });
    await page.reload();
    await row("mixed.zip").click({ button: "right" });
    await page.locator(".qv-ctx-item", { hasText: "Extract here" }).click();
    await toast("Extracted into mixed, except: wide.txt: compression method 9 (Deflate64) is not supported");
    await row("mixed").waitFor();
    await screenshot(page, "data-extract-left-out-en");
    assert.equal(readFileSync(inDesk("mixed/kept.txt"), "utf8"), "kept.txt ".repeat(2000));
    assert.deepEqual(readdirSync(inDesk("mixed")), ["kept.txt"]);
    rmSync(inDesk("mixed.zip"));
    rmSync(inDesk("mixed"), { recursive: true });
  });
});

describe("figures", () => {
  test("the status bar adds no size for folders", async () => {
    // Sub (a folder), a-notes.txt (10 bytes), b-plan.txt (4 bytes).
    const listed = readdirSync(desk);
    assert.deepEqual(listed.sort(), ["Sub", "a-notes.txt", "b-plan.txt"]);
    assert.equal(await page.locator(".qv-status-count").textContent(), "3 items");
    assert.equal(await page.locator(".qv-status-size").textContent(), "14 B");
  });

  test("the storage view counts the program's own files but offers no Delete on them", async () => {
    writeFileSync(path.join(host.home, ".local/share/Trash/files/old-video.bin"), "v".repeat(2_000_000));
    await page.locator(".qv-storage-body").click();
    await page.locator(".qv-storage-cats").waitFor();
    const ownRow = (name) => page.locator(".qv-dup-file", { has: page.locator(".qv-dup-file-name", { hasText: new RegExp(`^${name}$`) }) });
    for (const name of ["model.onnx", "old-video.bin"]) {
      await ownRow(name).first().waitFor();
      assert.equal(await ownRow(name).locator(".qv-btn.danger").count(), 0, name);
      await ownRow(name).click();
      assert.equal(await page.locator(".qv-storage-bulkbar").count(), 0, name);
    }
    // An ordinary file keeps its Delete.
    assert.equal(await ownRow("a-notes.txt").locator(".qv-btn.danger").count(), 1);
    await screenshot(page, "data-storage-own-files-en");
  });

  test("the listing by kind marks the program's own files that the largest files leave out", async () => {
    // Twenty ordinary files larger than the journal fill the largest-files list, so only the
    // listing by kind shows the journal.
    const others = Array.from({ length: 20 }, (_, i) => path.join(host.home, "Documents", `big-${i}.bin`));
    for (const f of others) writeFileSync(f, "b".repeat(50_000));
    const journal = path.join(host.home, ".quorrelin/journal-copy.bin");
    writeFileSync(journal, "j".repeat(100));
    try {
      await page.locator(".qv-storage-body").click();
      await page.locator(".qv-storage-cat", { hasText: "Other" }).click();
      const kindList = page.locator(".qv-storage-section").first();
      const byName = (name) => kindList.locator(".qv-dup-file", { has: page.locator(".qv-dup-file-name", { hasText: new RegExp(`^${name}$`) }) });
      await byName("journal-copy.bin").waitFor();
      await byName("big-0.bin").waitFor();
      await page.locator(".qv-tag-badge", { hasText: /\(\d+ files\)/ }).waitFor();
      const largest = page.locator(".qv-storage-section").last();
      assert.equal(await largest.locator(".qv-dup-file-name", { hasText: "journal-copy.bin" }).count(), 0);
      const listed = await kindList.locator(".qv-dup-file").count();
      // The program's data folder and the trash hold the model, the journal copy and whatever
      // earlier cases left there.
      const paths = await kindList.locator(".qv-dup-file-path").allTextContents();
      const own = paths.filter((p) => /\/\.(quorrelin|corvant)\/|\/\.local\/share\/Trash\/|\/\.Trash(-\d+)?\//.test(p)).length;
      assert.ok(own >= 1, paths.join("\n"));
      assert.equal(await byName("journal-copy.bin").locator(".qv-btn.danger").count(), 0);
      assert.equal(await byName("journal-copy.bin").locator(".qv-storage-check").isVisible(), false);
      await byName("journal-copy.bin").click();
      assert.equal(await page.locator(".qv-storage-bulkbar").count(), 0);
      assert.equal(await byName("big-0.bin").locator(".qv-btn.danger").count(), 1);
      // Select all takes in every listed file but the program's own.
      await kindList.locator(".qv-select-all").click();
      await page.locator(".qv-storage-bulkbar", { hasText: `${listed - own} selected` }).waitFor();
      assert.equal(await byName("journal-copy.bin").locator(".qv-storage-check").isChecked(), false);
      await screenshot(page, "data-storage-kind-own-files-en");
    } finally {
      for (const f of [...others, journal]) rmSync(f, { force: true });
    }
  });
});

describe("looked at by eye", () => {
  test("the changed notices and views in Chinese and at 1100 px", async () => {
    const made = spawnSync("7z", ["a", "-tzip", "-psecret-pass-1", inDesk("locked.zip"), inDesk("b-plan.txt")], { encoding: "utf8" });
    assert.equal(made.status, 0, made.stderr);
    for (const [locale, width] of [
      ["en", 1100],
      ["zh", 1280],
      ["zh", 1100],
    ]) {
      await open(locale);
      await page.setViewportSize({ width, height: 800 });
      await row("locked.zip").click({ button: "right" });
      await page.locator(".qv-ctx-item", { hasText: locale === "zh" ? "解压到此处" : "Extract here" }).click();
      await page.locator(".qv-toast:not(.busy)", { hasText: locale === "zh" ? "解密压缩包" : "Decrypt archive" }).waitFor();
      await screenshot(page, `data-extract-encrypted-${locale}-${width}`);
      writeFileSync(inDesk("x.txt"), "x");
      await ipc("move_to_trash", { path: inDesk("x.txt") });
      writeFileSync(inDesk("x.txt"), "y");
      await page.locator(".qv-nav-trash").click();
      await page.locator(".qv-trash-row", { hasText: "x.txt" }).locator("button").click();
      await page.locator(".qv-toast:not(.busy)", { hasText: "x.txt (1)" }).waitFor();
      await screenshot(page, `data-restore-renamed-${locale}-${width}`);
      rmSync(inDesk("x.txt"));
      rmSync(inDesk("x.txt (1)"));
      await page.locator(".qv-modal .qv-modal-close").click();
      await page.locator(".qv-modal-overlay").waitFor({ state: "detached" });
      await page.locator(".qv-storage-body").click();
      await page.locator(".qv-storage-cats").waitFor();
      await screenshot(page, `data-storage-own-files-${locale}-${width}`);
      await page.locator(".qv-result-back").click();
      symlinkSync("nowhere", inDesk("Sub/dangling"));
      await row("Sub").click({ button: "right" });
      await page.locator(".qv-ctx-item", { hasText: locale === "zh" ? "压缩为 ZIP" : "Compress to ZIP" }).click();
      await page.locator(".qv-toast:not(.busy)", { hasText: "Sub/dangling" }).waitFor();
      await screenshot(page, `data-compress-left-out-${locale}-${width}`);
      rmSync(inDesk("Sub.zip"));
      rmSync(inDesk("Sub/dangling"));
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    rmSync(inDesk("locked.zip"));
  });
});
