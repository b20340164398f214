// The folder browser in Chromium against the real loopback host and a real fixture tree.
import assert from "node:assert/strict";
import { existsSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { deflateSync } from "node:zlib";
import { after, before, beforeEach, describe, test } from "node:test";
import { endSession, itemOf, openPage, screenshot, startSession } from "./support.mjs";

// A 64 x 40 colour gradient, so that a thumbnail is visible in the screenshots.
function gradientPng(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "ascii");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) raw.set([(x * 4) & 255, 120, (y * 6) & 255], y * (w * 3 + 1) + 1 + x * 3);
  const sig = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);
  return Buffer.concat([sig, chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

const FILES = {
  ".quorrelin/config/onboarding_done/": "",
  "Desktop/Projects/plan.md": "plan",
  "Desktop/Projects/deep/notes.txt": "n",
  "Desktop/Archive/": "",
  "Desktop/a.txt": "a",
  "Desktop/bb.txt": "bb".repeat(1000),
  "Desktop/ccc.log": "ccc".repeat(10),
  "Desktop/报告 2026.docx": "d",
  "Desktop/🎉 party.md": "p",
  "Desktop/photo.PNG": gradientPng(64, 40),
  "Desktop/<b onclick=x>bold.txt": "x",
  "Documents/": "",
};

let host;
let browser;
let page;
let desk;

const row = (name) => itemOf(page, path.join(desk, name));
const names = () => page.locator("[data-mq]").evaluateAll((els) => els.map((e) => e.getAttribute("data-mq").split("/").pop()));
const selectedNames = () =>
  page.locator("[data-mq].selected").evaluateAll((els) => els.map((e) => e.getAttribute("data-mq").split("/").pop()).sort());

before(async () => ({ host, browser, desk } = await startSession(FILES)));
after(() => endSession(host, browser));
beforeEach(async () => {
  await page?.close();
  const opened = await openPage(browser, host, "/");
  page = opened.page;
  page.violations = opened.violations;
  // Every test starts in the language the system gives, whatever an earlier test picked.
  await page.evaluate(() => {
    // The session key stays: it is how this browser reaches the host.
    const key = localStorage.getItem("qv-session");
    localStorage.clear();
    localStorage.setItem("qv-session", key);
  });
  await page.reload();
  await row("bb.txt").waitFor();
});

describe("start-up and navigation", () => {
  test("opens the desktop folder under the policy, names shown as text", async () => {
    assert.equal(await page.title(), "Quorrelin");
    assert.equal(await page.locator(".qv-crumb.active").textContent(), "Desktop");
    assert.deepEqual((await names()).sort(), readdirSync(desk).sort());
    assert.equal(await page.locator(".qv-grid-name b").count(), 0);
    assert.equal(await row("<b onclick=x>bold.txt").locator(".qv-grid-name").textContent(), "<b onclick=x>bold.txt");
    assert.match(await page.locator(".qv-statusbar").textContent(), /^9 items/);
    assert.deepEqual(page.violations, []);
  });

  test("folders, back, forward, up and crumbs", async () => {
    const back = page.getByRole("button", { name: "back" });
    const forward = page.getByRole("button", { name: "forward" });
    assert.equal(await back.isDisabled(), true);
    await row("Projects").click();
    await page.locator(`[data-mq="${desk}/Projects/plan.md"]`).waitFor();
    await page.locator(`[data-mq="${desk}/Projects/deep"]`).click();
    await page.locator(`[data-mq="${desk}/Projects/deep/notes.txt"]`).waitFor();
    await back.click();
    await page.locator(`[data-mq="${desk}/Projects/plan.md"]`).waitFor();
    await forward.click();
    await page.locator(`[data-mq="${desk}/Projects/deep/notes.txt"]`).waitFor();
    assert.equal(await forward.isDisabled(), true);
    await page.getByRole("button", { name: "Up one level" }).click();
    await page.locator(`[data-mq="${desk}/Projects/plan.md"]`).waitFor();
    await page.locator(".qv-crumb", { hasText: /^Desktop$/ }).click();
    await row("a.txt").waitFor();
    const homeName = path.basename(host.home);
    await page.locator(".qv-crumb", { hasText: homeName }).click();
    await page.locator(`[data-mq="${host.home}/Documents"]`).waitFor();
    await back.click();
    await row("a.txt").waitFor();
  });

  test("a listing that fails shows the native text in place of the views", async () => {
    await row("Archive").click();
    await page.locator(".qv-crumb.active", { hasText: "Archive" }).waitFor();
    // The folder goes away behind the page's back; going to it again fails.
    const { rmSync } = await import("node:fs");
    rmSync(path.join(desk, "Archive"), { recursive: true });
    await page.getByRole("button", { name: "back" }).click();
    await row("a.txt").waitFor();
    await page.getByRole("button", { name: "forward" }).click();
    await page.locator(".qv-error").waitFor();
    assert.match(await page.locator(".qv-error").textContent(), /^Not found: .*Archive$/);
    assert.equal(await page.locator(".qv-grid").count(), 0);
    const { mkdirSync } = await import("node:fs");
    mkdirSync(path.join(desk, "Archive"));
  });
});

describe("views, sorting and selection", () => {
  test("grid, list and tree, in English and Chinese", async () => {
    for (const [lang, pick] of [
      ["en", null],
      ["zh", "简体中文"],
    ]) {
      if (pick) {
        await page.locator(".qv-lang-trigger").click();
        await page.getByText(pick).click();
        await page.waitForFunction(() => document.title !== "Quorrelin");
      }
      const labels = lang === "en" ? ["Grid view", "List view", "Tree view"] : ["网格视图", "列表视图", "树状视图"];
      for (const [i, view] of ["grid", "list", "tree"].entries()) {
        await page.getByRole("button", { name: labels[i] }).click();
        await page.locator(`.qv-${view} [data-mq]`).first().waitFor();
        await row("photo.PNG").locator("img").first().waitFor();
        await page.waitForTimeout(300);
        await screenshot(page, `folder-${view}-${lang}`);
      }
    }
    await page.locator(".qv-lang-trigger").click();
    await page.locator(".qv-lang-option", { hasText: "English" }).click();
    await page.waitForFunction(() => document.title === "Quorrelin");
    const thumb = await row("photo.PNG").locator("img.qv-icon-thumb").evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(thumb, [64, 40]);
    assert.deepEqual(page.violations, []);
  });

  test("sorting keeps folders first in both directions", async () => {
    await page.getByRole("button", { name: "List view" }).click();
    await page.locator(".qv-list-header .qv-h-size").click();
    const asc = await names();
    assert.deepEqual(asc.slice(0, 2).sort(), ["Archive", "Projects"]);
    const sizes = await page.locator(".qv-list-row .qv-size").allTextContents();
    await page.locator(".qv-list-header .qv-h-size").click();
    const desc = await names();
    assert.deepEqual(desc.slice(0, 2).sort(), ["Archive", "Projects"]);
    const files = readdirSync(desk).filter((n) => !statSync(path.join(desk, n)).isDirectory());
    const largest = files.reduce((a, b) => (statSync(path.join(desk, b)).size > statSync(path.join(desk, a)).size ? b : a));
    assert.equal(desc[2], largest);
    assert.equal(asc.at(-1), largest);
    assert.match(await page.locator(".qv-list-header .qv-h-size").textContent(), /↓/);
    assert.equal(sizes.slice(0, 2).join(), "—,—");
    await page.locator(".qv-list-header .qv-sortable").first().click();
    assert.match(await page.locator(".qv-list-header .qv-sortable").first().textContent(), /↑/);
  });

  test("clicks, modifier clicks and the rubber band", async () => {
    await page.getByRole("button", { name: "List view" }).click();
    await row("a.txt").click();
    await row("ccc.log").click({ modifiers: ["Shift"] });
    assert.deepEqual(await selectedNames(), ["a.txt", "ccc.log"]);
    assert.equal(await page.locator(".qv-batch-bar .qv-batch-count").textContent(), "2 selected");
    await row("a.txt").click({ modifiers: ["Control"] });
    assert.deepEqual(await selectedNames(), ["ccc.log"]);

    // A band drawn from the empty space below the rows up over the last three of them.
    const rows = await page.locator(".qv-list-row").count();
    const box = await page.locator(".qv-list").boundingBox();
    const last = await page.locator(".qv-list-row").nth(rows - 1).boundingBox();
    const third = await page.locator(".qv-list-row").nth(rows - 3).boundingBox();
    await page.mouse.move(box.x + 300, last.y + last.height + 40);
    await page.mouse.down();
    await page.mouse.move(box.x + 320, third.y + 5, { steps: 5 });
    assert.equal(await page.locator(".qv-marquee").count(), 1);
    await page.mouse.up();
    const expected = (await names()).slice(-3).sort();
    assert.deepEqual(await selectedNames(), expected);
    assert.equal(await page.locator(".qv-marquee").count(), 0);

    // A plain press on empty space clears the selection; the batch bar shown now moved the rows.
    const lastNow = await page.locator(".qv-list-row").nth(rows - 1).boundingBox();
    await page.mouse.click(box.x + 300, lastNow.y + lastNow.height + 40);
    assert.deepEqual(await selectedNames(), []);
  });
});

describe("changing files", () => {
  test("rename in place", async () => {
    await page.getByRole("button", { name: "List view" }).click();
    await row("a.txt").click();
    await page.keyboard.press("F2");
    const field = page.locator(".qv-inline-rename");
    await field.fill("renamed.txt");
    await field.press("Enter");
    await row("renamed.txt").waitFor();
    assert.equal(existsSync(path.join(desk, "renamed.txt")), true);
    assert.equal(existsSync(path.join(desk, "a.txt")), false);
    await page.locator(".qv-toast", { hasText: "Renamed" }).waitFor();
  });

  test("drag-move onto a folder", async () => {
    await page.getByRole("button", { name: "List view" }).click();
    await row("ccc.log").dragTo(row("Archive"));
    await page.locator(".qv-toast", { hasText: "Moved 1 items" }).waitFor();
    assert.equal(existsSync(path.join(desk, "Archive", "ccc.log")), true);
    assert.equal(await row("ccc.log").count(), 0);
    // Onto the folder that already holds it: nothing happens.
    await row("bb.txt").dragTo(page.locator(".qv-crumb.active"));
    await page.waitForTimeout(300);
    assert.equal(existsSync(path.join(desk, "bb.txt")), true);
  });
});

describe("language", () => {
  test("Chinese changes the window title; the others keep the product name", async () => {
    for (const [pick, title] of [
      ["简体中文", /^Quorrelin \S+/],
      ["Deutsch", /^Quorrelin$/],
      ["日本語", /^Quorrelin$/],
      ["English", /^Quorrelin$/],
    ]) {
      await page.locator(".qv-lang-trigger").click();
      await page.locator(".qv-lang-option", { hasText: pick }).click();
      await page.waitForFunction((src) => new RegExp(src).test(document.title), title.source);
    }
    await page.reload();
    await row("bb.txt").waitFor();
    assert.equal(await page.title(), "Quorrelin");
  });
});
