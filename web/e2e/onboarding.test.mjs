// The first-run tour in Chromium against the real loopback host.
import assert from "node:assert/strict";
import { existsSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, screenshot, startHost } from "./support.mjs";

const MARKER = ".quorrelin/config/onboarding_done";

describe("first-run tour", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("a fresh home walks through the three steps and remembers the finished tour", async () => {
    const host = await startHost({ files: { "Desktop/a.txt": "a" } });
    try {
      const { page, violations } = await openPage(browser, host);
      const tour = page.locator(".qv-onboard");
      await tour.locator(".qv-onboard-hero", { hasText: "Welcome" }).waitFor();
      assert.match(await tour.locator(".qv-onboard-hero").textContent(), /📁/);
      await screenshot(page, "onboarding-step0");
      await tour.getByRole("button", { name: "Next" }).click();
      assert.equal(await tour.locator(".qv-onboard-features .qv-onboard-item").count(), 5);
      await screenshot(page, "onboarding-step1");
      await tour.getByRole("button", { name: "Back" }).click();
      await tour.locator(".qv-onboard-hero", { hasText: "Welcome" }).waitFor();
      await tour.getByRole("button", { name: "Next" }).click();
      await tour.getByRole("button", { name: "Next" }).click();
      await tour.locator(".qv-onboard-hero", { hasText: "🎉" }).waitFor();
      assert.equal(await tour.getByRole("button", { name: "Next" }).count(), 0);
      await screenshot(page, "onboarding-step2");
      await tour.locator(".qv-modal-actions .qv-btn.primary").click();
      await tour.waitFor({ state: "detached" });
      for (let i = 0; i < 50 && !existsSync(path.join(host.home, MARKER)); i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(statSync(path.join(host.home, MARKER)).isDirectory());
      await page.reload();
      await page.locator(".qv-grid-item, .qv-list-row").first().waitFor();
      await new Promise((r) => setTimeout(r, 500));
      assert.equal(await page.locator(".qv-onboard").count(), 0);
      assert.deepEqual(violations, []);
    } finally {
      await host.stop();
    }
  });

  test("closing the tour on step 1 creates nothing and the next start begins at step 0", async () => {
    const host = await startHost({ files: { "Desktop/a.txt": "a" } });
    try {
      const { page } = await openPage(browser, host);
      const tour = page.locator(".qv-onboard");
      await tour.getByRole("button", { name: "Next" }).click();
      await tour.locator(".qv-onboard-features").waitFor();
      await tour.locator(".qv-modal-close").click();
      await tour.waitFor({ state: "detached" });
      assert.equal(existsSync(path.join(host.home, ".quorrelin/config")), false);
      await page.reload();
      await tour.locator(".qv-onboard-hero", { hasText: "Welcome" }).waitFor();
      // The overlay dismisses it too, again without a marker.
      await page.mouse.click(5, 5);
      await tour.waitFor({ state: "detached" });
      assert.equal(existsSync(path.join(host.home, MARKER)), false);
    } finally {
      await host.stop();
    }
  });

  test("a file in the marker's place counts as finished", async () => {
    const host = await startHost({ files: { [MARKER]: "not a folder", "Desktop/a.txt": "a" } });
    try {
      const { page } = await openPage(browser, host);
      await page.locator(".qv-grid-item, .qv-list-row").first().waitFor();
      await new Promise((r) => setTimeout(r, 800));
      assert.equal(await page.locator(".qv-onboard").count(), 0);
    } finally {
      await host.stop();
    }
  });
});
