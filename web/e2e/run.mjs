// Runs every *.test.mjs of this folder with Node's test runner: a readable report on the
// terminal and, with --junit <file>, JUnit XML for the test command's total.
//   node e2e/run.mjs [--junit out.xml] [files...]
import { spawnSync } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const reporters = ["--test-reporter=spec", "--test-reporter-destination=stdout"];
const j = args.indexOf("--junit");
const junit = j >= 0 ? args[j + 1] : null;
if (j >= 0) {
  reporters.push("--test-reporter=junit", `--test-reporter-destination=${args[j + 1]}`);
  args.splice(j, 2);
}
const files = args.length
  ? args
  : readdirSync(here)
      .filter((f) => f.endsWith(".test.mjs"))
      .sort()
      .map((f) => path.join(here, f));
// One file at a time: each starts its own program and browser.
const r = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...reporters, ...files], { stdio: "inherit" });
// Failure messages carry the terminal's colour codes, which XML does not allow: without this a
// red run's report could not be read at all.
if (junit) {
  try {
    writeFileSync(junit, readFileSync(junit, "utf8").replace(/\x1b\[[0-9;]*m/g, "").replace(/[\x00-\x08\x0b\x0c\x0e-\x1f]/g, ""));
  } catch {
    // No report written: the test command counts the suite as failed.
  }
}
process.exit(r.status ?? 1);
