import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { openFolderChooser } from "./chooser";
import { createHttpShell } from "./http";
import { EventHub, parseEnvelope } from "./protocol";
import { createWindowShell } from "./window";

const rejection = (p: Promise<unknown>) => p.then(() => "resolved", (e: unknown) => e);

describe("reply envelope", () => {
  it.each([
    ['{"ok":true,"value":{"a":[1,null]}}', { value: { a: [1, null] } }],
    ['{"ok":true,"value":null}', { value: null }],
    ['{"ok":false,"error":"Not found: /x"}', { error: "Not found: /x" }],
    ['{"ok":false,"error":7}', { error: "7" }],
    ["{}", { error: "malformed reply from the native side" }],
    ["not json", { error: "malformed reply from the native side" }],
  ])("%s", (text, expected) => {
    let got: { value?: unknown; error?: unknown };
    try {
      got = { value: parseEnvelope(text) };
    } catch (e) {
      // The rejection is the bare text, never an Error object.
      expect(typeof e).toBe("string");
      got = { error: e };
    }
    expect(got).toEqual(expected);
  });
});

describe("event hub", () => {
  it("delivers to each subscription until it stops, and drops malformed messages", () => {
    const hub = new EventHub();
    const seen: unknown[] = [];
    const h = (p: unknown) => seen.push(p);
    const stopA = hub.add("e", h);
    hub.add("e", h);
    hub.add("other", () => seen.push("wrong"));
    hub.deliver('{"event":"e","payload":{"name":"\\");alert(1);(\\""}}');
    stopA();
    hub.deliver('{"event":"e","payload":2}');
    for (const bad of ["", "[]", '{"payload":1}', '{"event":5}', "{"]) hub.deliver(bad);
    expect(seen).toEqual([{ name: '");alert(1);("' }, { name: '");alert(1);("' }, 2]);
  });
});

class FakeEventSource {
  static last: FakeEventSource | null = null;
  listeners = new Map<string, (e?: { lastEventId: string }) => void>();
  static CLOSED = 2;
  onmessage: ((e: { data: string; lastEventId?: string }) => void) | null = null;
  onerror: (() => void) | null = null;
  readyState = 0;
  closed = false;
  close() {
    this.closed = true;
  }
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  addEventListener(name: string, fn: (e?: { lastEventId: string }) => void) {
    this.listeners.set(name, fn);
  }
}

