// Set-up shared by the browser tests of the AI screens: the tiny model from tools/ for a
// temporary HOME, and a page in a chosen language.
import { readFileSync } from "node:fs";
import path from "node:path";
import { repoRoot } from "./support.mjs";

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

export { freshPage } from "./support.mjs";

/** Enters a folder of the shown one by a click on it in the grid. */
export async function openFolder(page, name) {
  await page.locator(".qv-grid-item", { hasText: new RegExp(`^${name}$`) }).click();
  await page.locator(".qv-crumb.active", { hasText: new RegExp(`^${name}$`) }).waitFor();
}

export const toast = (page, text) => page.locator(".qv-toast", { hasText: text }).waitFor({ timeout: 60000 });
