// The application update end to end: a copy of the program started from a temporary folder,
// an update server run by the test on a loopback port, and packages signed with a key the test
// makes with minisign.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import http from "node:http";
import { machine, tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, pageFetch, postHook, program, screenshot, startHost } from "./support.mjs";

const NOTES = "<b>Bold</b> & <img src=x onerror=alert(1)> notes";

let work;
let keyB64;
let packageBytes;
let signature;
let server;
let base;
// What the update server answers, per test.
let manifest = null;
const routes = new Map();
// Whether the slow package with a length has been sent to its end.
let slowSizedSent = false;

function sign(file) {
  execFileSync("minisign", ["-S", "-s", path.join(work, "test.key"), "-t", "release", "-m", file, "-x", `${file}.minisig`], {
    stdio: "ignore",
  });
  return Buffer.from(readFileSync(`${file}.minisig`)).toString("base64");
}

function manifestFor(pkg) {
  return JSON.stringify({
    version: "9.1.0",
    notes: NOTES,
    packages: { [`linux-${machine()}`]: { url: `${base}/pkg/${pkg}`, signature } },
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Every width the progress bar shows, frame by frame, until it reaches 100 %. */
function barWidths(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const seen = [];
        const tick = () => {
          const fill = document.querySelector(".qv-progress-fill");
          if (fill) seen.push(fill.style.width);
          if (!seen.includes("100%")) requestAnimationFrame(tick);
          else resolve(seen);
        };
        tick();
      }),
  );
}

