// Checks the running Node.js against every "engines.node" range in a package-lock.json and names
// the packages it does not satisfy. npm itself only warns about these, and the build then fails
// later with an error that does not point at the Node version.
const fs = require("fs");
const path = require("path");
const { execFileSync } = require("child_process");

const lockPath = process.argv[2];
const npmRoot = execFileSync("npm", ["root", "-g"], { encoding: "utf8" }).trim();
const semver = require(path.join(npmRoot, "npm", "node_modules", "semver"));

const lock = JSON.parse(fs.readFileSync(lockPath, "utf8"));
const unmet = [];
for (const [where, pkg] of Object.entries(lock.packages || {})) {
  const range = pkg.engines && pkg.engines.node;
  if (typeof range !== "string") continue;
  if (!semver.satisfies(process.version, range, { includePrerelease: true })) {
    unmet.push(`${where.replace(/^.*node_modules\//, "") || "(the front end)"} needs ${range}`);
  }
}
if (unmet.length > 0) {
  console.error(`setup: Node.js ${process.version} does not satisfy what ${lockPath} needs:`);
  for (const line of unmet) console.error(`  ${line}`);
  console.error("setup: install a Node.js version that satisfies every range above, then run scripts/setup again.");
  process.exit(1);
}
