// The loopback host's contract as a browser and a hostile client see it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import http from "node:http";
import { launchBrowser, openPage, rawRequest, screenshot, sessionKey, startHost, tradeToken } from "./support.mjs";

// A 2 x 3 PNG, so that a loaded asset image is told apart from a broken one by its size.
const PNG_2x3 = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEklEQVR4nGP4z8DAwMDAwMDAAAAe/wH/eUpPAAAAAElFTkSuQmCC",
  "base64",
);
const SCRIPTY = '");alert(1);("';

let host;
let browser;

before(async () => {
  host = await startHost({ files: { "pics/tiny.png": PNG_2x3, [`pics/${SCRIPTY}.png`]: PNG_2x3 } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await host?.stop();
});

describe("page under its content security policy", () => {
  test("the application page loads with no policy violation", async () => {
    const { page, violations, consoleErrors } = await openPage(browser, host, "/");
    // Not "networkidle": the page keeps its event stream open for as long as it runs.
    await page.locator(".qv-crumb.active").waitFor();
    assert.equal(new URL(page.url()).pathname, "/");
    assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
    assert.equal(await page.locator("body > #root").count(), 1);
    const csp = (await page.request.get(host.origin + "/")).headers()["content-security-policy"];
    assert.match(csp, /^default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: data:; frame-ancestors 'none'$/);
    await screenshot(page, "app-page");
    assert.deepEqual(violations, []);
    assert.deepEqual(consoleErrors.filter((e) => /Content Security Policy/i.test(e)), []);
    await page.close();
  });

  test("data: and asset images load; remote images and scripts, inline script and style are blocked", async () => {
    const file = `${host.home}/pics/${SCRIPTY}.png`;
    const { page, violations } = await openPage(browser, host, `/contract.html?asset=${encodeURIComponent(file)}`);
    await page.waitForFunction(() => document.getElementById("status")?.textContent === "shown");
    const sizes = await page.evaluate(async () => {
      const size = async (id) => {
        const img = document.getElementById(id);
        if (!img.complete) await new Promise((r) => img.addEventListener("load", r, { once: true }));
        return [img.naturalWidth, img.naturalHeight];
      };
      return { data: await size("data-img"), asset: await size("asset-img") };
    });
    assert.deepEqual(sizes, { data: [1, 1], asset: [2, 3] });
    assert.deepEqual(violations, [], "nothing of the page itself is blocked");

    const outcome = await page.evaluate(async () => {
      const load = (el) =>
        new Promise((resolve) => {
          el.addEventListener("load", () => resolve("loaded"));
          el.addEventListener("error", () => resolve("blocked"));
          document.body.append(el);
        });
      const img = document.createElement("img");
      img.src = "http://203.0.113.9/remote.png";
      const script = document.createElement("script");
      script.src = "http://203.0.113.9/remote.js";
      const inline = document.createElement("script");
      inline.textContent = "window.__inlineRan = true";
      document.body.append(inline);
      const style = document.createElement("style");
      style.textContent = "body { background: rgb(1, 2, 3) }";
      document.head.append(style);
      return {
        img: await load(img),
        script: await load(script),
        inlineRan: window.__inlineRan === true,
        styled: getComputedStyle(document.body).backgroundColor === "rgb(1, 2, 3)",
      };
    });
    assert.deepEqual(outcome, { img: "blocked", script: "blocked", inlineRan: false, styled: false });
    const directives = new Set(violations.map((v) => v.directive));
    for (const d of ["img-src", "script-src-elem", "style-src-elem"]) assert.ok(directives.has(d), `${d} violation reported`);
    await page.close();
  });
});

describe("commands and events", () => {
  let page;
  before(async () => {
    ({ page } = await openPage(browser, host, "/contract.html"));
    await page.waitForFunction(() => document.getElementById("status")?.textContent === "shown");
  });
  after(() => page.close());

  const settle = (name, args) =>
    page.evaluate(
      ([n, a]) =>
        window.qvContract.shell.invoke(n, a).then(
          (value) => ({ value }),
          (error) => ({ error, type: typeof error }),
        ),
      [name, args],
    );

  test("invoke resolves with the JSON reply", async () => {
    assert.deepEqual(await settle("cancel_task", { taskId: 4294967295 }), { value: null });
    assert.deepEqual(await settle("cancel_task", { taskId: 1, extra: "ignored" }), { value: null });
  });

  test("invoke rejects with the bare error text", async () => {
    const cases = [
      ["cancel_task", { taskId: -1 }, /^invalid args `taskId` for command `cancel_task`: /],
      ["cancel_task", {}, /^invalid args `taskId` for command `cancel_task`: command cancel_task missing required key taskId$/],
      ["Cancel_task", { taskId: 1 }, /^Command Cancel_task not found$/],
      ["cancel_task ", { taskId: 1 }, /^Command cancel_task  not found$/],
      ["../shell/restart", {}, /^Command \.\.\/shell\/restart not found$/],
    ];
    for (const [name, args, expected] of cases) {
      const r = await settle(name, args);
      assert.equal(r.type, "string", `${name}: ${JSON.stringify(r)}`);
      assert.match(r.error, expected);
    }
  });

  test("an event emitted natively reaches every listener, its payload as text", async () => {
    let dialogs = 0;
    page.on("dialog", (d) => {
      dialogs++;
      void d.dismiss();
    });
    const payload = { name: SCRIPTY, path: `/tmp/${SCRIPTY}`, n: 3, nested: ["</script>", "\u2028"] };
    const got = await page.evaluate(async (p) => {
      const seen = [];
      const second = await window.qvContract.shell.listen("contract-event", (x) => seen.push(["second", x]));
      const third = await window.qvContract.shell.listen("other-event", (x) => seen.push(["other", x]));
      const res = await fetch("/__test/emit", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-QV-Session": localStorage.getItem("qv-session") },
        body: JSON.stringify({ event: "contract-event", payload: p }),
      });
      for (let i = 0; i < 100 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
      second();
      third();
      return { status: res.status, seen, first: window.qvContract.events.at(-1) };
    }, payload);
    assert.equal(got.status, 200);
    assert.deepEqual(got.seen, [["second", payload]]);
    assert.deepEqual(got.first, { event: "contract-event", payload });
    const shown = await page.locator("#events li").last().textContent();
    assert.ok(shown.startsWith("contract-event: "));
    assert.deepEqual(JSON.parse(shown.slice("contract-event: ".length)), payload);
    assert.equal(dialogs, 0);
  });

  test("window operations, update check and the folder picker hook", async () => {
    const r = await page.evaluate(async () => {
      const s = window.qvContract.shell;
      const hook = (path, body) =>
        fetch(path, { method: "POST", headers: { "X-QV-Session": localStorage.getItem("qv-session") }, body: JSON.stringify(body) });
      await s.window.setTitle("Titled");
      const noUpdate = await s.updater.check();
      // Plain http only on a loopback address, even through the hook.
      const remote = await hook("/__test/update_settings", { host: "http://203.0.113.9", publicKey: "x" });
      await hook("/__test/folder_answer", { path: "/srv/chosen" });
      const picked = await s.pickFolder({ title: "Pick" });
      await hook("/__test/folder_answer", { path: null });
      const cancelled = await s.pickFolder({ title: "Pick" });
      return { title: document.title, noUpdate, remote: remote.status, picked, cancelled, transport: s.transport };
    });
    assert.deepEqual(r, {
      title: "Titled",
      noUpdate: null,
      remote: 400,
      picked: "/srv/chosen",
      cancelled: null,
      transport: "http",
    });
  });
});

describe("refused requests", () => {
  let key;
  before(async () => {
    key = await sessionKey(host);
  });

  test("the printed address is traded once for a key that only the page keeps", async () => {
    assert.match(host.address, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
    // The browser already traded it; a second trade is refused.
    const again = await tradeToken(host);
    assert.equal(again.status, 403);
    assert.match(again.body, /already used/);
    assert.equal(again.headers["set-cookie"], undefined);
    const { page } = await openPage(browser, host, "/");
    assert.equal(await page.evaluate(() => localStorage.getItem("qv-session")), key);
    assert.equal(await page.evaluate(() => document.cookie), "");
    assert.equal(new URL(page.url()).hash, "", "the key leaves the address bar");
    await page.close();
    const { stdout, stderr } = host.output();
    assert.equal(stdout, host.address, "one line printed");
    assert.ok(!stderr.includes(host.token), "the token is never logged");
    assert.ok(!stderr.includes(key), "the key is never logged");
  });

  test("requests without the key, with a foreign Host or a foreign Origin", async () => {
    const h = `127.0.0.1:${host.port}`;
    const o = `http://${h}`;
    const k = { "X-QV-Session": key };
    const cookie = `qv_session_${host.port}=${key}`;
    const ipc = { method: "POST", path: "/ipc/cancel_task", body: '{"taskId":1}' };
    const cases = [
      ["no key: command", { ...ipc, headers: { Host: h, Origin: o } }, 403],
      ["no key: events", { path: "/events", headers: { Host: h } }, 403],
      ["no key: local file", { path: "/asset?path=%2Fetc%2Fpasswd", headers: { Host: h } }, 403],
      ["the key replayed as a cookie", { ...ipc, headers: { Host: h, Origin: o, Cookie: cookie } }, 403],
      ["wrong key", { ...ipc, headers: { Host: h, Origin: o, "X-QV-Session": "0".repeat(64) } }, 403],
      ["wrong token", { method: "POST", path: "/session", headers: { Host: h, Origin: o, "X-QV-Token": "0".repeat(32) } }, 403],
      ["foreign host", { ...ipc, headers: { Host: `evil.example:${host.port}`, Origin: `http://evil.example:${host.port}`, ...k } }, 403],
      ["foreign host, page", { path: "/", headers: { Host: "evil.example" } }, 403],
      ["other port", { path: "/", headers: { Host: `127.0.0.1:${host.port + 1}` } }, 403],
      ["no host", { path: "/", headers: { Host: null } }, 403],
      ["foreign origin", { ...ipc, headers: { Host: h, Origin: "http://evil.example", ...k } }, 403],
      ["origin of another port", { ...ipc, headers: { Host: h, Origin: `http://127.0.0.1:${host.port + 1}`, ...k } }, 403],
      ["null origin", { ...ipc, headers: { Host: h, Origin: "null", ...k } }, 403],
      ["foreign origin on a GET", { path: `/events?session=${key}`, headers: { Host: h, Origin: "http://evil.example" } }, 403],
      ["command without origin", { ...ipc, headers: { Host: h, ...k } }, 403],
      ["preflight", { method: "OPTIONS", path: "/ipc/cancel_task", headers: { Host: h, Origin: "http://evil.example", "Access-Control-Request-Method": "POST" } }, 405],
      ["accepted: 127.0.0.1, with a planted cookie", { ...ipc, headers: { Host: h, Origin: o, Cookie: "qv_session_1=planted", ...k } }, 200],
      ["accepted: localhost", { ...ipc, headers: { Host: `localhost:${host.port}`, Origin: `http://localhost:${host.port}`, ...k } }, 200],
    ];
    for (const [name, req, status] of cases) {
      const res = await rawRequest(host, req);
      assert.equal(res.status, status, `${name}: ${res.status} ${res.body}`);
      assert.equal(res.headers["access-control-allow-origin"], undefined, `${name}: no CORS`);
      if (status === 200) assert.equal(res.body, '{"ok":true,"value":null}');
    }
  });

  test("a command's failure is a 200 envelope, not an HTTP error", async () => {
    const h = `127.0.0.1:${host.port}`;
    const res = await rawRequest(host, {
      method: "POST",
      path: "/ipc/cancel_task",
      headers: { Host: h, Origin: `http://${h}`, "X-QV-Session": key },
      body: '{"taskId":1.5}',
    });
    assert.equal(res.status, 200);
    const env = JSON.parse(res.body);
    assert.equal(env.ok, false);
    assert.match(env.error, /^invalid args `taskId` for command `cancel_task`: /);
  });
});

describe("a page of another local server", () => {
  // Another program on 127.0.0.1 serves a page that tries to frame the application and to
  // probe the asset route for local images.
  let server;
  let foreign;
  before(async () => {
    server = http.createServer((req, res) => {
      res.setHeader("Content-Type", "text/html");
      res.end(`<!doctype html><body>
<iframe id="f" src="${host.origin}/"></iframe>
<img id="known" src="${host.origin}/asset?path=${encodeURIComponent(`${host.home}/pics/tiny.png`)}">
<img id="keyed" src="${host.origin}/asset?path=${encodeURIComponent(`${host.home}/pics/tiny.png`)}&session=${"0".repeat(64)}">
</body>`);
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    foreign = `http://127.0.0.1:${server.address().port}/`;
  });
  after(() => {
    server.closeAllConnections();
    return new Promise((r) => server.close(r));
  });

  test("can neither frame the application nor tell which local images exist", async () => {
    const page = await browser.context.newPage();
    await page.goto(foreign);
    await page.waitForLoadState("load");
    const images = await page.evaluate(() =>
      ["known", "keyed"].map((id) => {
        const img = document.getElementById(id);
        return [img.complete, img.naturalWidth];
      }),
    );
    assert.deepEqual(images, [
      [true, 0],
      [true, 0],
    ]);
    const frame = page.frames().find((f) => f !== page.mainFrame());
    const framed = await frame
      .evaluate(() => document.getElementById("root") !== null)
      .catch(() => false);
    assert.equal(framed, false, "the application never renders inside a foreign frame");
    await page.close();
  });
});

describe("without --test-hooks", () => {
  test("the hooks and the contract page do not exist", async () => {
    const plain = await startHost({ testHooks: false });
    try {
      const key = await sessionKey(plain);
      const h = `127.0.0.1:${plain.port}`;
      for (const p of ["/__test/emit", "/__test/folder_answer", "/__test/update_settings"]) {
        const res = await rawRequest(plain, {
          method: "POST",
          path: p,
          headers: { Host: h, Origin: `http://${h}`, "X-QV-Session": key },
          body: '{"event":"x"}',
        });
        assert.equal(res.status, 404, p);
      }
      const page = await rawRequest(plain, { path: "/contract.html", headers: { Host: h } });
      assert.equal(page.status, 404);
    } finally {
      await plain.stop();
    }
  });
});

describe("folder chooser of the loopback host", () => {
  test("renders under the policy, walks into a folder and answers its path", async () => {
    const { page, violations } = await openPage(browser, host, "/contract.html");
    await page.waitForFunction(() => document.getElementById("status")?.textContent === "shown");
    await page.evaluate((scripty) => {
      const tree = {
        "/home/u": ["Documents", "Pictures", scripty, "项目 📁"].map((n) => ({ name: n, path: `/home/u/${n}`, is_dir: true })),
        "/home/u/Pictures": [{ name: "2024", path: "/home/u/Pictures/2024", is_dir: true }],
      };
      // The chooser's own listing is stubbed; the real list_directory is the file module's.
      const invoke = async (name, args) => {
        if (name === "home_dir") return "/home/u";
        if (args.path in tree) return tree[args.path];
        throw `Not found: ${args.path}`;
      };
      window.__chosen = window.qvContract.openFolderChooser({ title: "Choose a folder to index", invoke });
    }, SCRIPTY);
    await page.locator(".qv-chooser-item", { hasText: "Pictures" }).waitFor();
    assert.deepEqual(await page.locator(".qv-chooser-item").allTextContents(), ["Documents", "Pictures", SCRIPTY, "项目 📁"]);
    await screenshot(page, "folder-chooser");
    await page.locator(".qv-chooser-item", { hasText: "Pictures" }).click();
    await page.locator(".qv-chooser-path", { hasText: "/home/u/Pictures" }).waitFor();
    await page.locator(".qv-chooser-choose").click();
    assert.equal(await page.evaluate(() => window.__chosen), "/home/u/Pictures");
    assert.deepEqual(violations, []);
    await page.close();
  });

  test("pickFolder without a queued answer shows the chooser over the real listing", async () => {
    const { page } = await openPage(browser, host, "/contract.html");
    await page.waitForFunction(() => document.getElementById("status")?.textContent === "shown");
    await page.evaluate(() => {
      window.__picked = window.qvContract.shell.pickFolder({ title: "Pick", labels: { choose: "Use this folder" } });
    });
    await page.locator(".qv-chooser-path", { hasText: host.home }).waitFor();
    await page.locator(".qv-chooser-item", { hasText: "pics" }).click();
    await page.locator(".qv-chooser-path", { hasText: `${host.home}/pics` }).waitFor();
    // Files of the folder are not offered.
    assert.equal(await page.locator(".qv-chooser-item").count(), 0);
    await page.locator(".qv-chooser-choose", { hasText: "Use this folder" }).click();
    assert.equal(await page.evaluate(() => window.__picked), `${host.home}/pics`);
    await page.close();
  });
});
