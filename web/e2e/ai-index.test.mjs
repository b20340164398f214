// The AI hub, index builds and roots, and the model download, in Chromium against the real
// loopback host with the tiny embedding model from tools/.
import assert from "node:assert/strict";
import { existsSync, readFileSync, utimesSync, writeFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { endSession, launchBrowser, screenshot, startHost, startSession } from "./support.mjs";
import { freshPage, MODEL_FILES, modelFiles, openFolder, toast } from "./ai-support.mjs";

const DB = ".quorrelin_vectors.db";

const TEXT = {
  apple: "Apples are red and green fruit that grow on trees in the orchard every autumn.",
  budget: "The quarterly budget for the finance team, with costs, income and a forecast.",
  travel: "Travel plans for the summer holiday: trains, hotels and a week by the sea.",
};

async function answerFolder(page, p) {
  await page.evaluate(
    (body) =>
      fetch("/__test/folder_answer", {
        method: "POST",
        headers: { "X-QV-Session": localStorage.getItem("qv-session") },
        body,
      }),
    JSON.stringify({ path: p }),
  );
}

async function openHub(page) {
  if ((await page.locator(".qv-ai-hub").count()) === 0) await page.locator(".qv-ai-expand").click();
  await page.locator(".qv-ai-hub").waitFor();
  return page.locator(".qv-ai-hub");
}

const rootRow = (page, name) => page.locator(".qv-ai-hub-root", { has: page.locator(".qv-ai-hub-root-name", { hasText: new RegExp(`^${name}$`) }) });

describe("index builds and roots", () => {
  let host;
  let browser;
  let page;
  let desk;

  before(async () => {
    ({ host, browser, desk } = await startSession({
      ".quorrelin/config/onboarding_done/": "",
      ...modelFiles(),
      "Desktop/notes/apple.txt": TEXT.apple,
      "Desktop/notes/budget.txt": TEXT.budget,
      "Desktop/notes/sub/travel.txt": TEXT.travel,
      "Desktop/Documents/letter.txt": TEXT.budget,
      "Desktop/Doc/memo.txt": TEXT.travel,
      "Desktop/elsewhere/x.txt": TEXT.apple,
      "Desktop/broken/a.txt": TEXT.apple,
      [`Desktop/broken/${DB}/`]: "",
      ...bulk("big-en"),
      ...bulk("big-zh"),
      ...bulk("bigd-en", 3000),
      ...bulk("bigd-zh", 3000),
    }));
  });
  after(() => endSession(host, browser));

  test("a first build from the hub: empty result, dialog progress, the counts everywhere, then the results", async () => {
    page = await freshPage(browser, host);
    await openFolder(page, "notes");
    await page.locator(".qv-search-ai-toggle").click();
    const bar = page.locator(".qv-ai-scopebar");
    await bar.locator(".qv-ai-scopebar-text", { hasText: "No index yet" }).waitFor();
    assert.equal(await bar.locator(".qv-ai-scopebar-act").textContent(), "Build index");

    // Enter without any index: the empty semantic result with the ways to fix it.
    await page.locator(".qv-search-input").fill("apple fruit");
    await page.locator(".qv-search-input").press("Enter");
    const empty = page.locator(".qv-ai-empty");
    await empty.waitFor();
    assert.match(await empty.textContent(), /There was no index scope to search this time/);
    assert.match(await empty.textContent(), /Not in the index yet/);
    assert.equal(await empty.locator(".qv-ai-empty-chip.current").textContent(), "notes");
    assert.equal(await empty.locator(".qv-ai-empty-fix").textContent(), 'Add "notes" to the index');
    assert.ok((await empty.locator(".qv-ai-empty-add").count()) > 0);
    await screenshot(page, "ai-empty-semantic-en");

    const hub = await openHub(page);
    assert.match(await hub.locator(".qv-ai-hub-metrics").textContent(), /Semantic model ready.*Index not built/);
    assert.equal(await hub.locator(".qv-ai-hub-roots").count(), 0);
    await screenshot(page, "ai-hub-idle-en");

    // Every line the dialog shows is kept: a small build can end before a test could look.
    await page.evaluate(() => {
      window.__lines = [];
      new MutationObserver(() => {
        for (const el of document.querySelectorAll(".qv-modal .qv-progress-text")) window.__lines.push(el.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await hub.locator(".qv-ai-hub-build").click();
    assert.equal(await page.locator(".qv-ai-hub").count(), 0);
    await page.locator(".qv-modal .qv-progress-bar").waitFor();

    await toast(page, /^Index built: 3 files, \d+ chunks$/);
    const phased = /^(Creating index…|Extracting file metadata…|Extracting full-text \(native index first\))( \d+\/\d+ \(\d+%\)|… \d+)/;
    const lines = await page.evaluate(() => window.__lines);
    assert.ok(lines.some((l) => phased.test(l)), lines.join(" | "));
    // The query typed before the build is searched by meaning once the build is done.
    await page.locator(".qv-result-title", { hasText: "AI search results" }).waitFor();
    assert.ok((await page.locator(".qv-result-panel .qv-list-row").count()) > 0);
    assert.equal(await page.locator(".qv-modal").count(), 0);

    // Ranked results are listed in the reply's order until a column is picked.
    const names = () => page.locator(".qv-result-panel .qv-list-row .qv-name").allTextContents();
    const replied = page.waitForResponse((r) => r.url().endsWith("/ipc/semantic_search"));
    await page.locator(".qv-search-input").fill("summer holiday trains hotels by the sea");
    await page.locator(".qv-search-input").press("Enter");
    const ranked = (await (await replied).json()).value.results.map((r) => r.name);
    const byName = [...ranked].sort((a, b) => a.localeCompare(b));
    assert.notDeepEqual(ranked, byName, "the premise: this query ranks the files out of name order");
    await page.waitForFunction((want) => {
      const shown = [...document.querySelectorAll(".qv-result-panel .qv-list-row .qv-name")].map((e) => e.textContent);
      return JSON.stringify(shown) === JSON.stringify(want);
    }, ranked);
    assert.equal(await page.locator(".qv-result-panel .qv-col.active").count(), 0);
    await page.locator(".qv-result-panel .qv-col-name").first().click();
    assert.deepEqual(await names(), byName);
    await page.locator(".qv-search-input").fill("apple fruit");
    await page.locator(".qv-search-input").press("Enter");

    await page.locator(".qv-ai-expand-dot.ready").waitFor();
    assert.match(await page.locator(".qv-index-status-meta").textContent(), /^3 files · \d+ chunks$/);
    await openHub(page);
    assert.match(await rootRow(page, "notes").locator(".qv-ai-hub-root-meta").textContent(), /^3 files · \d+ chunks$/);
    assert.equal(await page.locator(".qv-ai-hub-build").textContent(), "Rebuild index");
    await screenshot(page, "ai-hub-ready-en");
    assert.deepEqual(page.violations, []);
  });

  test("adding roots: whole disk and overlaps refused, neighbours accepted, an existing index loaded", async () => {
    page = await freshPage(browser, host);
    await openHub(page);
    const add = page.locator(".qv-ai-hub-ghost");

    await answerFolder(page, "/");
    await add.click();
    await toast(page, /^Indexing an entire disk is not recommended/);

    await answerFolder(page, path.join(desk, "notes", "sub"));
    await add.click();
    await toast(page, "Folder overlaps an indexed folder");
    assert.equal(existsSync(path.join(desk, "notes", "sub", DB)), false);

    await answerFolder(page, path.join(desk, "Documents"));
    await add.click();
    await toast(page, /^Index built: 1 files/);
    await answerFolder(page, path.join(desk, "Doc"));
    await add.click();
    await toast(page, /^Index built: 1 files/);
    await openHub(page);
    await rootRow(page, "Doc").waitFor();
    await rootRow(page, "Documents").waitFor();

    await rootRow(page, "Doc").locator(".qv-ai-hub-root-remove").click();
    await toast(page, "Indexed folder removed");
    await rootRow(page, "Doc").waitFor({ state: "detached" });
    assert.ok(existsSync(path.join(desk, "Doc", DB)));

    // The index left in the folder is taken back as it is: no build runs.
    await answerFolder(page, path.join(desk, "Doc"));
    await page.locator(".qv-ai-hub-ghost").click();
    await toast(page, "Added to index");
    assert.equal(await page.locator(".qv-index-status-dot.building").count(), 0);
    await rootRow(page, "Doc").waitFor();
    assert.match(await rootRow(page, "Doc").locator(".qv-ai-hub-root-meta").textContent(), /^1 files/);
  });

  test("the run button inside a covered folder updates the covering root", async () => {
    page = await freshPage(browser, host);
    await openFolder(page, "notes");
    await openFolder(page, "sub");
    writeFileSync(path.join(desk, "notes", "sub", "new.txt"), TEXT.budget);
    writeFileSync(path.join(desk, "notes", "sub", "travel.txt"), `${TEXT.travel} Changed.`);
    const later = new Date(Date.now() + 60_000);
    utimesSync(path.join(desk, "notes", "sub", "travel.txt"), later, later);
    await openHub(page);
    await page.locator(".qv-ai-hub-build").click();
    await toast(page, /^Index built: /);
    assert.equal(existsSync(path.join(desk, "notes", "sub", DB)), false);
    await openHub(page);
    await rootRow(page, "notes").locator(".qv-ai-hub-root-meta", { hasText: /^4 files/ }).waitFor();
  });

  test("a root that cannot hold its database fails with the native text, from the folder menu", async () => {
    page = await freshPage(browser, host);
    await page.locator(".qv-grid-item", { hasText: /^broken$/ }).click({ button: "right" });
    await page.locator(".qv-ctx-item", { hasText: "Build AI index for this folder" }).click();
    await toast(page, /^Index build failed: /);
    const text = await page.locator(".qv-toast").textContent();
    assert.doesNotMatch(text, /errors occurred during indexing/);
  });

  test("the scope bar: not covered, a build running, stale, and Chinese screenshots", async () => {
    page = await freshPage(browser, host);
    await openFolder(page, "elsewhere");
    await page.locator(".qv-search-ai-toggle").click();
    const bar = page.locator(".qv-ai-scopebar");
    await bar.locator(".qv-ai-scopebar-text", { hasText: "current folder not included" }).waitFor();
    await bar.locator(".qv-ai-scopebar-act", { hasText: "Index this folder" }).click();
    await bar.locator(".qv-ai-scopebar-act").waitFor({ state: "detached" });
    // Any phase's progress line: a one-file build can be in its full-text phase at "… 0" already.
    assert.match(await bar.locator(".qv-ai-scopebar-text").textContent(), /Creating index…|\d+\/\d+|… \d+$/);
    await toast(page, /^Index built: 1 files/);

    const old = new Date(Date.now() - 8 * 86_400_000);
    utimesSync(path.join(desk, "elsewhere", DB), old, old);
    await openHub(page);
    await page.keyboard.press("Escape");
    await page.locator(".qv-ai-hub").waitFor({ state: "detached" });
    await bar.locator(".qv-ai-scopebar-text", { hasText: "Index may be stale" }).waitFor();
    await bar.locator(".qv-ai-scopebar-act", { hasText: "Update index" }).click();
    await toast(page, /^Index built: /);

    // Folders of a few hundred files build long enough to show the hub at work; the dialog closes
    // with the build's last event, so its folders hold thousands to stay open on a quiet machine.
    for (const locale of ["en", "zh"]) {
      page = await freshPage(browser, host, locale);
      const hub = await openHub(page);
      if (locale === "zh") await screenshot(page, "ai-hub-ready-zh");
      await answerFolder(page, path.join(desk, `big-${locale}`));
      await hub.locator(".qv-ai-hub-ghost").click();
      await hub.locator(".qv-ai-hub-dot.busy").waitFor();
      await screenshot(page, `ai-hub-building-${locale}`);
      await page.keyboard.press("Escape");
      await page.locator(".qv-index-status-dot.building").waitFor({ state: "detached", timeout: 120000 });

      await openFolder(page, `bigd-${locale}`);
      await (await openHub(page)).locator(".qv-ai-hub-build").click();
      await page.locator(".qv-modal .qv-progress-bar").waitFor();
      await screenshot(page, `ai-index-dialog-${locale}`);
      await page.locator(".qv-index-status-dot.building").waitFor({ state: "detached", timeout: 120000 });
    }
    assert.deepEqual(page.violations, []);
  });
});

function bulk(folder, count = 300) {
  const files = {};
  const words = Object.values(TEXT).join(" ").split(" ");
  for (let i = 0; i < count; i++)
    files[`Desktop/${folder}/doc-${i}.txt`] = Array.from({ length: 80 }, (_, j) => words[(i * 7 + j) % words.length]).join(" ");
  return files;
}

/** Serves the model files under the hub's path layout, slowly, or fails every request. */
function modelServer() {
  const files = {
    "/intfloat/multilingual-e5-small/resolve/main/onnx/model.onnx": MODEL_FILES.model,
    "/intfloat/multilingual-e5-small/resolve/main/tokenizer.json": MODEL_FILES.tokenizer,
  };
  const state = { failing: false };
  const server = http.createServer((req, res) => {
    const file = files[req.url];
    if (state.failing || !file) {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not here");
      return;
    }
    const body = readFileSync(file);
    res.writeHead(200, { "Content-Length": body.length, "Content-Type": "application/octet-stream" });
    if (req.method === "HEAD") return res.end();
    // About two seconds per file, so the page sees the bar move.
    const steps = 40;
    const size = Math.ceil(body.length / steps);
    let i = 0;
    const next = () => {
      if (i >= steps) return res.end();
      res.write(body.subarray(i * size, (i + 1) * size));
      i += 1;
      setTimeout(next, 50);
    };
    next();
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, state, port: server.address().port })));
}

describe("model download", () => {
  let browser;
  let srv;
  let url;

  before(async () => {
    srv = await modelServer();
    url = `http://127.0.0.1:${srv.port}`;
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    srv?.server.close();
  });

  const newHost = () =>
    startHost({
      files: { ".quorrelin/config/onboarding_done/": "", "Desktop/notes/apple.txt": TEXT.apple },
      env: { QV_MODEL_HUB_URL: url, QV_MODEL_MIRROR_URL: url },
    });

  test("a failing server, then the model and the tokenizer with progress, then a build with them", async () => {
    const host = await newHost();
    try {
      const page = await freshPage(browser, host);
      await openFolder(page, "notes");
      await page.locator(".qv-search-ai-toggle").click();
      const bar = page.locator(".qv-ai-scopebar");
      await bar.locator(".qv-ai-scopebar-text", { hasText: "Download the semantic model first" }).waitFor();
      // Files not yet downloaded have no size: the download's is shown, never "0 B".
      assert.match(await bar.locator(".qv-ai-scopebar-text").textContent(), /≈120 MB/);
      await bar.locator(".qv-ai-scopebar-act", { hasText: "Download model" }).click();
      const dialog = page.locator(".qv-modal");
      const status = await dialog.locator(".qv-semantic-status").textContent();
      assert.match(status, /⬜.*\(Not downloaded\).*⬜.*\(Not downloaded\)/);
      assert.doesNotMatch(status, /0 B/);

      srv.state.failing = true;
      await dialog.locator(".qv-model-download").click();
      await toast(page, /^Model download failed: /);
      const failure = await page.locator(".qv-toast", { hasText: /^Model download failed: / }).textContent();
      assert.doesNotMatch(failure, /Model download failed: Model download failed/);
      await dialog.locator(".qv-model-download:not([disabled])", { hasText: "Download model" }).waitFor();

      srv.state.failing = false;
      await dialog.locator(".qv-model-download").click();
      await dialog.locator(".qv-progress-text", { hasText: /^Downloading model: ([1-9]|[1-9]\d)%$/ }).waitFor();
      assert.equal(await dialog.locator(".qv-model-download").isDisabled(), true);
      await dialog.locator(".qv-progress-source", { hasText: "127.0.0.1" }).waitFor();
      await screenshot(page, "ai-model-download-en");
      await dialog.locator(".qv-progress-text", { hasText: /^Downloading tokenizer: \d+%$/ }).waitFor({ timeout: 60000 });

      await dialog.locator(".qv-model-build", { hasText: "Build index" }).waitFor({ timeout: 60000 });
      assert.match(await dialog.locator(".qv-semantic-status").textContent(), /✅.*✅/);
      await dialog.locator(".qv-model-build").click();
      await toast(page, /^Index built: 1 files/);
      assert.deepEqual(page.violations, []);
    } finally {
      await host.stop();
    }
  });

  test("the download dialog in Chinese", async () => {
    const host = await newHost();
    try {
      const page = await freshPage(browser, host, "zh");
      await page.locator(".qv-ai-expand").click();
      await screenshot(page, "ai-hub-idle-zh");
      await page.locator(".qv-ai-hub-build").click();
      const dialog = page.locator(".qv-modal");
      await dialog.locator(".qv-model-download").click();
      await dialog.locator(".qv-progress-source").waitFor();
      await screenshot(page, "ai-model-download-zh");
      await dialog.locator(".qv-model-build").waitFor({ timeout: 60000 });
      assert.deepEqual(page.violations, []);
    } finally {
      await host.stop();
    }
  });
});
