// How the page looks where it went wrong before: the blur behind dialogs, notices over it, whole
// menu labels, the trash table's row lines and the loopback host's folder chooser. In Chromium
// against the real loopback host.
import assert from "node:assert/strict";
import path from "node:path";
import { describe, test } from "node:test";
import { freshPage, itemOf, screenshot, sessionHooks } from "./support.mjs";

let host;
let browser;
let desk;
sessionHooks(
  {
    "Desktop/Projects/plans/a.txt": "a",
    "Desktop/report.txt": "the report",
    "Desktop/old notes with a rather long name for the trash table.txt": "old",
    "Desktop/older.txt": "older",
  },
  (s) => ({ host, browser, desk } = s),
);

const toast = (page, text) => page.locator(".qv-toast", { hasText: text });

describe("looks", () => {
  test("the dialog overlay blurs in Chromium, and a notice shows above it", async () => {
    for (const locale of ["en", "zh"]) {
      const page = await freshPage(browser, host, locale);
      await itemOf(page, path.join(desk, "report.txt")).click({ button: "right" });
      await page.locator(".qv-ctx-item", { hasText: locale === "en" ? "Compute hash" : "哈希" }).click();
      const overlay = page.locator(".qv-modal-overlay");
      await page.locator(".qv-hash-value").waitFor();
      assert.equal(await overlay.evaluate((el) => getComputedStyle(el).backdropFilter), "blur(8px)");
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.origin });
      await page.locator(".qv-modal .qv-btn.primary").click();
      // The notice lasts a few seconds: it is found, measured and hit-tested in one step in the
      // page, as soon as it shows. A notice takes no pointer: hit-testing finds it once it is made to.
      const top = await (
        await page.waitForFunction(() => {
          const notices = document.querySelectorAll(".qv-toast");
          const notice = notices[notices.length - 1];
          const box = notice?.getBoundingClientRect();
          if (!box || box.width === 0) return null;
          for (const el of notices) el.style.pointerEvents = "auto";
          return { top: document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)?.closest(".qv-toast") !== null };
        })
      ).jsonValue();
      await screenshot(page, `hash-copied-over-dialog-${locale}`);
      assert.ok(top.top, "the notice is drawn above the dialog's overlay");
      await page.keyboard.press("Escape");
    }
  });

  test("no context menu label is cut short", async () => {
    for (const locale of ["en", "zh", "de"]) {
      const page = await freshPage(browser, host, locale);
      for (const name of ["report.txt", "Projects"]) {
        await itemOf(page, path.join(desk, name)).click({ button: "right" });
        const menu = page.locator(".qv-ctx-menu");
        await menu.waitFor();
        const cut = await menu.evaluate((m) =>
          [...m.querySelectorAll(".qv-ctx-text")].filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.textContent),
        );
        assert.deepEqual(cut, [], `${locale}, ${name}`);
        const box = await menu.boundingBox();
        assert.ok(box.x + box.width <= 1280, `${locale}: the menu stays in the window`);
        if (locale !== "de" && name === "report.txt") await screenshot(page, `context-menu-${locale}`);
        await page.keyboard.press("Escape");
        await menu.waitFor({ state: "detached" });
      }
    }
  });

  test("the trash table's rows keep one line under every cell", async () => {
    for (const name of ["old notes with a rather long name for the trash table.txt", "older.txt"]) {
      const page = await freshPage(browser, host);
      await itemOf(page, path.join(desk, name)).click();
      await page.keyboard.press("Delete");
      await page.locator(".qv-modal .qv-btn.danger, .qv-modal .qv-btn.primary", { hasText: /trash/i }).last().click();
      await toast(page, /trash/i).waitFor();
    }
    for (const locale of ["en", "zh"]) {
      const page = await freshPage(browser, host, locale);
      await page.locator(".qv-nav-trash").click();
      const rows = page.locator(".qv-trash-row");
      await rows.nth(1).waitFor();
      const lines = await page.locator(".qv-trash-table").evaluate((table) =>
        [...table.querySelectorAll(".qv-trash-row")].map((row) => {
          const r = row.getBoundingClientRect();
          return [...row.cells].map((c) => {
            const b = c.getBoundingClientRect();
            return [Math.round(b.top - r.top), Math.round(b.bottom - r.bottom), getComputedStyle(c).display];
          });
        }),
      );
      for (const row of lines) for (const cell of row) assert.deepEqual(cell, [0, 0, "table-cell"], JSON.stringify(lines));
      await screenshot(page, `trash-table-${locale}`);
      await page.keyboard.press("Escape");
    }
  });

  test("the loopback folder chooser opens on the shown folder, in the page's palette over the blur", async () => {
    for (const locale of ["en", "zh"]) {
      const page = await freshPage(browser, host, locale);
      await itemOf(page, path.join(desk, "Projects")).click();
      await page.locator(".qv-crumb.active", { hasText: /^Projects$/ }).waitFor();
      await itemOf(page, path.join(desk, "Projects", "plans")).click({ button: "right" });
      await page.locator(".qv-ctx-item", { hasText: locale === "en" ? /^Move to/ : /移动到/ }).click();
      const chooser = page.locator(".qv-chooser");
      await chooser.locator(".qv-chooser-item", { hasText: "plans" }).waitFor();
      assert.equal(await chooser.locator(".qv-chooser-path").textContent(), path.join(desk, "Projects"));
      const looks = await page.evaluate(() => {
        const probe = document.createElement("div");
        probe.className = "qv-modal";
        document.body.append(probe);
        const want = getComputedStyle(probe).backgroundColor;
        probe.remove();
        const box = document.querySelector(".qv-chooser");
        return {
          background: getComputedStyle(box).backgroundColor === want,
          blur: getComputedStyle(document.querySelector(".qv-chooser-overlay")).backdropFilter,
          focused: box.contains(document.activeElement),
        };
      });
      assert.deepEqual(looks, { background: true, blur: "blur(8px)", focused: true });
      await screenshot(page, `folder-chooser-${locale}`);
      await page.keyboard.press("Escape");
      await chooser.waitFor({ state: "detached" });
    }
  });
});
