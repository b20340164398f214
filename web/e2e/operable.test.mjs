// What keeps the page operable: the folders during an index build, the keyboard in dialogs,
// the sidebar's mark, and the toolbar and AI hub at the widths the theme supports. In Chromium
// against the real loopback host.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { freshPage, itemOf, screenshot, sessionHooks } from "./support.mjs";
import { modelFiles } from "./ai-support.mjs";

const TEXT = "Apples are red and green fruit that grow on trees in the orchard every autumn.";

let host;
let browser;
let desk;
sessionHooks(
  {
    ...modelFiles(),
    "Desktop/notes/apple.txt": TEXT,
    "Desktop/notes/pear.txt": TEXT,
    "Desktop/one.txt": "1",
    "Desktop/two.txt": "2",
    "Desktop/three.txt": "3",
    "Documents/letter.txt": "dear",
  },
  (s) => ({ host, browser, desk } = s),
);

const crumb = (page) => page.locator(".qv-crumb.active");
const marked = (page) => page.locator(".qv-places .qv-nav.active .qv-nav-label");

/** Holds the page's next build request until `release` is called: the build runs as long as the test needs. */
async function holdBuild(page) {
  let held;
  const arrived = new Promise((resolve) => {
    void page.route("**/ipc/build_vector_index", (route) => {
      held = route;
      resolve();
    });
  });
  return {
    arrived,
    async release() {
      await arrived;
      await held.continue();
      await page.unroute("**/ipc/build_vector_index");
    },
  };
}