describe("loopback transport", () => {
  const fetchMock = vi.fn();
  const key = "ab".repeat(32);
  beforeEach(() => {
    vi.stubGlobal("fetch", fetchMock);
    vi.stubGlobal("EventSource", FakeEventSource);
    fetchMock.mockReset();
    localStorage.setItem("qv-session", key);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    localStorage.clear();
  });

  const reply = (status: number, body: unknown) =>
    Promise.resolve(new Response(typeof body === "string" ? body : JSON.stringify(body), { status }));

  it("posts the command with its arguments and unwraps the envelope", async () => {
    fetchMock.mockReturnValueOnce(reply(200, { ok: true, value: [1] }));
    const s = createHttpShell();
    await expect(s.invoke("list directory/x", { path: "/a", skip: undefined })).resolves.toEqual([1]);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/ipc/list%20directory%2Fx");
    expect(init.method).toBe("POST");
    expect(JSON.parse(init.body)).toEqual({ path: "/a" });
    // The key travels in a header; cookies are never relied on.
    expect(init.headers["X-QV-Session"]).toBe(key);
    expect(init.credentials).toBe("omit");
  });

  // The trade runs once per page: each case loads the module afresh.
  const freshSession = async (address: string) => {
    vi.resetModules();
    history.replaceState(null, "", address);
    const session = await import("./session");
    await session.openSession();
    return session;
  };

  it("trades the address's token for the key with a POST and drops the token from the address", async () => {
    localStorage.clear();
    localStorage.setItem("quorrelin-locale", "de");
    const traded = "cd".repeat(32);
    fetchMock.mockReturnValueOnce(reply(200, { key: traded }));
    const session = await freshSession(`/contract.html?x=1&token=${"ef".repeat(16)}`);
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/session");
    expect(init.method).toBe("POST");
    expect(init.headers["X-QV-Token"]).toBe("ef".repeat(16));
    expect(session.sessionKey()).toBe(traded);
    expect(localStorage.getItem("qv-session")).toBe(traded);
    expect(localStorage.getItem("quorrelin-locale")).toBe("de");
    expect(location.search).toBe("?x=1");
  });

  it("never replaces a stored key from the address, nor after a refused trade", async () => {
    fetchMock.mockImplementation(() => reply(403, "invalid token"));
    for (const address of [`/#qv-session=${"00".repeat(32)}`, `/?token=${"00".repeat(16)}`, "/?token=short"]) {
      const session = await freshSession(address);
      expect(session.sessionKey()).toBe(key);
      expect(session.sessionRefusal()).toBeNull();
    }
    expect(fetchMock).toHaveBeenCalledTimes(1);
    localStorage.clear();
    fetchMock.mockImplementation(() => reply(403, "this address was already used"));
    const session = await freshSession(`/?token=${"00".repeat(16)}`);
    expect(session.sessionKey()).toBe("");
    expect(session.sessionRefusal()).toBe("request refused (403): this address was already used");
  });

  it("rejects with the bare error text, or says the host refused", async () => {
    const s = createHttpShell();
    fetchMock.mockReturnValueOnce(reply(200, { ok: false, error: "IO error: denied" }));
    expect(await rejection(s.invoke("x"))).toBe("IO error: denied");
    fetchMock.mockReturnValueOnce(reply(403, "no session"));
    expect(await rejection(s.invoke("x"))).toBe("request refused (403): no session");
    fetchMock.mockReturnValueOnce(reply(200, "<html>proxy page</html>"));
    expect(await rejection(s.invoke("x"))).toBe("malformed reply from the native side");
    fetchMock.mockReturnValueOnce(Promise.reject(new TypeError("Failed to fetch")));
    expect(await rejection(s.invoke("x"))).toMatch(/^the native side cannot be reached/);
  });

  it("resolves listen only after the stream is ready, then delivers events", async () => {
    const s = createHttpShell();
    const seen: unknown[] = [];
    let resolved = false;
    const p = s.listen("tick", (x) => seen.push(x)).then((stop) => {
      resolved = true;
      return stop;
    });
    await Promise.resolve();
    expect(resolved).toBe(false);
    const source = FakeEventSource.last!;
    expect(source.url).toBe(`/events?session=${key}`);
    source.listeners.get("ready")!();
    const stop = await p;
    source.onmessage!({ data: '{"event":"tick","payload":1}' });
    stop();
    source.onmessage!({ data: '{"event":"tick","payload":2}' });
    expect(seen).toEqual([1]);
  });

  it("a refused or silent event stream fails listen instead of waiting, and the next listen retries", async () => {
    vi.useFakeTimers();
    try {
      const s = createHttpShell();
      const refused = s.listen("tick", () => {});
      const first = FakeEventSource.last!;
      first.readyState = FakeEventSource.CLOSED;
      first.onerror!();
      expect(await rejection(refused)).toMatch(/event stream cannot be opened: refused/);
      expect(first.closed).toBe(true);
      const silent = s.listen("tick", () => {});
      const second = FakeEventSource.last!;
      expect(second).not.toBe(first);
      // A dropped connection that the browser retries is not yet a failure.
      second.onerror!();
      vi.advanceTimersByTime(10000);
      expect(await rejection(silent)).toMatch(/no answer/);
    } finally {
      vi.useRealTimers();
    }
  });

  it("holds a command's reply until the events published before it were delivered", async () => {
    const s = createHttpShell();
    const seen: unknown[] = [];
    const listening = s.listen("hit", (x) => seen.push(x));
    const source = FakeEventSource.last!;
    source.listeners.get("ready")!({ lastEventId: "4" });
    await listening;
    const replied = new Response('{"ok":true,"value":"done"}', { status: 200, headers: { "X-QV-Events": "6" } });
    fetchMock.mockReturnValueOnce(Promise.resolve(replied));
    let settled: unknown[] | null = null;
    const call = s.invoke("search_files").then((v) => (settled = [...seen, v]));
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(settled).toBeNull();
    source.onmessage!({ data: '{"event":"hit","payload":5}', lastEventId: "5" });
    source.onmessage!({ data: '{"event":"hit","payload":6}', lastEventId: "6" });
    await call;
    expect(settled).toEqual([5, 6, "done"]);
    // Events already delivered, or a reply from before the stream, hold nothing.
    fetchMock.mockReturnValueOnce(reply(200, { ok: true, value: 1 }));
    await expect(s.invoke("x")).resolves.toBe(1);
  });

  it("builds asset addresses that keep every character of the path", () => {
    const s = createHttpShell();
    const p = "/home/u/a b/#1?&%.png";
    const url = s.convertFileSrc(p);
    expect(url.startsWith("/asset?path=")).toBe(true);
    expect(new URL(url, "http://127.0.0.1").searchParams.get("path")).toBe(p);
    expect(new URL(url, "http://127.0.0.1").searchParams.get("session")).toBe(key);
  });
});

