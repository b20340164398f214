// Classification from the AI hub in Chromium against the real loopback host: the strategy
// dialog, the plan view and its edits, and applying a plan as tags or by moving files.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { screenshot, sessionHooks } from "./support.mjs";
import { freshPage as pageIn, modelFiles, openFolder, toast } from "./ai-support.mjs";

// Files per month (UTC, mid-month): 12 in March, 3 in January 2024, 2 in November 2023.
const MONTHS = [
  ["2024-03-15T12:00:00Z", 12],
  ["2024-01-15T12:00:00Z", 3],
  ["2023-11-15T12:00:00Z", 2],
];

function monthFiles(folder) {
  const files = {};
  const times = {};
  for (const [when, n] of MONTHS) {
    for (let i = 0; i < n; i++) {
      const rel = `Desktop/${folder}/${when.slice(0, 7)}-${String(i).padStart(2, "0")}.txt`;
      files[rel] = `notes written in ${when.slice(0, 7)}, page ${i}`;
      times[rel] = new Date(when);
    }
  }
  return { files, times };
}

const months = monthFiles("months");
const tagged = monthFiles("tagged");

let host;
let browser;
let desk;

sessionHooks(
  {
    ...modelFiles(),
    ...months.files,
    ...tagged.files,
    "Desktop/moveme/a.txt": "a",
    "Desktop/moveme/b.txt": "b",
    "Desktop/moveme/c.txt": "c",
    "Desktop/failing/gone.txt": "will be deleted after the plan is made",
    "Desktop/failing/taken.txt": "its name is taken in the target folder",
    "Desktop/failzh/gone.txt": "x",
    "Desktop/failzh/taken.txt": "y",
    "Desktop/notes/apple.txt": "Apples are red fruit that grow on trees in the orchard.",
    "Desktop/notes/budget.txt": "The quarterly budget for the finance team, costs and income.",
    "Desktop/notes/travel.txt": "Travel plans for the summer holiday by train and boat.",
  },
  (s) => {
    ({ host, browser, desk } = s);
    for (const [rel, when] of Object.entries({ ...months.times, ...tagged.times })) utimesSync(path.join(host.home, rel), when, when);
    const march = new Date("2024-03-15T12:00:00Z");
    for (const f of ["moveme/a.txt", "moveme/b.txt", "failing/gone.txt", "failing/taken.txt", "failzh/gone.txt", "failzh/taken.txt"])
      utimesSync(path.join(desk, f), march, march);
    utimesSync(path.join(desk, "moveme/c.txt"), new Date("2024-01-15T12:00:00Z"), new Date("2024-01-15T12:00:00Z"));
  },
);

const freshPage = (locale = "en") => pageIn(browser, host, locale);

/** Hub → strategy dialog → the card at `card` (0 type, 1 topic, 2 date, 3 custom). */
async function openStrategy(page, card) {
  await page.locator(".qv-ai-expand").click();
  await page.locator(".qv-ai-hub .qv-ai-hub-classify").click();
  const dialog = page.locator(".qv-modal.qv-modal-ai");
  await dialog.waitFor();
  await dialog.locator(`.qv-ai-org-card.d${card}`).click();
  return dialog;
}

async function classify(page, folder, card) {
  await openFolder(page, folder);
  const dialog = await openStrategy(page, card);
  await dialog.locator(".qv-ai-org-run").click();
  await page.locator(".qv-classify-group").first().waitFor({ timeout: 60000 });
}

const group = (page, name) =>
  page.locator(".qv-classify-group", { has: page.locator(".qv-cat-name", { hasText: new RegExp(`^${name}$`) }) });

/** A screenshot once the groups' entrance animation is over. */
async function settledShot(page, name) {
  await page.waitForTimeout(400);
  await screenshot(page, name);
}

async function rename(page, from, to) {
  await group(page, from).locator(".qv-cat-rename").click();
  const field = page.locator(".qv-cat-rename-input");
  await field.fill(to);
  await field.press("Enter");
}

