// Runs every *.test.mjs of this folder with Node's test runner: a readable report on the
// terminal and, with --junit <file>, JUnit XML for the test command's total.
//   node e2e/run.mjs [--junit out.xml] [files...]
import { spawnSync } from "node:child_process";
import { readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const reporters = ["--test-reporter=spec", "--test-reporter-destination=stdout"];
const j = args.indexOf("--junit");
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
process.exit(r.status ?? 1);