describe("window transport", () => {
  afterEach(() => {
    delete window.webkit;
    delete window.__qvEvent;
  });

  it("sends invoke and window operations through the message handler", async () => {
    const sent: unknown[] = [];
    const answers = ['{"ok":true,"value":{"x":1}}', '{"ok":false,"error":"Command nope not found"}', '{"ok":true,"value":null}'];
    window.webkit = {
      messageHandlers: {
        qv: {
          postMessage: async (m: string) => {
            sent.push(JSON.parse(m));
            return answers.shift()!;
          },
        },
      },
    };
    const s = createWindowShell();
    await expect(s.invoke("get_file_info", { path: "/a" })).resolves.toEqual({ x: 1 });
    expect(await rejection(s.invoke("nope"))).toBe("Command nope not found");
    await s.window.setTitle("T");
    expect(sent).toEqual([
      { kind: "invoke", name: "get_file_info", args: '{"path":"/a"}' },
      { kind: "invoke", name: "nope", args: "{}" },
      { kind: "shell", op: "set_title", args: '{"title":"T"}' },
    ]);
  });

  it("delivers events that the native side passes to window.__qvEvent", async () => {
    window.webkit = { messageHandlers: { qv: { postMessage: async () => '{"ok":true,"value":null}' } } };
    const s = createWindowShell();
    const seen: unknown[] = [];
    await s.listen("index-progress", (p) => seen.push(p));
    window.__qvEvent!('{"event":"index-progress","payload":{"processed":3}}');
    expect(seen).toEqual([{ processed: 3 }]);
    expect(s.convertFileSrc("/a b/c.png")).toBe("asset://localhost/%2Fa%20b%2Fc.png");
  });
});

describe("folder chooser", () => {
  const tree: Record<string, Array<{ name: string; path: string; is_dir: boolean }>> = {
    "/home/u": [
      { name: "<b>Docs</b>", path: "/home/u/<b>Docs</b>", is_dir: true },
      { name: "notes.txt", path: "/home/u/notes.txt", is_dir: false },
    ],
    "/home/u/<b>Docs</b>": [],
    "/home": [{ name: "u", path: "/home/u", is_dir: true }],
  };
  const invoke = async <T,>(name: string, args?: Record<string, unknown>): Promise<T> => {
    if (name === "home_dir") return "/home/u" as T;
    const entries = tree[String(args?.path)];
    if (!entries) throw `Not found: ${args?.path}`;
    return entries as T;
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const items = () => [...document.querySelectorAll(".qv-chooser-item")].map((e) => e.textContent);

  afterEach(() => document.body.replaceChildren());

  it("lists folders only, as text, walks into one and chooses it", async () => {
    const chosen = openFolderChooser({ title: "Add", invoke });
    await settle();
    expect(document.querySelector(".qv-chooser-title")!.textContent).toBe("Add");
    expect(items()).toEqual(["<b>Docs</b>"]);
    expect(document.querySelector(".qv-chooser b")).toBeNull();
    (document.querySelector(".qv-chooser-item") as HTMLElement).click();
    await settle();
    expect(document.querySelector(".qv-chooser-path")!.textContent).toBe("/home/u/<b>Docs</b>");
    (document.querySelector(".qv-chooser-choose") as HTMLElement).click();
    await expect(chosen).resolves.toBe("/home/u/<b>Docs</b>");
    expect(document.querySelector(".qv-chooser-overlay")).toBeNull();
  });

  it("goes up, shows listing errors, and Escape cancels", async () => {
    const chosen = openFolderChooser({ defaultPath: "/home/u", invoke });
    await settle();
    (document.querySelector(".qv-chooser-up") as HTMLElement).click();
    await settle();
    expect(items()).toEqual(["u"]);
    (document.querySelector(".qv-chooser-up") as HTMLElement).click();
    await settle();
    expect(document.querySelector(".qv-chooser-error")!.textContent).toBe("Not found: /");
    expect(document.querySelector(".qv-chooser-path")!.textContent).toBe("/home");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    await expect(chosen).resolves.toBeNull();
  });
});
