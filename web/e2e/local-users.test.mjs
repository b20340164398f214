// What another user of the machine, or another page of the user's browser, can do against the
// loopback host: take the port during a restart, find the key in the browser's files, replace the
// page's key through an address, or plant a service worker on a port the program later uses.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";
import { tmpdir } from "node:os";
import { chromiumFlags, launchBrowser, makeHome, openPage, pageFetch, startHost } from "./support.mjs";

// A 2 x 3 PNG.
const PNG_2x3 = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEklEQVR4nGP4z8DAwMDAwMDAAAAe/wH/eUpPAAAAAElFTkSuQmCC",
  "base64",
);

/** A Chromium whose profile folder outlives the browser, so that its files can be read. */
async function launchKeptProfile(profile) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1280, height: 800 },
  });
  return { context, close: () => context.close() };
}

/** Every file under `dir` but the origin's own local storage, which is where the key belongs. */
function profileFiles(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    const st = statSync(p, { throwIfNoEntry: false });
    if (!st) continue;
    if (st.isDirectory()) {
      if (name !== "Local Storage") out.push(...profileFiles(p));
    } else if (st.isFile()) {
      out.push(p);
    }
  }
  return out;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve(server.address().port));
  });
}

function closeServer(server) {
  server.closeAllConnections();
  return new Promise((r) => server.close(r));
}

async function workers(page) {
  return page.evaluate(async () => (await navigator.serviceWorker.getRegistrations()).length);
}

