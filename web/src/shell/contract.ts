// A bare page, served only with --test-hooks, on which the browser and window tests check the
// host contract (commands, events, the content security policy, the window operations) without
// the application around it.
import { openFolderChooser } from "./chooser";
import { shell } from "./shell";

const s = shell();
const params = new URLSearchParams(location.search);
const root = document.getElementById("root")!;

const status = document.createElement("p");
status.id = "status";
status.textContent = "loading";
root.append(status);

const events = document.createElement("ul");
events.id = "events";
root.append(events);

// Images of each source the policy must allow; the tests read their load state.
const dataImg = document.createElement("img");
dataImg.id = "data-img";
dataImg.src =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
root.append(dataImg);
const asset = params.get("asset");
if (asset) {
  const assetImg = document.createElement("img");
  assetImg.id = "asset-img";
  assetImg.src = s.convertFileSrc(asset);
  root.append(assetImg);
}

declare global {
  interface Window {
    qvContract?: {
      shell: typeof s;
      events: Array<{ event: string; payload: unknown }>;
      openFolderChooser: typeof openFolderChooser;
    };
  }
}
const received: Array<{ event: string; payload: unknown }> = [];
window.qvContract = { shell: s, events: received, openFolderChooser };

async function start() {
  for (const name of (params.get("listen") ?? "contract-event").split(",")) {
    await s.listen(name, (payload) => {
      received.push({ event: name, payload });
      const li = document.createElement("li");
      li.textContent = `${name}: ${JSON.stringify(payload)}`;
      events.append(li);
    });
  }
  if (params.get("selftest") === "1" && s.transport === "window") await selfTest();
  const title = params.get("title") ?? "Quorrelin contract";
  await s.window.setTitle(title);
  const delay = Number(params.get("showAfter") ?? "0");
  setTimeout(() => {
    void s.window.show().then(async () => {
      status.textContent = "shown";
      if (params.get("selftest") === "1" && s.transport === "window") {
        // Two frames later the shown page has been painted.
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        await window.webkit!.messageHandlers!.qv!.postMessage(
          JSON.stringify({ kind: "shell", op: "test_report", args: JSON.stringify({ report: "shown" }) }),
        );
        if (params.get("close") === "1") {
          await window.webkit!.messageHandlers!.qv!.postMessage(
            JSON.stringify({ kind: "shell", op: "test_close", args: "{}" }),
          );
        }
      }
    });
  }, delay);
  status.textContent = "ready";
}
void start();

// The window has no browser driver: the page runs the checks itself and hands the outcome to
// the native side, which prints it for the test script (test hooks only).
async function selfTest() {
  const bridge = window.webkit!.messageHandlers!.qv!;
  const op = (name: string, args: unknown) =>
    bridge.postMessage(JSON.stringify({ kind: "shell", op: name, args: JSON.stringify(args) }));
  const settle = (p: Promise<unknown>) =>
    p.then(
      (value) => ({ resolved: value }),
      (error: unknown) => ({ rejected: error, type: typeof error }),
    );
  const report: Record<string, unknown> = {};
  report.invoke = await settle(s.invoke("cancel_task", { taskId: 7 }));
  report.invalid = await settle(s.invoke("cancel_task", {}));
  report.unknown = await settle(s.invoke("no_such_command"));
  const name = '");alert(1);("';
  const before = received.length;
  await op("test_emit", { event: "contract-event", payload: { name } });
  for (let i = 0; i < 50 && received.length === before; i++) await new Promise((r) => setTimeout(r, 40));
  report.event = received[before]?.payload ?? null;
  report.refused = await settle(op("fs_write_file", {}).then((t) => JSON.parse(t)));
  const loaded = (img: HTMLImageElement) =>
    new Promise<unknown>((resolve) => {
      if (img.complete) resolve(img.naturalWidth > 0 ? [img.naturalWidth, img.naturalHeight] : "blocked");
      img.addEventListener("load", () => resolve([img.naturalWidth, img.naturalHeight]));
      img.addEventListener("error", () => resolve("blocked"));
    });
  const remote = document.createElement("img");
  remote.src = "http://203.0.113.9/remote.png";
  root.append(remote);
  const assetEl = document.getElementById("asset-img") as HTMLImageElement | null;
  report.images = {
    data: await loaded(dataImg),
    asset: assetEl ? await loaded(assetEl) : null,
    remote: await loaded(remote),
  };
  // alert goes to the native side and returns at once; no link, new-window or modified click,
  // leaves for the system's handler, and the operation that would open an address is refused.
  window.alert("hello from the page");
  report.alertReturned = true;
  const click = (href: string, init: MouseEventInit, target = "_blank", handled = false) => {
    const a = document.createElement("a");
    a.href = href;
    a.target = target;
    if (handled) a.addEventListener("click", (e) => e.preventDefault());
    root.append(a);
    a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init }));
    a.remove();
  };
  click("https://example.com/a?x=1", {});
  click("http://example.com/b", { ctrlKey: true }, "");
  click("mailto:someone@example.com", { shiftKey: true }, "");
  click("ftp://example.com/c", {});
  click("https://example.com/handled", {}, "_blank", true);
  click("https://example.com/alt", { altKey: true });
  report.openUrl = await settle(op("open_url", { url: "https://example.com/direct" }).then((t) => JSON.parse(t)));
  await new Promise((r) => setTimeout(r, 200));
  // Local storage must survive a restart of the program.
  report.stored = localStorage.getItem("qv-contract");
  localStorage.setItem("qv-contract", String(Number(report.stored ?? "0") + 1));
  // Navigation away from the application and new windows are refused.
  const here = location.href;
  report.opened = window.open("http://203.0.113.9/") !== null;
  location.assign("http://203.0.113.9/");
  await new Promise((r) => setTimeout(r, 300));
  report.stayed = location.href === here;
  await op("test_report", { report });
}
