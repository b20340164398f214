// The style sheet in the real page: colour schemes, motion, touch, tag colours, and screenshots
// of the main views and dialogs in both schemes, three widths and two languages.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, screenshot, startHost } from "./support.mjs";

const FILES = {
  ".quorrelin/config/onboarding_done/": "",
  "Desktop/Projects/plan.md": "plan",
  "Desktop/Archive/": "",
  "Desktop/report.pdf": "%PDF-1.4",
  "Desktop/notes.txt": "notes",
  "Desktop/copy of notes.txt": "notes",
  "Desktop/photo.png": "not really a png",
  "Desktop/报告 2026.docx": "d",
  "Documents/": "",
};

let host;
let browser;
let page;
let violations;

const rootVar = (name) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

async function settle() {
  await page.locator(".qv-grid-item, .qv-list-row").first().waitFor();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

before(async () => {
  host = await startHost({ files: FILES });
  browser = await launchBrowser();
  ({ page, violations } = await openPage(browser, host));
  await settle();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

describe("theme", () => {
  test("switching the colour scheme changes the page colours at once, not the accent or tags", async () => {
    await page.emulateMedia({ colorScheme: "light" });
    const light = { bg: await rootVar("--bg"), accent: await rootVar("--accent"), purple: await rootVar("--purple") };
    const loads = [];
    page.on("load", () => loads.push(1));
    await page.emulateMedia({ colorScheme: "dark" });
    const dark = { bg: await rootVar("--bg"), accent: await rootVar("--accent"), purple: await rootVar("--purple") };
    assert.deepEqual(light, { bg: "#fafafb", accent: "#6366f1", purple: "#8b5cf6" });
    assert.deepEqual(dark, { bg: "#0a0a0c", accent: "#6366f1", purple: "#8b5cf6" });
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
      "rgb(10, 10, 12)",
    );
    assert.equal(loads.length, 0, "no reload");
    await page.emulateMedia({ colorScheme: "light" });
  });

  test("every keyframe runs on its element", async () => {
    const hosts = {
      "qv-pulse": "qv-index-status-dot building",
      "qv-fab-in": "qv-paste-fab",
      "qv-ctx-in": "qv-ctx-menu",
      "qv-overlay-in": "qv-modal-overlay",
      "qv-modal-in": "qv-modal",
      "qv-toast-in": "qv-toast",
      "qv-spin": "qv-loading-spinner",
      "qv-ring-spin": "qv-search-busy-ring",
    };
    const running = await page.evaluate((h) => {
      const defined = new Set();
      for (const sheet of document.styleSheets)
        for (const rule of sheet.cssRules) if (rule instanceof CSSKeyframesRule) defined.add(rule.name);
      const out = {};
      for (const [name, cls] of Object.entries(h)) {
        const el = document.createElement("div");
        el.className = cls;
        document.body.append(el);
        out[name] = defined.has(name) && el.getAnimations().some((a) => a.animationName === name);
        el.remove();
      }
      return out;
    }, hosts);
    assert.deepEqual(running, Object.fromEntries(Object.keys(hosts).map((k) => [k, true])));

    // The real context menu and dialog run theirs too.
    await page.locator(".qv-grid-item", { hasText: "notes.txt" }).first().click({ button: "right" });
    const menu = page.locator(".qv-ctx-menu");
    await menu.waitFor();
    assert.equal(await menu.evaluate((m) => getComputedStyle(m).animationName), "qv-ctx-in");
    const box = await menu.boundingBox();
    assert.ok(box.width >= 200);
    await page.keyboard.press("Escape");
    await page.mouse.click(640, 780);
    await menu.waitFor({ state: "detached" });
  });

  test("a tag colour outside the palette shows in the text colour; palette ones in theirs", async () => {
    const colours = await page.evaluate(() => {
      const side = document.querySelector(".qv-sidebar");
      const make = (c) => {
        const el = document.createElement("div");
        el.className = `qv-nav tag ${c}`;
        el.innerHTML = '<span class="qv-tag-dot">●</span>';
        side.append(el);
        const got = [getComputedStyle(el).color, getComputedStyle(el.firstChild).color];
        el.remove();
        return got;
      };
      return { mauve: make("mauve"), purple: make("purple"), text: getComputedStyle(document.body).color };
    });
    assert.deepEqual(colours.mauve, [colours.text, colours.text]);
    assert.deepEqual(colours.purple, ["rgb(139, 92, 246)", "rgb(139, 92, 246)"]);
  });

  test("on a touch screen a tapped row keeps no highlight", async () => {
    const cdp = await page.context().newCDPSession(page);
    // Touch emulation as the developer tools' device mode does it: no hover, coarse pointer.
    await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: true, maxTouchPoints: 1 });
    try {
      assert.equal(await page.evaluate(() => matchMedia("(hover: none)").matches), true);
      await page.locator(".qv-view-toggle .qv-btn-icon").nth(0).click();
      const row = page.locator(".qv-list-row", { hasText: "report.pdf" });
      await row.waitFor();
      // A tap selects the row; moving off it ends the selection's look only through selection.
      await row.hover();
      const bg = await row.evaluate((r) => getComputedStyle(r).backgroundColor);
      assert.equal(bg, "rgba(0, 0, 0, 0)");
    } finally {
      await cdp.send("Emulation.setTouchEmulationEnabled", { enabled: false });
      await cdp.detach();
    }
  });

  test("screenshots of the main views and dialogs in both schemes, three widths and two languages", async () => {
    const shots = [];
    const take = async (name) => shots.push(await screenshot(page, name));
    for (const locale of ["en", "zh"]) {
      await page.evaluate((l) => localStorage.setItem("quorrelin-locale", l), locale);
      for (const scheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme: scheme });
        for (const width of [1280, 1020, 720]) {
          await page.setViewportSize({ width, height: 800 });
          await page.reload();
          await settle();
          const tag = `theme-${locale}-${scheme}-${width}`;
          await take(`${tag}-grid`);
          await page.locator(".qv-grid-item", { hasText: "notes.txt" }).first().click({ button: "right" });
          await page.locator(".qv-ctx-menu").waitFor();
          await take(`${tag}-context-menu`);
          await page.keyboard.press("Escape");
          await page.mouse.click(width - 20, 790);
          await page.locator(".qv-ctx-menu").waitFor({ state: "detached" });
          await page.locator(".qv-view-toggle .qv-btn-icon").nth(0).click();
          await page.locator(".qv-list-row").first().waitFor();
          await take(`${tag}-list`);
          await page.locator(".qv-nav-trash").click();
          await page.locator(".qv-modal").waitFor();
          await take(`${tag}-trash`);
          await page.locator(".qv-modal-close").click();
          await page.locator(".qv-dedup-btn:not([disabled])").click();
          await page.locator(".qv-result-title").first().waitFor();
          await page.locator(".qv-dup-group, .qv-dup-empty, .qv-ai-error-state").first().waitFor({ timeout: 20000 });
          await take(`${tag}-duplicates`);
        }
      }
    }
    await page.evaluate(() => localStorage.setItem("quorrelin-locale", "en"));
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.equal(shots.length, 2 * 2 * 3 * 5);
    assert.deepEqual(violations, []);
  });
});
