// Shared set-up of the browser tests: the program's loopback host on a temporary HOME, and
// Debian's Chromium driven by playwright-core (no browser is ever downloaded).
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
export const program = process.env.QV_PROGRAM ?? path.join(repoRoot, "build", "quorrelin");
export const screenshotDir = process.env.QV_SCREENSHOTS ?? path.join(repoRoot, "build", "test-results", "screenshots");

export const chromiumFlags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** A fresh HOME; `files` maps relative paths to contents (a trailing "/" makes a folder). */
export function makeHome(files = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "qv-e2e-home-"));
  for (const [rel, content] of Object.entries(files)) {
    const p = path.join(home, rel);
    if (rel.endsWith("/")) {
      mkdirSync(p, { recursive: true });
    } else {
      mkdirSync(path.dirname(p), { recursive: true });
      writeFileSync(p, content);
    }
  }
  return home;
}

/**
 * Starts `quorrelin --serve --port 0` (with --test-hooks unless told otherwise; `env` adds to
 * its environment) and resolves once it printed its address. `stop()` ends it and removes the HOME it made.
 */
export async function startHost({ testHooks = true, home, files, extraArgs = [], env = {}, programPath = program, cwd } = {}) {
  const ownHome = !home;
  home ??= makeHome(files);
  const args = ["--serve", "--port", "0", ...(testHooks ? ["--test-hooks"] : []), ...extraArgs];
  const child = spawn(programPath, args, {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, ".local/share"), DISPLAY: "", ...env },
    stdio: ["ignore", "pipe", "pipe"],
    cwd,
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const lines = [];
  const address = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`no address printed; stderr: ${stderr}`)), 20000);
    rl.on("line", (line) => {
      lines.push(line);
      if (lines.length === 1) {
        clearTimeout(timer);
        resolve(line);
      }
    });
    child.on("exit", (code) => reject(new Error(`program exited with ${code}; stderr: ${stderr}`)));
  });
  const url = new URL(address);
  return {
    address,
    origin: url.origin,
    port: Number(url.port),
    token: url.searchParams.get("token"),
    home,
    child,
    pid: child.pid,
    running: () => child.exitCode === null && child.signalCode === null,
    output: () => ({ stdout: lines.join("\n"), stderr }),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      if (ownHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

/** A browser context with an empty profile folder; `close()` removes the folder. */
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "qv-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: chromiumFlags,
    viewport: { width: 1280, height: 800 },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Opens `pathAndQuery` in a new page with the session open: the first page of a host opens the
 * printed address and trades its token for the session key as a user's would, later pages of
 * the same browser find the key in the origin's storage, and another browser has the key put in
 * its storage before the page's first script runs (no address carries a key). Content-security-
 * policy violations and console errors are collected from the first byte on.
 */
export async function openPage(browser, host, pathAndQuery = "/") {
  const page = await browser.context.newPage();
  const violations = [];
  const consoleErrors = [];
  await page.exposeFunction("__qvCspViolation", (v) => violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__qvCspViolation({ directive: e.effectiveDirective, blocked: e.blockedURI }),
    );
  });
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  browser.hosts ??= new Set();
  if (!host.key) {
    await page.goto(host.address);
    await page.waitForFunction(() => localStorage.getItem("qv-session") !== null);
    host.key = await page.evaluate(() => localStorage.getItem("qv-session"));
    browser.hosts.add(host);
    if (pathAndQuery !== "/") await page.goto(host.origin + pathAndQuery);
  } else if (!browser.hosts.has(host)) {
    browser.hosts.add(host);
    await page.addInitScript(
      ([origin, key]) => {
        if (location.origin === origin && localStorage.getItem("qv-session") === null) localStorage.setItem("qv-session", key);
      },
      [host.origin, host.key],
    );
    await page.goto(host.origin + pathAndQuery);
  } else {
    await page.goto(host.origin + pathAndQuery);
  }
  return { page, violations, consoleErrors };
}

/** A fetch from inside the page with the session key, as the page's own transport sends it. */
export function pageFetch(page, url, init = {}) {
  return page.evaluate(
    async ([u, i]) => {
      const res = await fetch(u, { ...i, headers: { ...(i.headers ?? {}), "X-QV-Session": localStorage.getItem("qv-session") } });
      return { status: res.status, body: await res.text() };
    },
    [url, init],
  );
}

/** A raw request to the host with exactly the headers given (no browser rules apply). */
// A Host of null sends none at all.
export function rawRequest(host, { method = "GET", path: p = "/", headers = {}, body } = {}) {
  const sent = Object.fromEntries(Object.entries(headers).filter(([, v]) => v !== null));
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port: host.port, method, path: p, headers: sent, setHost: headers.Host !== null },
      (res) => {
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (data += d));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
      },
    );
    req.on("error", reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

/** A POST to a test hook of the host, with the session key and origin a page would send. */
export async function postHook(host, hookPath, body) {
  const key = await sessionKey(host);
  const h = `127.0.0.1:${host.port}`;
  return rawRequest(host, {
    method: "POST",
    path: hookPath,
    headers: { Host: h, Origin: `http://${h}`, "X-QV-Session": key, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}

/** The trade of the printed address's token, as the page opened from it sends it. */
export function tradeToken(host, token = host.token) {
  const h = `127.0.0.1:${host.port}`;
  return rawRequest(host, { method: "POST", path: "/session", headers: { Host: h, Origin: `http://${h}`, "X-QV-Token": token } });
}

/** The session key, traded for the printed address's token unless a page already did. */
export async function sessionKey(host) {
  if (host.key) return host.key;
  const res = await tradeToken(host);
  const key = res.status === 200 ? JSON.parse(res.body).key : null;
  if (!/^[0-9a-f]{64}$/.test(key ?? "")) throw new Error(`no session key: ${res.status} ${res.body}`);
  host.key = key;
  return host.key;
}

export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  // Panels and dialogs fade in: finished animations are run to their end first, or the picture
  // shows them half drawn.
  await page.screenshot({ path: file, animations: "disabled" });
  return file;
}

/** One host serving `files` (and `hostOptions`) and one browser: what a test file shares. */
export async function startSession(files, hostOptions = {}) {
  const host = await startHost({ files, ...hostOptions });
  return { host, desk: path.join(host.home, "Desktop"), browser: await launchBrowser() };
}

export async function endSession(host, browser) {
  await browser?.close();
  await host?.stop();
}

/**
 * A test file's session: before its tests, a host on a home holding `files` where the first-run
 * tour was seen, and a browser, handed to `ready` as { host, browser, desk }; after them both stop.
 */
export function sessionHooks(files, ready) {
  let session = null;
  before(async () => {
    session = await startSession({ ".quorrelin/config/onboarding_done/": "", ...files });
    await ready(session);
  });
  after(() => endSession(session?.host, session?.browser));
}

let previousPage = null;

/**
 * A new page in `locale` showing the first folder, in place of the one opened before (each page
 * holds an event stream of the host); CSP violations collect on `page.violations`.
 */
export async function freshPage(browser, host, locale = "en") {
  await previousPage?.close().catch(() => {});
  const opened = await openPage(browser, host, "/");
  previousPage = opened.page;
  const page = opened.page;
  page.violations = opened.violations;
  await page.evaluate((l) => localStorage.setItem("quorrelin-locale", l), locale);
  await page.reload();
  await page.locator(".qv-crumb.active").waitFor();
  return page;
}

/** The folder-view item of a path, in any view mode. */
export const itemOf = (page, p) => page.locator(`[data-mq="${p.replace(/"/g, '\\"')}"]`);
