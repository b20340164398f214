// The window test's other half: runs the window test's page probe (scripts/page_probe.js) in
// Chromium against the loopback host on a given HOME, and prints what it found as one JSON
// line, so that the desktop window's page can be compared with the browser's.
//   node e2e/page-probe.mjs <home> <step>...
import { readFileSync } from "node:fs";
import path from "node:path";
import { launchBrowser, openPage, repoRoot, startHost } from "./support.mjs";

const [home, ...steps] = process.argv.slice(2);
const probe = readFileSync(path.join(repoRoot, "scripts", "page_probe.js"), "utf8");
const host = await startHost({ home });
const browser = await launchBrowser();
const out = {};
try {
  const { page, violations, consoleErrors } = await openPage(browser, host);
  const failed = [];
  page.on("requestfailed", (r) => failed.push(r.url()));
  page.on("response", (r) => {
    if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`);
  });
  for (const step of steps) {
    out[step] = await page.evaluate(`(async () => { globalThis.__probeStep = ${JSON.stringify(step)};\n${probe}\n})()`);
  }
  out.violations = violations;
  out.consoleErrors = consoleErrors;
  out.failed = failed;
} finally {
  await browser.close();
  await host.stop();
}
process.stdout.write(JSON.stringify(out) + "\n");