describe("during an index build", () => {
  test("the folder views stay shown and usable, the robot and its line above them", async () => {
    for (const locale of ["en", "zh"]) {
      const page = await freshPage(browser, host, locale);
      const hold = await holdBuild(page);
      await itemOf(page, path.join(desk, "notes")).click({ button: "right" });
      await page.locator(".qv-ctx-item", { hasText: locale === "en" ? "Build AI index for this folder" : /AI/ }).click();
      await hold.arrived;
      const robot = page.locator(".qv-ai-mascot.compact");
      await robot.waitFor();
      await page.locator(".qv-index-status-dot.building").waitFor();

      // The listing is there under the robot, and the usual actions work on it.
      const one = itemOf(page, path.join(desk, "one.txt"));
      await one.waitFor();
      const rb = await robot.boundingBox();
      const lb = await page.locator(".qv-main .qv-grid, .qv-main .qv-list").first().boundingBox();
      assert.ok(rb.y + rb.height <= lb.y + 1, `robot ${JSON.stringify(rb)} above listing ${JSON.stringify(lb)}`);
      assert.ok(rb.height < 90, `compact robot is ${rb.height}px high`);
      // The particles rise around the robot, not somewhere above it.
      const fig = await robot.locator(".qv-ai-mascot-figure").boundingBox();
      const parts = await robot.locator(".qv-ai-mascot-particles").boundingBox();
      assert.ok(parts.y >= fig.y - 1 && parts.y + parts.height <= fig.y + fig.height + 1, JSON.stringify({ fig, parts }));
      await screenshot(page, `index-build-browsing-${locale}`);

      await itemOf(page, path.join(desk, "notes")).click();
      await crumb(page).filter({ hasText: /^notes$/ }).waitFor();
      await itemOf(page, path.join(desk, "notes", "apple.txt")).waitFor();
      await page.keyboard.press("Alt+ArrowLeft");
      await one.click();
      await page.keyboard.press("F2");
      const field = page.locator(".qv-inline-rename");
      await field.fill(`uno-${locale}.txt`);
      await field.press("Enter");
      await itemOf(page, path.join(desk, `uno-${locale}.txt`)).waitFor();
      assert.ok(existsSync(path.join(desk, `uno-${locale}.txt`)));
      await page.locator(".qv-index-status-dot.building").waitFor();

      await page.evaluate(() => {
        window.__toasts = [];
        new MutationObserver(() => {
          for (const el of document.querySelectorAll(".qv-toast")) window.__toasts.push(el.textContent);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await hold.release();
      await page.locator(".qv-index-status-dot.building").waitFor({ state: "detached", timeout: 60000 });
      const toasts = await page.evaluate(() => window.__toasts);
      assert.ok(toasts.some((x) => /^(Index built|索引构建完成)/.test(x)), toasts.join(" | "));
      await robot.waitFor({ state: "detached" });
      await page.locator(".qv-index-status-dot.building").waitFor({ state: "detached" });
      await itemOf(page, path.join(desk, `uno-${locale}.txt`)).click();
      await page.keyboard.press("F2");
      await field.fill("one.txt");
      await field.press("Enter");
      await one.waitFor();
      assert.deepEqual(page.violations, []);
    }
  });
});

describe("dialogs and the keyboard", () => {
  test("the batch delete takes the focus, keeps Tab, answers Escape and Enter, and gives the focus back", async () => {
    const page = await freshPage(browser, host);
    await itemOf(page, path.join(desk, "one.txt")).click();
    await itemOf(page, path.join(desk, "two.txt")).click({ modifiers: ["Control"] });
    const del = page.locator(".qv-batch-bar .qv-btn.danger");
    await del.focus();
    await page.keyboard.press("Enter");
    const dialog = page.locator(".qv-modal[role=dialog]");
    await dialog.waitFor();
    assert.match(await dialog.getAttribute("aria-labelledby"), /.+/);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Delete");
    await screenshot(page, "batch-delete-focused-en");

    // Tab goes round the dialog's choices and never reaches the page behind.
    const seen = [];
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press("Tab");
      seen.push(await page.evaluate(() => !!document.activeElement?.closest(".qv-modal")));
    }
    assert.deepEqual(seen, [true, true, true, true, true]);
    await page.keyboard.press("Shift+Tab");
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest(".qv-modal")));

    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.closest(".qv-batch-bar") !== null), true);
    assert.ok(existsSync(path.join(desk, "one.txt")));

    // Enter on the batch bar opens the dialog again; Shift+Tab then Enter picks Cancel and keeps the items.
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    assert.ok(existsSync(path.join(desk, "one.txt")), "Shift+Tab then Enter picked Cancel");

    // The focus is back on the batch bar's Delete; Enter opens the dialog on its own Delete, whose
    // Enter moves both items to the trash.
    assert.equal(await page.evaluate(() => document.activeElement?.closest(".qv-batch-bar") !== null), true);
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Delete");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await page.locator(".qv-toast", { hasText: "Deleted 2 file(s)" }).waitFor();
    await page.locator(".qv-batch-bar").waitFor({ state: "detached" });
    await itemOf(page, path.join(desk, "one.txt")).waitFor({ state: "detached" });
    await itemOf(page, path.join(desk, "two.txt")).waitFor({ state: "detached" });
    const trash = path.join(host.home, ".local/share/Trash/files");
    for (const name of ["one.txt", "two.txt"]) {
      assert.ok(!existsSync(path.join(desk, name)) && existsSync(path.join(trash, name)), `${name} is in the trash`);
    }
    // The dialog gave the focus back to the batch bar's Delete, which left with the selection:
    // the focus is on the page itself, as after a click on an item, and nothing removed or hidden
    // keeps it. The page's keys answer from there.
    assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
    await page.keyboard.press("Control+Shift+N");
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });

  test("the new-tag dialog and a registered dialog take the focus and give it back; every control has a name", async () => {
    const page = await freshPage(browser, host);
    const addTag = page.locator(".qv-nav.tag-new");
    {
      await addTag.click();
      await page.locator(".qv-modal[role=dialog]").waitFor();
      assert.ok(await page.evaluate(() => !!document.activeElement?.closest(".qv-modal")));
      await page.keyboard.press("Escape");
      await page.locator(".qv-modal").waitFor({ state: "detached" });
    }

    await itemOf(page, path.join(desk, "three.txt")).click();
    await page.keyboard.press("Delete");
    const dialog = page.locator(".qv-modal[role=dialog]");
    await dialog.waitFor();
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest(".qv-modal")));
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    // Names as a screen reader reads them: a name with no letter ("✕", "‹", "on") says nothing.
    await page.locator(".qv-search-ai-toggle").click();
    await page.locator(".qv-ai-expand").click();
    await page.locator(".qv-ai-hub").waitFor();
    const unnamed = await page.evaluate(() => {
      const nameOf = (el) => {
        const by = el.getAttribute("aria-labelledby");
        if (by) return by.split(" ").map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
        if (el.getAttribute("aria-label")) return el.getAttribute("aria-label");
        if (el.tagName === "INPUT") {
          if (el.type === "checkbox" || el.type === "radio") return el.closest("label")?.textContent ?? el.title;
          return el.placeholder || el.title;
        }
        return el.textContent.trim() || el.title;
      };
      const controls = document.querySelectorAll("button, input, select, [role=switch], [role=button], [role=checkbox]");
      return [...controls]
        .filter((el) => el.getClientRects().length > 0)
        .map((el) => [el.className || el.tagName, (nameOf(el) ?? "").trim()])
        .filter(([, name]) => !/\p{L}/u.test(name));
    });
    assert.deepEqual(unnamed, []);
    const sw = page.locator(".qv-ai-hub [role=switch]");
    assert.equal(await sw.getAttribute("aria-checked"), "true");
    assert.match(await sw.getAttribute("aria-label"), /AI/);
  });
});

