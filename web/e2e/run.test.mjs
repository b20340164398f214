// The README's start command on a machine without a display.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { launchBrowser, makeHome, repoRoot, screenshot } from "./support.mjs";

test("scripts/run without a display prints one address that opens the program", async () => {
  const home = makeHome({ ".quorrelin/config/onboarding_done/": "" });
  const env = { ...process.env, HOME: home };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn("bash", [path.join(repoRoot, "scripts", "run")], { env, stdio: ["ignore", "pipe", "pipe"] });
  child.stderr.resume();
  const browser = await launchBrowser();
  try {
    const address = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no address within 300 s")), 300000);
      createInterface({ input: child.stdout }).once("line", (line) => {
        clearTimeout(timer);
        resolve(line);
      });
      child.once("exit", (code) => reject(new Error(`scripts/run ended with ${code}`)));
    });
    assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
    const page = await browser.context.newPage();
    await page.goto(address);
    // Not "networkidle": the page keeps its event stream open for as long as it runs.
    await page.locator(".qv-crumb.active").waitFor();
    assert.equal(new URL(page.url()).pathname, "/");
    assert.equal(await page.title(), "Quorrelin");
    assert.ok((await page.locator("#root").innerHTML()).length > 0, "the application mounted");
    await screenshot(page, "scripts-run");
  } finally {
    await browser.close();
    child.kill("SIGTERM");
    rmSync(home, { recursive: true, force: true });
  }
});