/** A copy of the program in its own folder, started there with the update server hooked in. */
async function startCopy(files = { ".quorrelin/config/onboarding_done/": "", "Desktop/note.txt": "n" }) {
  const dir = mkdtempSync(path.join(tmpdir(), "qv-e2e-prog-"));
  const exe = path.join(dir, "quorrelin");
  copyFileSync(program, exe);
  chmodSync(exe, 0o755);
  const host = await startHost({ programPath: exe, cwd: dir, files });
  const res = await postHook(host, "/__test/update_settings", { host: base, publicKey: keyB64 });
  assert.equal(res.status, 200, res.body);
  return {
    host,
    exe,
    async stop() {
      await host.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

before(() => {
  work = mkdtempSync(path.join(tmpdir(), "qv-e2e-update-"));
  execFileSync("minisign", ["-G", "-W", "-p", path.join(work, "test.pub"), "-s", path.join(work, "test.key")], { stdio: "ignore" });
  keyB64 = readFileSync(path.join(work, "test.pub")).toString("base64");
  packageBytes = Buffer.concat([readFileSync(program), Buffer.from("appended by the update test")]);
  writeFileSync(path.join(work, "package"), packageBytes);
  signature = sign(path.join(work, "package"));
  const tampered = Buffer.from(packageBytes);
  tampered[tampered.length - 3] ^= 1;

  routes.set("good", (res) => {
    res.writeHead(200, { "Content-Length": packageBytes.length });
    res.end(packageBytes);
  });
  routes.set("tampered", (res) => {
    res.writeHead(200, { "Content-Length": tampered.length });
    res.end(tampered);
  });
  // No length, and slow enough for the page to be looked at meanwhile.
  routes.set("slow", async (res) => {
    res.writeHead(200, { "Content-Type": "application/octet-stream" });
    // About ten seconds in all, so that a loaded machine still looks at it before the end.
    const step = Math.ceil(packageBytes.length / 100);
    for (let off = 0; off < packageBytes.length; off += step) {
      if (!res.write(packageBytes.subarray(off, off + step))) await new Promise((r) => res.once("drain", r));
      await sleep(100);
    }
    res.end();
  });
  // With its length, as slow, and refused at the end (its signature does not match): the
  // install shows its progress and ends without a restart.
  routes.set("slow-sized", async (res) => {
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": tampered.length });
    slowSizedSent = false;
    const step = Math.ceil(tampered.length / 100);
    for (let off = 0; off < tampered.length; off += step) {
      if (!res.write(tampered.subarray(off, off + step))) await new Promise((r) => res.once("drain", r));
      await sleep(100);
    }
    slowSizedSent = true;
    res.end();
  });
  server = http.createServer((req, res) => {
    if (req.url === "/quorrelin/latest.json" && manifest) {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(manifest);
      return;
    }
    const route = req.url.startsWith("/pkg/") && routes.get(req.url.slice(5));
    if (route) return void route(res);
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => {
      base = `http://127.0.0.1:${server.address().port}`;
      resolve();
    }),
  );
});

after(() => {
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe("application update", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("offered after start, installed with its progress, and restarted into the new file", async () => {
    manifest = manifestFor("good");
    const app = await startCopy();
    try {
      const { page, violations } = await openPage(browser, app.host);
      const opened = Date.now();
      const dialog = page.locator(".qv-modal", { has: page.locator(".qv-update-notes") });
      await dialog.waitFor({ timeout: 15000 });
      assert.ok(Date.now() - opened >= 2000, "the check waits about 3 s after the start");
      assert.match(await dialog.locator(".qv-modal-text").textContent(), /9\.1\.0/);
      // Release notes are text: the markup shows as written and makes no element.
      assert.equal(await dialog.locator(".qv-update-notes").textContent(), NOTES);
      assert.equal(await dialog.locator(".qv-update-notes *").count(), 0);
      await screenshot(page, "update-offer");

      const samples = barWidths(page);
      const reloaded = page.waitForEvent("load", { timeout: 60000 });
      await dialog.locator(".qv-btn.primary").click();
      const widths = await samples;
      assert.equal(widths.at(-1), "100%");
      const numbers = widths.map((w) => parseFloat(w));
      assert.deepEqual([...numbers].sort((a, b) => a - b), numbers, "the bar only rises");

      await reloaded;
      // Same process, now running the new file; the reloaded page works.
      assert.ok(app.host.running());
      assert.equal(readlinkSync(`/proc/${app.host.pid}/exe`), app.exe);
      assert.ok(readFileSync(app.exe).equals(packageBytes));
      await page.locator(".qv-grid-item, .qv-list-row").first().waitFor({ timeout: 20000 });
      assert.deepEqual(violations, []);
    } finally {
      await app.stop();
    }
  });

  test("a package that does not match its signature is refused and offered again", async () => {
    manifest = manifestFor("tampered");
    const app = await startCopy();
    try {
      const before = readFileSync(app.exe);
      const { page } = await openPage(browser, app.host);
      const dialog = page.locator(".qv-modal", { has: page.locator(".qv-update-notes") });
      await dialog.waitFor({ timeout: 15000 });
      await dialog.locator(".qv-btn.primary").click();
      await page.locator(".qv-toast", { hasText: "signature does not match" }).waitFor({ timeout: 30000 });
      assert.ok(readFileSync(app.exe).equals(before), "the program file is unchanged");
      // The offer stands: the primary button works again, the way out is back.
      assert.equal(await dialog.locator(".qv-btn.primary").isEnabled(), true);
      assert.equal(await dialog.locator(".qv-modal-close").count(), 1);
      assert.ok(app.host.running());
    } finally {
      await app.stop();
    }
  });

  test("without a length the bar stays at 0 % until the end, and the overlay keeps the dialog", async () => {
    manifest = manifestFor("slow");
    const app = await startCopy();
    try {
      const { page } = await openPage(browser, app.host);
      const dialog = page.locator(".qv-modal", { has: page.locator(".qv-update-notes") });
      await dialog.waitFor({ timeout: 15000 });
      const samples = barWidths(page);
      await dialog.locator(".qv-btn.primary").click();
      // A fill of 0 % has no width, so it counts as hidden: attached is what shows the install.
      await dialog.locator(".qv-progress-fill").waitFor({ state: "attached" });
      // While installing: no way out of the dialog, not even the overlay.
      assert.equal(await dialog.locator(".qv-modal-close").count(), 0);
      assert.equal(await dialog.getByText("Later").count(), 0);
      await page.mouse.click(5, 5);
      await sleep(300);
      assert.equal(await dialog.count(), 1);
      await screenshot(page, "update-installing");
      assert.deepEqual([...new Set(await samples)], ["0%", "100%"]);
    } finally {
      await app.stop();
    }
  });

  test("during a download the bar moves with it and commands are answered", async () => {
    manifest = manifestFor("slow-sized");
    const app = await startCopy();
    try {
      const { page } = await openPage(browser, app.host);
      const dialog = page.locator(".qv-modal", { has: page.locator(".qv-update-notes") });
      await dialog.waitFor({ timeout: 15000 });
      // Every width until the refusal at the end takes the bar away.
      const samples = page.evaluate(
        () =>
          new Promise((resolve) => {
            const seen = new Set();
            let shown = false;
            const tick = () => {
              const fill = document.querySelector(".qv-progress-fill");
              if (fill) {
                shown = true;
                seen.add(fill.style.width);
              }
              if (fill || !shown) requestAnimationFrame(tick);
              else resolve([...seen]);
            };
            tick();
          }),
      );
      await dialog.locator(".qv-btn.primary").click();
      await dialog.locator(".qv-progress-fill").waitFor({ state: "attached" });
      const reply = await pageFetch(page, "/ipc/get_os_locale", { method: "POST", body: "{}" });
      assert.equal(reply.status, 200);
      assert.equal(slowSizedSent, false, "the command was answered only once the package was in");
      await page.locator(".qv-toast", { hasText: "signature does not match" }).waitFor({ timeout: 60000 });
      const widths = await samples;
      assert.ok(widths.length > 2, `the bar showed only ${widths.join(", ")}`);
      assert.ok(app.host.running());
    } finally {
      await app.stop();
    }
  });

  test("with a duplicate scan running the restart waits for the user", async () => {
    manifest = manifestFor("good");
    const app = await startCopy();
    try {
      // Large files of one size and a kind the finder looks at: it hashes them all, which
      // takes a while.
      const big = path.join(app.host.home, "Desktop", "big");
      mkdirSync(big);
      for (let i = 0; i < 4; i++) {
        const f = path.join(big, `layer-${i}.psd`);
        writeFileSync(f, "");
        truncateSync(f, 2 * 1024 ** 3);
      }
      const { page } = await openPage(browser, app.host);
      const dialog = page.locator(".qv-modal", { has: page.locator(".qv-update-notes") });
      await dialog.waitFor({ timeout: 15000 });
      // The scan starts through its toolbar button, which the dialog's scrim covers for the
      // pointer; then the update installs while it runs.
      await page.locator(".qv-dedup-btn:not([disabled])").evaluate((b) => b.click());
      await dialog.locator(".qv-btn.primary").click();
      // The same dialog now asks before the restart.
      const question = page.locator(".qv-modal", { hasText: "Restart now" });
      await question.waitFor({ timeout: 60000 });
      await screenshot(page, "update-restart-question");
      await question.getByText("Later").click();
      await question.waitFor({ state: "detached" });
      await sleep(500);
      assert.ok(app.host.running());
      assert.ok(readlinkSync(`/proc/${app.host.pid}/exe`).endsWith("(deleted)"), "still the old program");
      assert.ok(readFileSync(app.exe).equals(packageBytes), "the new file waits on disk");
    } finally {
      await app.stop();
    }
  });

  test("an offer while the tour is open shows no dialog", async () => {
    manifest = manifestFor("good");
    const app = await startCopy({});
    try {
      const { page } = await openPage(browser, app.host);
      await page.locator(".qv-onboard-hero").waitFor();
      await sleep(5000);
      assert.equal(await page.locator(".qv-update-notes").count(), 0);
      assert.equal(await page.locator(".qv-onboard").count(), 1);
    } finally {
      await app.stop();
    }
  });
});
