// Many tabs of the application in one browser: each gets its events and its answers. A browser
// keeps six connections per host, so this holds only while the tabs share one event stream.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { endSession, openPage, screenshot, startSession } from "./support.mjs";

const TABS = 10;
const FILES = { ".quorrelin/config/onboarding_done/": "" };
for (let i = 0; i < TABS; i++) FILES[`Desktop/tabnote-${i}.txt`] = `tab ${i}`;

let host;
let browser;

before(async () => ({ host, browser } = await startSession(FILES)));
after(() => endSession(host, browser));

test("ten tabs of the application all answer commands and receive events", async () => {
  const pages = [];
  for (let i = 0; i < TABS; i++) {
    const { page } = await openPage(browser, host, "/");
    // The listing is a command's answer.
    await page.getByText(`tabnote-${i}.txt`, { exact: true }).first().waitFor();
    pages.push(page);
  }
  // Name search results arrive only as events; every tab searches at once.
  const search = (page, i) =>
    (async () => {
      await page.locator(".qv-search-input").fill(`tabnote-${i}`);
      await page.locator(".qv-result-panel .qv-name", { hasText: `tabnote-${i}.txt` }).waitFor();
      await page.locator(".qv-search-busy").waitFor({ state: "detached" });
      return page.locator(".qv-result-panel .qv-name").allTextContents();
    })();
  const found = await Promise.all(pages.map(search));
  found.forEach((names, i) => assert.deepEqual(names, [`tabnote-${i}.txt`], `tab ${i}`));
  await screenshot(pages[TABS - 1], "tenth-tab-search");

  // Tabs that go away leave the others their stream, and new tabs join it.
  for (const page of pages.splice(0, 5)) await page.close();
  for (let i = 0; i < 3; i++) {
    const { page } = await openPage(browser, host, "/");
    // A search typed before the first folder is listed has no folder to search in.
    await page.getByText("tabnote-0.txt", { exact: true }).first().waitFor();
    pages.push(page);
  }
  const again = await Promise.all(pages.map((page, i) => search(page, i)));
  again.forEach((names, i) => assert.deepEqual(names, [`tabnote-${i}.txt`], `tab ${i} after the change`));
  for (const page of pages) await page.close();
});