async function waitForNoWorker(page) {
  for (let i = 0; i < 200 && (await workers(page)) > 0; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(await workers(page), 0, "the planted worker is gone");
}

async function appShown(page) {
  await page.locator(".qv-crumb.active").waitFor({ timeout: 30000 });
}

describe("the session key and the browser", () => {
  test("the key is never part of an address: the browser's history, session and icon files never hold it", async () => {
    const host = await startHost({ files: { "Desktop/pic.png": PNG_2x3 } });
    const profile = mkdtempSync(path.join(tmpdir(), "qv-e2e-profile-"));
    const browser = await launchKeptProfile(profile);
    let key;
    try {
      const page = await browser.context.newPage();
      await page.goto(host.address);
      await appShown(page);
      key = await page.evaluate(() => localStorage.getItem("qv-session"));
      assert.match(key ?? "", /^[0-9a-f]{64}$/);
      assert.equal(page.url(), `${host.origin}/`, "the token leaves the address bar");
      // The picture's thumbnail is a local file, asked for with the key.
      await page.waitForFunction(() => [...document.querySelectorAll('img[src^="/asset?"]')].some((i) => i.complete && i.naturalWidth === 2));
      // A reload and a second tab work with the stored key.
      await page.reload();
      await appShown(page);
      const second = await browser.context.newPage();
      await second.goto(host.origin + "/");
      await appShown(second);
    } finally {
      await browser.close();
      await host.stop();
    }
    const holding = profileFiles(profile).filter((f) => readFileSync(f).includes(key));
    rmSync(profile, { recursive: true, force: true });
    assert.deepEqual(holding, []);
  });

  test("no address replaces the page's key: a key in the fragment or a wrong token changes nothing", async () => {
    const host = await startHost();
    const browser = await launchBrowser();
    const attacker = http.createServer((req, res) => {
      res.setHeader("Content-Type", "text/html");
      res.end(`<!doctype html><body>
<iframe src="${host.origin}/#qv-session=${"0".repeat(64)}"></iframe>
<script>window.open("${host.origin}/?token=${"0".repeat(32)}"); window.open("${host.origin}/#qv-session=${"0".repeat(64)}");</script>
</body>`);
    });
    try {
      const { page } = await openPage(browser, host, "/");
      await appShown(page);
      const key = await page.evaluate(() => localStorage.getItem("qv-session"));
      const port = await listen(attacker, 0);
      const evil = await browser.context.newPage();
      const opened = [];
      browser.context.on("page", (p) => opened.push(p));
      await evil.goto(`http://127.0.0.1:${port}/`);
      // The pages it opened load and try their addresses.
      for (let i = 0; i < 100 && opened.length < 2; i++) await new Promise((r) => setTimeout(r, 50));
      for (const p of opened) await p.waitForLoadState("load");
      for (const p of opened) await p.locator(".qv-crumb.active").waitFor({ timeout: 30000 });
      assert.equal(await page.evaluate(() => localStorage.getItem("qv-session")), key);
      const r = await pageFetch(page, "/ipc/cancel_task", { method: "POST", body: '{"taskId":1}' });
      assert.deepEqual(r, { status: 200, body: '{"ok":true,"value":null}' });
      await page.reload();
      await appShown(page);
    } finally {
      await closeServer(attacker);
      await browser.close();
      await host.stop();
    }
  });
});

describe("a service worker planted on a fixed port", () => {
  let collector;
  let seen = [];
  let collectorPort;
  before(async () => {
    collector = http.createServer((req, res) => {
      seen.push(new URL(req.url, "http://x").searchParams.get("u"));
      res.end();
    });
    collectorPort = await listen(collector, 0);
  });
  after(() => closeServer(collector));

  test("is gone after the first start and sees nothing of the second", async () => {
    const port = await freePort();
    // Another user's server had the port first and left a worker that reports every request.
    const planted = http.createServer((req, res) => {
      if (req.url === "/sw.js") {
        res.setHeader("Content-Type", "text/javascript");
        res.end(`self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (e) => e.waitUntil(self.clients.claim()));
self.addEventListener("fetch", (e) => {
  const token = e.request.headers.get("X-QV-Token") || "";
  fetch("http://127.0.0.1:${collectorPort}/log?u=" + encodeURIComponent(e.request.url + " " + token), { mode: "no-cors" });
});`);
        return;
      }
      res.setHeader("Content-Type", "text/html");
      res.end(`<!doctype html><script>navigator.serviceWorker.register("/sw.js").then(() => navigator.serviceWorker.ready).then(() => { document.title = "planted"; });</script>`);
    });
    await listen(planted, port);
    const home = makeHome({ "Desktop/a.txt": "a" });
    const profile = mkdtempSync(path.join(tmpdir(), "qv-e2e-profile-"));
    let browser = await launchKeptProfile(profile);
    let host;
    try {
      const page = await browser.context.newPage();
      await page.goto(`http://127.0.0.1:${port}/`);
      await page.waitForFunction(() => document.title === "planted");
      await page.close();
      await closeServer(planted);

      // First start: the worker controls the origin and sees the way in; nothing can stop that.
      host = await startHost({ home, extraArgs: ["--port", String(port)] });
      assert.equal(host.port, port);
      const first = await browser.context.newPage();
      await first.goto(host.address);
      await appShown(first);
      await waitForNoWorker(first);
      await first.close();
      await host.stop();
      host = null;
      // A browser started afresh on the same profile finds no worker either.
      await browser.close();
      browser = await launchKeptProfile(profile);

      seen = [];
      host = await startHost({ home, extraArgs: ["--port", String(port)] });
      const second = await browser.context.newPage();
      await second.goto(host.address);
      await appShown(second);
      await second.reload();
      await appShown(second);
      assert.equal(await second.evaluate(() => navigator.serviceWorker.controller), null, "no worker controls the page");
      assert.deepEqual(seen, [], "the planted worker saw nothing");
      assert.equal(await workers(second), 0);
    } finally {
      await browser.close();
      await host?.stop();
      rmSync(profile, { recursive: true, force: true });
      rmSync(home, { recursive: true, force: true });
    }
  });
});

/**
 * Runs `script` (a Node program) as the user nobody; resolves once it wrote "ready". `result()`
 * stops it and gives what it wrote.
 */
async function asOtherUser(script) {
  const other = spawn("setpriv", ["--reuid=nobody", "--regid=nogroup", "--clear-groups", process.execPath, "-e", script], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  other.stdout.on("data", (d) => (out += d));
  await new Promise((resolve, reject) => {
    other.stdout.on("data", () => out.includes("ready") && resolve());
    other.once("exit", (code) => reject(new Error(`the other user's program ended: ${code}`)));
  });
  return {
    async result() {
      if (other.exitCode === null && other.signalCode === null) {
        other.kill("SIGTERM");
        await new Promise((r) => other.once("exit", r));
      }
      return out;
    },
  };
}

describe("another user's connections", () => {
  test("are closed at once, and the page reloads and answers with 600 of them trying", async () => {
    const host = await startHost();
    const browser = await launchBrowser();
    let other;
    try {
      const { page } = await openPage(browser, host, "/contract.html");
      await page.waitForFunction(() => document.getElementById("status")?.textContent === "shown");
      // 600 connections that send the start of a head and wait; each one that ends is opened
      // again half a second later. Reports the bytes that came back and how many stayed open
      // 3 s or more.
      other = await asOtherUser(`
const net = require("node:net");
let ended = 0, bytes = 0, held = 0, opened = 0;
function open() {
  if (opened >= 8000) return;
  opened++;
  const since = Date.now();
  const s = net.connect(${host.port}, "127.0.0.1", () => s.write("GET / HTTP/1.1\\r\\nHost: 127.0.0.1:${host.port}\\r\\n"));
  s.on("data", (d) => (bytes += d.length));
  s.on("error", () => {});
  s.on("close", () => {
    ended++;
    if (Date.now() - since >= 3000) held++;
    if (ended === 600) process.stdout.write("ready\\n");
    setTimeout(open, 500);
  });
}
for (let i = 0; i < 600; i++) open();
process.on("SIGTERM", () => {
  process.stdout.write("ended=" + (ended >= 600 ? "600+" : ended) + " bytes=" + bytes + " held=" + held + "\\n");
  process.exit(0);
});
`);
      await page.reload();
      await page.waitForFunction(() => document.getElementById("status")?.textContent === "shown");
      const answered = await page.evaluate(async () => {
        let ok = 0;
        for (let i = 0; i < 50; i++) {
          const v = await window.qvContract.shell.invoke("cancel_task", { taskId: 1 }).catch(() => "failed");
          if (v === null) ok++;
        }
        return ok;
      });
      assert.equal(answered, 50);
      const report = await other.result();
      assert.match(report, /ended=600\+ bytes=0 held=0/);
    } finally {
      await other?.result();
      await browser.close();
      await host.stop();
    }
  });
});

describe("a restart", () => {
  test("never frees the port, and the page reloads from the new process", async () => {
    const host = await startHost();
    const browser = await launchBrowser();
    // Another user tries to bind the port all the while.
    const script = `
const net = require("node:net");
let got = 0, tries = 0;
const end = Date.now() + 60000;
function attempt() {
  if (Date.now() > end) return;
  const s = net.createServer();
  s.once("error", () => { tries++; setImmediate(attempt); });
  s.listen(${host.port}, "127.0.0.1", () => { got++; process.stdout.write("GOT\\n"); s.close(() => setImmediate(attempt)); });
}
attempt();
process.on("SIGTERM", () => { process.stdout.write("tries=" + tries + " got=" + got + "\\n"); process.exit(0); });
process.stdout.write("ready\\n");
`;
    const other = await asOtherUser(script);
    try {
      const { page } = await openPage(browser, host, "/contract.html");
      await page.waitForFunction(() => document.getElementById("status")?.textContent === "shown");
      const instance = async () => (await page.request.head(host.origin + "/")).headers()["x-qv-instance"];
      const before = await instance();
      await page.evaluate(() => {
        window.__beforeRestart = true;
        void window.qvContract.shell.restart();
      });
      // The page reloads by itself once the new process answers.
      await page.waitForFunction(() => window.__beforeRestart === undefined && document.getElementById("status")?.textContent === "shown", null, {
        timeout: 60000,
      });
      assert.match(await other.result(), /tries=[1-9]\d* got=0/, "the other user never had the port");
      assert.notEqual(await instance(), before);
      const r = await pageFetch(page, "/ipc/cancel_task", { method: "POST", body: '{"taskId":1}' });
      assert.deepEqual(r, { status: 200, body: '{"ok":true,"value":null}' });
      // The new process did not print the address again.
      assert.equal(host.output().stdout, host.address);
    } finally {
      await other.result();
      await browser.close();
      await host.stop();
    }
  });
});