describe("classification", () => {
  test("by date: one group per month, paging, and the rename and delete rules", async () => {
    const page = await freshPage();
    await classify(page, "months", 2);
    const groups = page.locator(".qv-classify-group");
    assert.equal(await groups.count(), 3);
    assert.deepEqual(await page.locator(".qv-cat-name").allTextContents(), ["2024/03", "2024/01", "2023/11"]);
    const march = group(page, "2024/03");
    assert.equal(await march.locator(".qv-classify-row").count(), 8);
    assert.match(await march.locator(".qv-show-more").textContent(), /^Show more（4 items）$/);
    assert.match(await march.getAttribute("style"), /--cat-accent: ?#[0-9a-f]{6}/);
    await settledShot(page, "ai-plan-tag-en");
    await march.locator(".qv-show-more").click();
    assert.equal(await march.locator(".qv-classify-row").count(), 12);

    await rename(page, "2024/01", "2023/11");
    await toast(page, "A category with this name already exists");
    await rename(page, "2024/01", "../x");
    await toast(page, /^A folder name cannot be empty/);
    await rename(page, "2024/01", "Winter");
    await toast(page, 'Renamed to "Winter"');
    await page.locator(".qv-mode-toggle", { hasText: "Move mode" }).click();
    const targets = await group(page, "Winter").locator(".qv-classify-target").allTextContents();
    assert.equal(targets.length, 3);
    for (const t of targets) assert.equal(t, `→ ${path.join(desk, "months", "2024", "Winter")}`);

    await group(page, "2023/11").locator(".qv-cat-delete").click();
    await toast(page, /^Deleted category "2023\/11", 2 files/);
    const unclassified = page.locator(".qv-classify-group.unclassified");
    assert.equal(await unclassified.locator(".qv-classify-row").count(), 2);
    assert.deepEqual(await unclassified.locator(".qv-classify-conf").allTextContents(), ["—", "—"]);
    await settledShot(page, "ai-plan-move-en");
    assert.deepEqual(page.violations, []);
  });

  test("tag mode tags the files and the sidebar counts them", async () => {
    const page = await freshPage();
    await classify(page, "tagged", 2);
    await page.locator(".qv-ai-apply", { hasText: "Add tags" }).click();
    await page.locator(".qv-ai-done-banner").waitFor();
    assert.match(await page.locator(".qv-ai-done-banner").textContent(), /2024\/03/);
    await toast(page, "✓ Added tags for 17 files");
    const tag = page.locator(".qv-nav.tag", { hasText: "2024/03" });
    assert.equal(await tag.locator(".qv-tag-count").textContent(), "12");
    await settledShot(page, "ai-tag-banner-en");
    await page.locator(".qv-ai-done-banner .qv-btn").click();
    await page.locator(".qv-grid-item").first().waitFor();
    assert.equal(await page.locator(".qv-grid-item").count(), 12);
  });

  test("move mode asks with the counts and moves the files on disk", async () => {
    const page = await freshPage();
    await classify(page, "moveme", 2);
    await page.locator(".qv-mode-toggle", { hasText: "Move mode" }).click();
    await page.locator(".qv-ai-apply", { hasText: "Move files" }).click();
    const detail = page.locator(".qv-move-confirm-detail");
    // Each file's month folder is made beside it: two folders, both under moveme/2024.
    assert.match(await detail.textContent(), /3 file\(s\) will be moved into 2 folder\(s\) in 1 place\(s\)/);
    assert.deepEqual(await page.locator(".qv-move-confirm-targets li").allTextContents(), [
      path.join(desk, "moveme", "2024", "01"),
      path.join(desk, "moveme", "2024", "03"),
    ]);
    assert.doesNotMatch(await page.locator(".qv-move-confirm-warn").textContent(), /current directory/);
    await screenshot(page, "ai-move-confirm-en");
    await page.setViewportSize({ width: 1100, height: 800 });
    await screenshot(page, "ai-move-confirm-en-1100");
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator(".qv-move-confirm-ok").click();
    await toast(page, /files moved/);
    await page.locator(".qv-grid-item", { hasText: /^2024$/ }).waitFor();
    for (const f of ["2024/03/a.txt", "2024/03/b.txt", "2024/01/c.txt"]) assert.ok(existsSync(path.join(desk, "moveme", f)), f);
    assert.equal(existsSync(path.join(desk, "moveme", "a.txt")), false);
  });

  test("a move run with a failure stays in the view; a taken name gets a counter", async () => {
    for (const [locale, folder] of [
      ["en", "failing"],
      ["zh", "failzh"],
    ]) {
      const page = await freshPage(locale);
      await classify(page, folder, 2);
      await page.locator(".qv-mode-toggle").nth(1).click();
      rmSync(path.join(desk, folder, "gone.txt"));
      mkdirSync(path.join(desk, folder, "2024", "03"), { recursive: true });
      writeFileSync(path.join(desk, folder, "2024", "03", "taken.txt"), "already here");
      await page.locator(".qv-ai-apply").click();
      await page.locator(".qv-move-confirm-ok").click();
      const outcome = page.locator(".qv-ai-move-outcome");
      await outcome.waitFor();
      assert.match(await outcome.locator(".qv-ai-move-failed-count").textContent(), /^1 /);
      const log = await outcome.locator(".qv-index-log").textContent();
      assert.ok(log.startsWith(`Failed: ${path.join(desk, folder, "gone.txt")}`), log);
      const landed = readdirSync(path.join(desk, folder, "2024", "03")).sort();
      assert.deepEqual(landed, ["taken.txt", "taken.txt (1)"]);
      await screenshot(page, `ai-move-failures-${locale}`);
      assert.deepEqual(page.violations, []);
    }
  });

  test("by type and by a scheme on the model; a blank scheme cannot run", async () => {
    const page = await freshPage();
    await classify(page, "notes", 0);
    assert.ok((await page.locator(".qv-classify-group:not(.protected):not(.unclassified)").count()) > 0);
    assert.match(await page.locator(".qv-classify-group:not(.protected):not(.unclassified)").first().getAttribute("style"), /--cat-accent/);
    await page.locator(".qv-result-back").click();
    await page.locator(".qv-crumb.active", { hasText: /^notes$/ }).waitFor();

    const dialog = await openStrategy(page, 3);
    const run = dialog.locator(".qv-ai-org-run");
    assert.equal(await run.isDisabled(), true);
    await dialog.locator(".qv-scheme-input").fill("   ");
    assert.equal(await run.isDisabled(), true);
    await dialog.locator(".qv-scheme-input").fill("Fruit: apple, orchard, trees\nMoney: budget, finance, costs\nTrips: travel, train, holiday");
    assert.equal(await run.isDisabled(), false);
    await screenshot(page, "ai-strategy-custom-en");
    await run.click();
    await page.locator(".qv-classify-group").first().waitFor({ timeout: 60000 });
    const names = await page.locator(".qv-classify-group:not(.protected):not(.unclassified) .qv-cat-name").allTextContents();
    assert.ok(names.length > 0 && names.every((n) => ["Fruit", "Money", "Trips"].includes(n)), names.join());
    assert.deepEqual(page.violations, []);
  });

  test("by topic in English: built-in categories show the names their folders and tags take", async () => {
    const page = await freshPage();
    await classify(page, "notes", 1);
    // The built-in names are Chinese: an English label alone would hide what gets made.
    const real = await page.locator(".qv-classify-group .qv-cat-real").allTextContents();
    assert.ok(real.length > 0 && real.every((n) => /[\u4e00-\u9fff]/.test(n)), real.join());
    await settledShot(page, "ai-plan-real-names-en");
    await page.setViewportSize({ width: 1100, height: 800 });
    await settledShot(page, "ai-plan-real-names-en-1100");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  test("the Chinese forms of the dialog, the plan and the banner", async () => {
    const page = await freshPage("zh");
    await openFolder(page, "notes");
    const dialog = await openStrategy(page, 3);
    await dialog.locator(".qv-scheme-input").fill("水果: 苹果, 果园\n财务: 预算, 成本");
    await screenshot(page, "ai-strategy-custom-zh");
    await page.locator(".qv-modal .qv-modal-close").click();
    await page.locator(".qv-crumb", { hasText: /^Desktop$/ }).click();
    await classify(page, "months", 2);
    await settledShot(page, "ai-plan-tag-zh");
    await page.setViewportSize({ width: 1100, height: 800 });
    await settledShot(page, "ai-plan-tag-zh-1100");
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator(".qv-mode-toggle").nth(1).click();
    await settledShot(page, "ai-plan-move-zh");
    await page.locator(".qv-ai-apply").click();
    await page.locator(".qv-move-confirm-targets").waitFor();
    await screenshot(page, "ai-move-confirm-zh");
    await page.setViewportSize({ width: 1100, height: 800 });
    await screenshot(page, "ai-move-confirm-zh-1100");
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator(".qv-modal .qv-modal-close").click();
    await page.locator(".qv-mode-toggle").nth(0).click();
    await page.locator(".qv-ai-apply").click();
    await page.locator(".qv-ai-done-banner").waitFor();
    await settledShot(page, "ai-tag-banner-zh");
  });
});
