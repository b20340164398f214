// Time to first rows and scrolling of a folder of 100,000 entries in Chromium, against the
// loopback host. Usage: node bench/web/folder_scroll.mjs [path/to/quorrelin] [entries]
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, closeSync, openSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { createRequire } from "node:module";

// playwright-core comes from the front end's packages.
const { chromium } = createRequire(new URL("../../web/package.json", import.meta.url))("playwright-core");

const bin = resolve(process.argv[2] ?? "build/quorrelin");
const count = Number(process.argv[3] ?? 100000);

const home = mkdtempSync(join(tmpdir(), "qv-bench-"));
mkdirSync(join(home, ".quorrelin/config/onboarding_done"), { recursive: true });
const desk = join(home, "Desktop");
mkdirSync(desk);
for (let i = 0; i < count; i++) closeSync(openSync(join(desk, `file-${String(i).padStart(6, "0")}.txt`), "w"));

const host = spawn(bin, ["--serve", "--port", "0"], {
  env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config"), DISPLAY: "" },
  stdio: ["ignore", "pipe", "inherit"],
});
const url = await new Promise((res, rej) => {
  const rl = createInterface({ input: host.stdout });
  rl.on("line", (l) => l.startsWith("http://127.0.0.1:") && res(l.trim()));
  host.on("exit", () => rej(new Error("host ended before printing its address")));
});

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });

async function scroll(selector) {
  return page.evaluate(async (sel) => {
    const box = document.querySelector(sel);
    const frames = [];
    let last = performance.now();
    const steps = 200;
    for (let i = 1; i <= steps; i++) {
      box.scrollTop = (box.scrollHeight * i) / steps;
      await new Promise((r) => requestAnimationFrame(() => r()));
      const now = performance.now();
      frames.push(now - last);
      last = now;
    }
    frames.sort((a, b) => a - b);
    const q = (p) => frames[Math.min(steps - 1, Math.floor(steps * p))].toFixed(1);
    return `median ${q(0.5)} ms, p95 ${q(0.95)} ms, max ${q(1)} ms per frame`;
  }, selector);
}

// The moment the first row enters the page, on the page's own clock.
await page.addInitScript(() => {
  new MutationObserver((_, obs) => {
    if (document.querySelector("[data-mq]")) {
      window.__qvFirstRow = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
});
const t0 = Date.now();
await page.goto(url);
await page.waitForSelector("[data-mq]", { timeout: 300000 });
const first = Date.now() - t0;
const timing = await page.evaluate(() => {
  const e = performance.getEntriesByType("resource").find((r) => r.name.includes("/ipc/list_directory"));
  return { trip: e.duration, after: window.__qvFirstRow - e.responseEnd, bytes: e.transferSize, body: e.decodedBodySize };
});
console.log(`entries: ${count}`);
console.log(`first rows painted: ${first} ms after navigation`);
console.log(
  `list_directory round trip: ${timing.trip.toFixed(0)} ms (${timing.body} bytes, ${timing.bytes} on the wire); ` +
    `rows in the page ${timing.after.toFixed(0)} ms after the reply arrived`,
);
console.log(`grid scroll: ${await scroll(".qv-grid")}`);
for (const [label, sel] of [["List", ".qv-list"], ["Tree", ".qv-tree"]]) {
  const t = Date.now();
  await page.click(`button[aria-label="${label} view"]`);
  await page.waitForSelector(`${sel} [data-mq]`);
  console.log(`${label.toLowerCase()} view shown in ${Date.now() - t} ms; scroll: ${await scroll(sel)}`);
}

await browser.close();
host.kill();
rmSync(home, { recursive: true, force: true });
