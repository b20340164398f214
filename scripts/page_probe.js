// The body of an async function run inside the application page by the window test, in the
// desktop window and in Chromium alike: it drives the page through its own controls and
// returns what it finds, so that the two hosts can be compared value by value.
// Argument (global __probeStep): the step to run.
const step = globalThis.__probeStep;
const until = async (find, ms = 15000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = find();
    if (v) return v;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, 50));
  }
};
const props = ["display", "position", "flex-direction", "box-sizing", "background-color", "color", "font-size",
  "font-weight", "padding-top", "padding-left", "border-top-left-radius", "overflow-y", "cursor"];
const style = (el, extra = []) => {
  if (!el) return null;
  const cs = getComputedStyle(el);
  return Object.fromEntries([...props, ...extra].map((p) => [p, cs.getPropertyValue(p)]));
};
const rules = () => Array.from(document.styleSheets).reduce((n, s) => n + s.cssRules.length, 0);
if (step === "folder") {
  const cell = await until(() => document.querySelector("[data-mq]"));
  return {
    rules: rules(),
    frame: style(document.querySelector("#root > *"), ["width", "height"]),
    sidebar: style(document.querySelector(".qv-sidebar"), ["width"]),
    cell: style(cell),
    names: Array.from(document.querySelectorAll("[data-mq]")).map((e) => e.getAttribute("data-mq").split("/").pop()).sort(),
  };
}
if (step === "dialog") {
  document.querySelector(".qv-actions .qv-btn.primary").click();
  const dialog = await until(() => document.querySelector(".qv-modal"));
  await new Promise((r) => setTimeout(r, 300));
  return { dialog: style(dialog, ["min-width"]), overlay: style(document.querySelector(".qv-modal-overlay")) };
}
if (step === "close") {
  document.querySelector(".qv-modal-overlay")?.click();
  return await until(() => !document.querySelector(".qv-modal"), 5000);
}
if (step === "icon") {
  const link = document.querySelector("link[rel=icon]");
  const r = await fetch(link ? link.href : "/favicon.ico");
  const bytes = new Uint8Array(await r.arrayBuffer());
  return { status: r.status, type: r.headers.get("content-type"), png: bytes[1] === 0x50 && bytes[2] === 0x4e };
}
if (step === "rect") {
  // Where a named element is on the page, for real pointer events from outside.
  const el = document.querySelector(globalThis.__probeSelector);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
}
if (step === "toolbar") {
  // Every control of the toolbar drawn apart from the others, inside the window and on top where
  // a click lands: pairs that overlap, and controls a click at their centre would miss.
  const controls = Array.from(document.querySelectorAll(
    ".qv-toolbar-fixed button, .qv-toolbar-fixed input, .qv-toolbar-fixed label, .qv-breadcrumb"))
    .filter((e) => e.getBoundingClientRect().width > 0);
  const name = (e) => `${e.tagName.toLowerCase()}.${e.className || "?"}${e.title ? ` "${e.title}"` : ""}`;
  const overlaps = [];
  const covered = [];
  controls.forEach((a, i) => {
    const r = a.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const hit = x < innerWidth && y < innerHeight ? document.elementFromPoint(x, y) : null;
    if (r.right > innerWidth + 0.5 || !hit) covered.push(`${name(a)} past the window's edge`);
    else if (hit !== a && !a.contains(hit)) covered.push(`${name(a)} under ${name(hit)}`);
    for (const b of controls.slice(i + 1)) {
      if (a.contains(b) || b.contains(a)) continue;
      const q = b.getBoundingClientRect();
      const w = Math.min(r.right, q.right) - Math.max(r.left, q.left);
      const h = Math.min(r.bottom, q.bottom) - Math.max(r.top, q.top);
      if (w > 0.5 && h > 0.5) overlaps.push(`${name(a)} and ${name(b)}`);
    }
  });
  return { width: innerWidth, controls: controls.length, overlaps, covered };
}
if (step === "menu") {
  const menu = await until(() => document.querySelector(".qv-context-menu, [role=menu]"), 5000);
  return { menu: style(menu) };
}
return null;