describe("the sidebar's mark", () => {
  test("follows the folder shown after a breadcrumb click and after a place that cannot be opened", async () => {
    const page = await freshPage(browser, host);
    await page.locator(".qv-places .qv-nav", { hasText: "Documents" }).click();
    await crumb(page).filter({ hasText: /^Documents$/ }).waitFor();
    assert.equal(await marked(page).textContent(), "Documents");

    await page.locator(".qv-crumb:not(.active)").last().click();
    await crumb(page).filter({ hasText: path.basename(host.home) }).waitFor();
    assert.equal(await marked(page).count(), 0, "home is no place of the list: nothing marked");

    await page.locator(".qv-places .qv-nav", { hasText: "Desktop" }).click();
    await crumb(page).filter({ hasText: /^Desktop$/ }).waitFor();
    await itemOf(page, path.join(desk, "notes")).click();
    await crumb(page).filter({ hasText: /^notes$/ }).waitFor();
    assert.equal(await marked(page).textContent(), "Desktop", "a folder inside a place keeps the place marked");
    await page.keyboard.press("Alt+ArrowLeft");
    await crumb(page).filter({ hasText: /^Desktop$/ }).waitFor();

    // Music does not exist: the view stays on Desktop, and so does the mark.
    await page.locator(".qv-places .qv-nav", { hasText: "Music" }).click();
    await page.locator(".qv-error, .qv-toast").first().waitFor();
    await crumb(page).filter({ hasText: /^Desktop$/ }).waitFor();
    assert.equal(await marked(page).textContent(), "Desktop");
    await screenshot(page, "sidebar-mark-after-failed-place-en");
  });
});

/** Controls of `selector` whose middle is covered by something else or lies outside the window. */
function coveredControls(page, selector) {
  return page.evaluate((sel) => {
    const out = [];
    for (const el of document.querySelectorAll(sel)) {
      el.scrollIntoView({ block: "nearest" });
      const r = el.getBoundingClientRect();
      if (r.width === 0) continue;
      const x = r.x + r.width / 2;
      const y = r.y + r.height / 2;
      const hit = x >= 0 && x <= innerWidth && y >= 0 && y <= innerHeight ? document.elementFromPoint(x, y) : null;
      if (!hit || (hit !== el && !el.contains(hit))) out.push(`${el.className} under ${hit?.className ?? "the window's edge"}`);
    }
    return out;
  }, selector);
}

describe("the widths the theme supports", () => {
  test("the AI hub opens over every panel with all its buttons in reach", async () => {
    for (const locale of ["en", "zh"]) {
      const page = await freshPage(browser, host, locale);
      for (const width of [1150, 1120, 1100, 820, 760]) {
        await page.setViewportSize({ width, height: 800 });
        await page.locator(".qv-ai-expand").click();
        const hub = page.locator(".qv-ai-hub");
        await hub.waitFor();
        await page.evaluate(() => document.getAnimations().forEach((a) => a.finish()));
        assert.deepEqual(await coveredControls(page, ".qv-ai-hub button"), [], `${locale} at ${width}px`);
        const side = await page.locator(".qv-sidebar").boundingBox();
        assert.ok((await hub.boundingBox()).x >= side.x + side.width, `${locale} at ${width}px: the hub stays beside the sidebar`);
        if (width === 1100 || width === 820) await screenshot(page, `ai-hub-${width}-${locale}`);
        // A real click on a control of the hub reaches it.
        await hub.locator(".qv-ai-hub-seg").last().click();
        await page.locator(".qv-ai-hub-seg.active").last().waitFor();
        await page.keyboard.press("Escape");
        await hub.waitFor({ state: "detached" });
      }
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  test("with AI on or off at 1280 and 1100 px the toolbar keeps the crumbs, the whole search hint and every control", async () => {
    for (const locale of ["en", "zh"]) {
      const page = await freshPage(browser, host, locale);
      await itemOf(page, path.join(desk, "notes")).click();
      await crumb(page).filter({ hasText: /^notes$/ }).waitFor();
      for (const ai of [false, true]) {
        if (ai) {
          await page.locator(".qv-search-ai-toggle").click();
          await page.locator(".qv-search-input.ai-mode").waitFor();
        }
        for (const width of [1280, 1100]) {
          await page.setViewportSize({ width, height: 800 });
          const fit = await page.evaluate(() => {
            const input = document.querySelector(".qv-search-input");
            const cs = getComputedStyle(input);
            const ctx = document.createElement("canvas").getContext("2d");
            ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
            return { hint: Math.ceil(ctx.measureText(input.placeholder).width), room: input.clientWidth };
          });
          assert.ok(fit.hint <= fit.room, `${locale}${ai ? " in AI mode" : ""} at ${width}px: the hint needs ${fit.hint}px, the field has ${fit.room}px`);
          assert.ok((await page.locator(".qv-breadcrumb").boundingBox()).width >= 250, `${locale} at ${width}px: crumbs squeezed`);
          assert.deepEqual(await coveredControls(page, ".qv-toolbar button, .qv-toolbar label, .qv-toolbar input"), [], `${locale} at ${width}px`);
          await screenshot(page, `toolbar-${ai ? "ai" : "plain"}-${width}-${locale}`);
        }
      }
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });
});
