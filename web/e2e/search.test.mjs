// Name and content search in Chromium against the real loopback host and a fixture tree.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, test } from "node:test";
import { endSession, freshPage, screenshot, startSession } from "./support.mjs";

const many = {};
for (let i = 0; i < 620; i++) many[`Desktop/bulk/report-${String(i).padStart(3, "0")}.txt`] = "x";

const FILES = {
  ".quorrelin/config/onboarding_done/": "",
  "Desktop/Projects/plan.md": "# Plan\nship the quarterly report\n",
  "Desktop/Projects/deep/notes.txt": "first line\n🎉🎉 party report due <b>friday</b>\nlast\n",
  "Desktop/report final.pdf": "%PDF",
  "Desktop/<b onclick=x>report.txt": "nothing to see",
  "Desktop/unrelated.log": "plain",
  ...many,
};

let host;
let browser;
let page;

before(async () => ({ host, browser } = await startSession(FILES)));
after(() => endSession(host, browser));
beforeEach(async () => {
  page = await freshPage(browser, host);
  await page.locator(".qv-crumb.active", { hasText: "Desktop" }).waitFor();
});

const rows = () => page.locator(".qv-result-panel .qv-list-row:not(.qv-content-row)");

describe("search", () => {
  test("name search streams matches, pages them and opens a folder with a way back", async () => {
    await page.locator(".qv-search-input").fill("report");
    await page.locator(".qv-load-more").waitFor();
    await page.locator(".qv-search-busy").waitFor({ state: "detached" });
    // 620 bulk files plus the pdf and the file whose name looks like markup.
    assert.equal(await page.locator(".qv-result-count").textContent(), "622 items");
    assert.equal(await rows().count(), 500);
    assert.match(await page.locator(".qv-load-more").textContent(), /500\/622/);
    const markup = page.locator(".qv-result-panel .qv-name", { hasText: "<b onclick=x>report.txt" });
    assert.equal(await markup.count(), 1);
    assert.equal(await page.locator(".qv-result-panel .qv-name b").count(), 0);
    await screenshot(page, "search-name-results");
    await page.locator(".qv-load-more").click();
    assert.equal(await rows().count(), 622);

    // A wildcard needle is matched like the native search does.
    await page.locator(".qv-search-input").fill("*.pdf");
    await page.locator(".qv-result-panel .qv-name", { hasText: "report final.pdf" }).waitFor();
    await page.locator(".qv-search-busy").waitFor({ state: "detached" });
    assert.equal(await rows().count(), 1);

    await page.locator(".qv-search-input").fill("bulk");
    const bulk = page.locator(".qv-result-panel .qv-list-row", { hasText: /^bulk/ });
    await bulk.waitFor();
    await bulk.click();
    await page.locator(".qv-crumb.active", { hasText: "bulk" }).waitFor();
    await page.locator(".qv-search-return-bar").waitFor();
    assert.equal(await page.locator(".qv-search-input").inputValue(), "");
    await page.locator(".qv-search-return-bar .qv-result-back").click();
    assert.equal(await page.locator(".qv-search-input").inputValue(), "bulk");
    await bulk.waitFor();
    assert.deepEqual(page.violations, []);
  });

  test("content search marks the hit by characters and keeps the line as text", async () => {
    await page.locator(".qv-search-mode-toggle").click();
    await page.locator(".qv-search-input").fill("party");
    await page.locator(".qv-search-input").press("Enter");
    const hit = page.locator(".qv-content-row", { hasText: "notes.txt" });
    await hit.waitFor();
    assert.equal(await hit.locator(".qv-content-row-line").textContent(), "L2");
    assert.equal(await hit.locator("mark").textContent(), "party");
    assert.equal(await hit.locator(".qv-content-row-snippet").textContent(), "🎉🎉 party report due <b>friday</b>");
    assert.equal(await hit.locator(".qv-content-row-snippet b").count(), 0);
    // The header counts what the view lists, the content matches included.
    await page.locator(".qv-search-busy").waitFor({ state: "detached" });
    const section = await page.locator(".qv-search-section-title", { hasText: "Content matches" }).textContent();
    const matches = Number(section.split("·").pop().trim());
    assert.ok(matches > 0, section);
    assert.equal(await page.locator(".qv-result-count").textContent(), `${matches + (await rows().count())} items`);
    await screenshot(page, "search-content-results");

    await page.locator(".qv-search-input").fill("quarterly");
    await page.locator(".qv-content-row mark", { hasText: "quarterly" }).waitFor();
    assert.equal(await page.locator(".qv-search-empty").count(), 0);
  });

  test("a search over the whole machine stops on the stop button", async () => {
    await page.locator(".qv-scope-seg-btn", { hasText: "This computer" }).click();
    await page.locator(".qv-search-input").fill("zq-no-such-name-zq");
    await page.locator(".qv-search-input").press("Enter");
    await page.locator(".qv-search-busy").waitFor();
    await screenshot(page, "search-machine-busy");
    await page.locator(".qv-search-stop").click();
    await page.locator(".qv-search-busy").waitFor({ state: "detached", timeout: 2000 });
    await page.locator(".qv-search-empty").waitFor();
    // Not "no matching files": the search did not look everywhere.
    assert.equal(await page.locator(".qv-search-empty").textContent(), "Search stopped");
    assert.match(await page.locator(".qv-result-title").textContent(), /This computer/);
    // Back to the folder: the box empties and the listing returns.
    await page.locator(".qv-result-panel .qv-result-back").click();
    await page.locator(".qv-grid-name", { hasText: "unrelated.log" }).waitFor();
  });

  test("a duplicate scan finds the fixture's one group of identical files", async () => {
    await page.locator(".qv-dedup-btn").click();
    await page.locator(".qv-result-title", { hasText: "Duplicate" }).waitFor();
    await page.locator(".qv-dup-group").first().waitFor();
    await page.locator(".qv-search-busy").waitFor({ state: "detached" });
    assert.equal(await page.locator(".qv-ai-error-state").count(), 0);
    // The 620 one-byte bulk reports are the only identical files; the rest are unique.
    assert.equal(await page.locator(".qv-dup-group").count(), 1);
    assert.equal(await page.locator(".qv-dup-group-count").textContent(), "×620 copies");
    assert.match(await page.locator(".qv-dup-group .qv-dup-file-name").first().textContent(), /^report-\d{3}\.txt$/);
    await screenshot(page, "duplicates-view");
    await page.locator(".qv-result-panel .qv-result-back").first().click();
    await page.locator(".qv-grid-name", { hasText: "unrelated.log" }).waitFor();
  });
});

