// Set-up shared by the browser tests of the AI screens: the tiny model from tools/ for a
// temporary HOME, and a page in a chosen language.
import { readFileSync } from "node:fs";
import path from "node:path";
import { openPage, repoRoot } from "./support.mjs";

const FIXTURE = path.join(repoRoot, "build", "fixtures", "embed");
export const MODEL_FILES = { model: path.join(FIXTURE, "model.onnx"), tokenizer: path.join(FIXTURE, "tokenizer.json") };
const MODEL_DIR = ".quorrelin/models/multilingual-e5-small";

/** The model's files as `makeHome` entries. */
export function modelFiles() {
  return {
    [`${MODEL_DIR}/model.onnx`]: readFileSync(MODEL_FILES.model),
    [`${MODEL_DIR}/tokenizer.json`]: readFileSync(MODEL_FILES.tokenizer),
  };
}

let previous = null;

/**
 * A new page in `locale` showing the first folder, in place of the one opened before (each page
 * holds an event stream of the host); CSP violations collect on `page.violations`.
 */
export async function freshPage(browser, host, locale = "en") {
  await previous?.close().catch(() => {});
  const opened = await openPage(browser, host, "/");
  previous = opened.page;
  const page = opened.page;
  page.violations = opened.violations;
  await page.evaluate((l) => localStorage.setItem("quorrelin-locale", l), locale);
  await page.reload();
  await page.locator(".qv-crumb.active").waitFor();
  return page;
}

/** Enters a folder of the shown one by a click on it in the grid. */
export async function openFolder(page, name) {
  await page.locator(".qv-grid-item", { hasText: new RegExp(`^${name}$`) }).click();
  await page.locator(".qv-crumb.active", { hasText: new RegExp(`^${name}$`) }).waitFor();
}

export const toast = (page, text) => page.locator(".qv-toast", { hasText: text }).waitFor({ timeout: 60000 });
