#!/usr/bin/env python3
"""The desktop window under Xvfb.

The contract page: hidden until the page calls show, then 1280 x 800 with the title the page
set; commands, events and refusals checked from inside the window.
The application page: the real page styled as in Chromium through the loopback host (computed
styles compared value by value), no failed request and no policy violation, its icon served;
the desktop's file clipboard exchanged with xclip; screenshots in English and Chinese of the
folder view, the context menu and a dialog. Writes JUnit XML and the screenshots."""
import base64
import ctypes
import json
import queue
import threading
import urllib.parse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from suite_report import check, finish

root = os.environ.get("QV_ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
results = os.environ.get("QV_RESULTS", os.path.join(root, "build", "test-results"))
program = os.environ.get("QV_PROGRAM", os.path.join(root, "build", "quorrelin"))
os.makedirs(results, exist_ok=True)




def end(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def window_state(display, title):
    """(map state, width, height) of the top-level window with this title, or None."""
    env = dict(os.environ, DISPLAY=display)
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    for line in tree.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \(', line)
        if m and m.group(2) == title:
            info = subprocess.run(["xwininfo", "-id", m.group(1)], env=env, capture_output=True, text=True).stdout
            state = re.search(r"Map State: (\w+)", info).group(1)
            w = int(re.search(r"Width: (\d+)", info).group(1))
            h = int(re.search(r"Height: (\d+)", info).group(1))
            return state, w, h
    return None

PNG_2X3 = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEklEQVR4nGP4z8DAwMDAwMDAAAAe/wH/eUpPAAAAAElFTkSuQmCC"


def remove_tree(path):
    # The web process may still be writing its cache for a moment after the program ended.
    for _ in range(20):
        if subprocess.run(["rm", "-rf", path], capture_output=True).returncode == 0:
            return
        time.sleep(0.25)


def start_xvfb():
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    display = ":" + number.decode().strip()
    # The server announces its number before every client can connect on a loaded machine.
    for _ in range(50):
        if subprocess.run(["xdpyinfo", "-display", display], capture_output=True).returncode == 0:
            break
        time.sleep(0.1)
    return xvfb, display


def window_env(display, home, lang):
    return dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
                XDG_RUNTIME_DIR=home, NO_AT_BRIDGE="1", LANGUAGE="", LC_ALL="", LC_MESSAGES="", LANG=lang)


PROBE = open(os.path.join(root, "scripts", "page_probe.js"), encoding="utf-8").read()


class Window:
    """The program's window on the real page, driven through its test input: each request is
    the body of an async function run in the page, answered on standard output."""

    def __init__(self, env, log):
        self.env = env
        self.app = subprocess.Popen([program, "--test-hooks"], env=env, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=log, text=True)
        self.lines = queue.Queue()
        self.next_id = 0
        self.size = (1280, 800)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.app.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def run(self, js, timeout=30):
        return self.wait(self.send(js), timeout)

    def send(self, js):
        self.next_id += 1
        self.app.stdin.write(json.dumps({"id": self.next_id, "js": js}) + "\n")
        self.app.stdin.flush()
        return self.next_id

    def wait(self, wanted, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.time()))
            except queue.Empty:
                break
            if line is None:
                break
            if line.startswith("[test] eval "):
                msg = json.loads(line[len("[test] eval "):])
                if msg.get("id") == wanted:
                    if "error" in msg:
                        raise RuntimeError(msg["error"])
                    return msg.get("value")
        raise RuntimeError("no answer from the page")

    def probe(self, step, selector=None):
        prefix = f"globalThis.__probeStep = {json.dumps(step)}; globalThis.__probeSelector = {json.dumps(selector)};\n"
        return self.run(prefix + PROBE)

    def invoke(self, name, args=None):
        js = ("const text = await window.webkit.messageHandlers.qv.postMessage(JSON.stringify("
              f"{{ kind: 'invoke', name: {json.dumps(name)}, args: JSON.stringify({json.dumps(args or {})}) }}));"
              "return JSON.parse(text);")
        return self.run(js)

    def shell_op(self, op, args):
        return ("const text = await window.webkit.messageHandlers.qv.postMessage(JSON.stringify("
                f"{{ kind: 'shell', op: {json.dumps(op)}, args: JSON.stringify({json.dumps(args)}) }}));"
                "return JSON.parse(text);")

    def answer_dialog(self, js, keys, shot=None):
        """Runs `js`, which opens a native dialog, then types `keys` into the dialog."""
        asked = self.send(js)
        time.sleep(1.5)
        if shot:
            subprocess.run(["import", "-window", "root", os.path.join(results, shot)], env=self.env, capture_output=True)
        for k in keys:
            subprocess.run(["xdotool", "key", k], env=self.env)
            time.sleep(0.3)
        return self.wait(asked, timeout=20)

    def origin(self):
        """Screen position of the window's page (the web view fills the window)."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True, text=True).stdout
        for line in tree.splitlines():
            m = re.search(r'\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$', line)
            if m and (int(m.group(1)), int(m.group(2))) == self.size:
                return int(m.group(3)), int(m.group(4))
        return None

    def resize(self, width, height=800):
        """Resizes the window as a user dragging its edge would; True once the page has the new width."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True, text=True).stdout
        w, h = self.size
        ids = [m.group(1) for m in (re.match(rf'\s*(0x[0-9a-f]+) .*\s{w}x{h}\+', l) for l in tree.splitlines()) if m]
        if not ids:
            return False
        subprocess.run(["xdotool", "windowsize", ids[0], str(width), str(height)], env=self.env)
        self.size = (width, height)
        return wait_in_page(self, f"innerWidth === {width} && innerHeight === {height}")

    def click(self, selector, button=1):
        where = self.probe("rect", selector)
        origin = self.origin()
        if not where or not origin:
            return False
        x, y = origin[0] + where["x"], origin[1] + where["y"]
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", str(button)], env=self.env)
        return True

    def shot(self, name, pointer_away=True):
        if pointer_away:
            subprocess.run(["xdotool", "mousemove", "1900", "1060"], env=self.env)
        # Two frames painted, and a moment for the software renderer on a loaded machine.
        self.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
        time.sleep(1.0)
        path = os.path.join(results, name)
        x, y = self.origin() or (0, 0)
        subprocess.run(["import", "-window", "root", "-crop", f"{self.size[0]}x{self.size[1]}+{x}+{y}", "+repage", path],
                       env=self.env, capture_output=True)
        return path

    def close(self):
        self.app.terminate()
        try:
            self.app.wait(10)
        except subprocess.TimeoutExpired:
            self.app.kill()
            self.app.wait()


def wait_viewable(env, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
        for line in tree.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) .*\s1280x800\+', line)
            if m:
                info = subprocess.run(["xwininfo", "-id", m.group(1)], env=env, capture_output=True, text=True).stdout
                if "IsViewable" in info:
                    return True
        time.sleep(0.2)
    return False


def app_home():
    home = tempfile.mkdtemp(prefix="qv-window-app-")
    # The page opens on the desktop folder; the first-run tour was seen already.
    # Enough files for a second row of tiles, whose items are dragged.
    rows = [f"Desktop/row{i}.txt" for i in range(8)]
    for rel in [".quorrelin/config/onboarding_done/", "Documents/", "Desktop/Projects/", "Desktop/报告 2024.txt", "Desktop/notes.txt", "Desktop/a b.txt",
                "Desktop/照片.png", *rows]:
        p = os.path.join(home, rel)
        if rel.endswith("/"):
            os.makedirs(p, exist_ok=True)
        elif p.endswith(".png"):
            with open(p, "wb") as f:
                f.write(base64.b64decode(PNG_2X3))
        else:
            with open(p, "w") as f:
                f.write("x")
    return home


def xclip(env, *args):
    return subprocess.run(["xclip", "-selection", "clipboard", *args], env=env, capture_output=True, text=True,
                          timeout=10)


def offer_clipboard(env, target, text):
    """xclip owning the clipboard with one target until it is stopped."""
    p = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"], env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    p.stdin.write(text)
    p.stdin.close()
    # xclip takes the selection a moment after it starts, later on a loaded machine.
    until(lambda: xclip(env, "-t", target, "-o").stdout == text, timeout=10)
    return p


def until(condition, timeout=15):
    """Asks `condition` again every fifth of a second until it holds or `timeout` seconds pass;
    its last answer."""
    deadline = time.time() + timeout
    while True:
        value = condition()
        if value or time.time() >= deadline:
            return value
        time.sleep(0.2)


def differences(a, b):
    if not isinstance(a, dict) or not isinstance(b, dict):
        return f"{a!r} vs {b!r}"
    return ", ".join(f"{k}: {a.get(k)!r} in the window, {b.get(k)!r} in Chromium"
                     for k in sorted(set(a) | set(b)) if a.get(k) != b.get(k))


def file_uri(p):
    return "file://" + urllib.parse.quote(p)


def application_page(display):
    home = app_home()
    try:
        try:
            out = subprocess.run(["node", os.path.join(root, "web", "e2e", "page-probe.mjs"), home, "folder", "toolbar",
                                  "dialog", "icon"], env=dict(os.environ, QV_PROGRAM=program, LANG="en_US.UTF-8"),
                                 capture_output=True, text=True, timeout=120)
            chromium = json.loads(out.stdout.strip().splitlines()[-1])
        except Exception as e:  # noqa: BLE001 - reported as a failed case
            chromium = {"error": str(e)}
        check("the page in Chromium through the loopback host loads clean",
              bool(chromium.get("folder")) and not chromium.get("violations") and not chromium.get("consoleErrors")
              and not chromium.get("failed"), json.dumps(chromium)[:2000])
        bar = chromium.get("toolbar") or {}
        check("every toolbar control in Chromium stands apart and takes its own clicks",
              bool(bar.get("controls")) and not bar.get("overlaps") and not bar.get("covered"), json.dumps(bar))

        for lang, tag in (("en_US.UTF-8", "en"), ("zh_CN.UTF-8", "zh")):
            env = window_env(display, home, lang)
            log_path = os.path.join(results, f"50-window-app-{tag}.log")
            shots = []
            with open(log_path, "w") as log:
                win = Window(env, log)
                try:
                    check(f"[{tag}] the application page shows the window", wait_viewable(env))
                    folder = win.probe("folder")
                    shots.append(win.shot(f"50-window-{tag}-folder.png"))
                    if tag == "en":
                        check("the style sheet applies in the window", bool(folder and folder["rules"] > 100),
                              json.dumps(folder)[:500])
                        for part in ("frame", "sidebar", "cell"):
                            w, c = (folder or {}).get(part), (chromium.get("folder") or {}).get(part)
                            check(f"{part} styled as in Chromium", w is not None and w == c, differences(w, c))
                        check("the folder shows the home folder's entries",
                              bool(folder and "报告 2024.txt" in folder["names"]), json.dumps(folder and folder["names"]))
                    # The context menu through a real right click on an entry.
                    clicked = win.click('[data-mq$="/notes.txt"]', button=3)
                    menu = win.probe("menu") if clicked else None
                    check(f"[{tag}] a right click on an entry opens the context menu",
                          bool(menu and menu.get("menu")), json.dumps(menu))
                    if menu and menu.get("menu"):
                        shots.append(win.shot(f"50-window-{tag}-menu.png"))
                    subprocess.run(["xdotool", "key", "Escape"], env=env)
                    dialog = win.probe("dialog")
                    shots.append(win.shot(f"50-window-{tag}-dialog.png"))
                    if tag == "en":
                        for part in ("dialog", "overlay"):
                            w, c = (dialog or {}).get(part), (chromium.get("dialog") or {}).get(part)
                            check(f"{part} styled as in Chromium", w is not None and w == c, differences(w, c))
                        icon = win.probe("icon")
                        check("the page's icon is the program's icon",
                              icon == {"status": 200, "type": "image/png", "png": True}, json.dumps(icon))
                    win.probe("close")
                    if tag == "en":
                        clipboard(win, env, home)
                        drag_image(win, env)
                        paste_after_text_copy(win, env, home)
                        dropped_files(win, home)
                        native_dialogs(win, home)
                        stuck_share(win, home)
                    toolbar_layout(win, env, tag)
                except Exception as e:  # noqa: BLE001 - reported as a failed case
                    check(f"[{tag}] the application page answers the test", False, str(e))
                finally:
                    win.close()
            with open(log_path) as f:
                page_lines = [l.rstrip() for l in f if l.startswith("page: ")]
            check(f"[{tag}] no failed request, policy violation or page error in the window", not page_lines,
                  "\n".join(page_lines))
            check(f"[{tag}] screenshots taken", bool(shots) and all(os.path.exists(p) for p in shots), json.dumps(shots))
    finally:
        remove_tree(home)


def rmse(a, b):
    r = subprocess.run(["compare", "-metric", "RMSE", a, b, "null:"], capture_output=True, text=True)
    m = re.search(r"\(([0-9.e-]+)\)", r.stderr)
    return float(m.group(1)) if m else 1.0


def drag_image(win, env):
    """A tile of the second row dragged with the real pointer: the image under the pointer is that
    tile, not the one above it in the first row."""
    rects = win.run("""
      const r = (name) => {
        const b = document.querySelector(`[data-mq$="/${name}"]`).getBoundingClientRect();
        return [Math.round(b.left), Math.round(b.top), Math.round(b.width), Math.round(b.height)];
      };
      return { dragged: r("row5.txt"), above: r("a b.txt") };
    """)
    origin = win.origin()
    ox, oy = origin
    (nx, ny, nw, nh), (ax, ay, aw, ah) = rects["dragged"], rects["above"]
    check("the dragged tile lies in the second row", ny > ay + ah and abs(nx - ax) < 2, json.dumps(rects))
    out = lambda name: os.path.join(results, name)
    grab = lambda path: subprocess.run(["import", "-window", "root", "-crop", f"1280x800+{ox}+{oy}", "+repage", path],
                                       env=env, capture_output=True)
    crop = lambda src, name, x, y, w, h: subprocess.run(
        ["convert", src, "-crop", f"{w}x{h}+{x}+{y}", "+repage", out(name)], capture_output=True)
    # The two tiles as the page draws them at rest: taken until two screenshots running agree
    # (a hover fading out, a paint a loaded machine delays).
    subprocess.run(["xdotool", "mousemove", "1900", "1060"], env=env)
    before = out("50-window-en-drag-before.png")

    def at_rest():
        for name in ("tile", "above"):
            if os.path.exists(out(f"50-window-drag-{name}.png")):
                os.replace(out(f"50-window-drag-{name}.png"), out(f"50-window-drag-{name}-earlier.png"))
        grab(before)
        crop(before, "50-window-drag-tile.png", nx, ny, nw, nh)
        crop(before, "50-window-drag-above.png", ax, ay, aw, ah)
        return all(os.path.exists(out(f"50-window-drag-{name}-earlier.png"))
                   and rmse(out(f"50-window-drag-{name}.png"), out(f"50-window-drag-{name}-earlier.png")) == 0
                   for name in ("tile", "above"))

    for name in ("tile", "above"):
        if os.path.exists(out(f"50-window-drag-{name}.png")):
            os.remove(out(f"50-window-drag-{name}.png"))
    steady = until(at_rest)
    check("the tiles come to rest before the drag", steady)
    gx, gy = nx + nw // 2, ny + nh // 2
    tx, ty = gx + 300, gy + 250
    subprocess.run(["xdotool", "mousemove", str(ox + gx), str(oy + gy), "mousedown", "1"], env=env)
    for i in range(1, 21):
        subprocess.run(["xdotool", "mousemove", str(ox + gx + (tx - gx) * i // 20), str(oy + gy + (ty - gy) * i // 20)], env=env)
        time.sleep(0.05)
    during = out("50-window-en-drag.png")
    image = out("50-window-drag-image.png")
    distances = {}

    def drawn():
        grab(during)
        # The image hangs from the pointer where the tile was taken.
        crop(during, "50-window-drag-image.png", tx - (gx - nx), ty - (gy - ny), nw, nh)
        distances["tile"] = rmse(image, out("50-window-drag-tile.png"))
        distances["above"] = rmse(image, out("50-window-drag-above.png"))
        # Close to the tile itself, and closer to it than to its neighbour above: an empty spot
        # (no drag image at all) is near neither.
        return distances["tile"] < 0.04 and distances["tile"] < distances["above"]

    # The renderer draws the drag image a while after the pointer moved, longer on a loaded machine.
    shown = until(drawn)
    subprocess.run(["xdotool", "key", "Escape"], env=env)
    subprocess.run(["xdotool", "mouseup", "1"], env=env)
    check("the drag image is the dragged tile", shown,
          f"{distances.get('tile')} to the tile, {distances.get('above')} to the one above")


def toolbar_layout(win, env, tag):
    """At the window's width and at 1100 px, with AI search off and on, every control of the
    toolbar stands apart and takes its own clicks: the AI switch is toggled by a real click."""
    for width in (1280, 1100):
        if width != win.size[0]:
            check(f"[{tag}] the window narrows to {width} px", win.resize(width))
        for _ in range(2):
            ai = win.run("return !!document.querySelector('.qv-search-input.ai-mode');")
            mode = "ai" if ai else "plain"
            bar = win.probe("toolbar")
            check(f"[{tag}] at {width} px with AI search {'on' if ai else 'off'} every toolbar control stands apart "
                  "and takes its own clicks",
                  bool(bar and bar["width"] == width and bar["controls"]) and not bar["overlaps"] and not bar["covered"],
                  json.dumps(bar))
            win.shot(f"50-window-{tag}-toolbar-{mode}-{width}.png")
            clicked = win.click(".qv-search-ai-toggle input")
            turned = clicked and wait_in_page(win, f"{'!' if ai else ''}document.querySelector('.qv-search-input.ai-mode')")
            check(f"[{tag}] at {width} px a click on the AI switch turns AI search {'off' if ai else 'on'}", turned)


def dropped_files(win, home):
    """Files dropped from another program arrive as a text/uri-list in WebKitGTK's DataTransfer;
    the page copies their local paths into the open folder."""
    source = os.path.join(home, "Documents", "dropped 文件 #1.txt")
    with open(source, "w") as f:
        f.write("dropped")
    uris = json.dumps(file_uri(source) + "\r\nhttp://example.com/not-a-file\r\n")
    js = f"""
      const dt = new DataTransfer();
      dt.setData("text/uri-list", {uris});
      const main = document.querySelector(".qv-main");
      for (const type of ["dragenter", "dragover", "drop"])
        main.dispatchEvent(new DragEvent(type, {{ bubbles: true, cancelable: true, dataTransfer: dt }}));
      const end = Date.now() + 10000;
      while (Date.now() < end && !document.querySelector('[data-mq$="/dropped 文件 #1.txt"]'))
        await new Promise((r) => setTimeout(r, 100));
      return Array.from(document.querySelectorAll("[data-mq]")).map((e) => e.getAttribute("data-mq"));
    """
    shown = win.run(js)
    copied = os.path.join(home, "Desktop", "dropped 文件 #1.txt")
    check("files dropped from another program are copied into the open folder",
          os.path.exists(copied) and os.path.exists(source) and copied in (shown or []), json.dumps(shown))


def native_dialogs(win, home):
    ask = "return await window.confirm('Move 2 items to the trash?');"
    yes = win.answer_dialog(ask, ["Return"], shot="50-window-en-confirm.png")
    no = win.answer_dialog(ask, ["Escape"])
    check("the page's confirm is the native dialog: Enter confirms, Escape cancels", yes is True and no is False,
          f"{yes} / {no}")
    docs = os.path.join(home, "Documents")
    pick = win.shell_op("dialog_open", {"title": "Choose a folder", "defaultPath": docs})
    chosen = win.answer_dialog(pick, ["Return"], shot="50-window-en-folder-dialog.png")
    cancelled = win.answer_dialog(pick, ["Escape"])
    check("the folder dialog answers the chosen folder, or none when cancelled",
          chosen == {"ok": True, "value": {"answered": True, "path": docs}}
          and cancelled == {"ok": True, "value": {"answered": True, "path": None}}, f"{chosen} / {cancelled}")


class SilentShare:
    """A file system that takes every request and never answers one: the state of a network
    share whose server went away. The kernel's FUSE device is opened and mounted (root only) and
    never read; ending it fails every request that waits."""

    def __init__(self, at):
        self.at, self.fd, self.mounted, self.why = at, -1, False, ""
        self.libc = ctypes.CDLL(None, use_errno=True)
        try:
            self.fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        except OSError as e:
            self.why = f"/dev/fuse: {e}"
            return
        opts = f"fd={self.fd},rootmode=40000,user_id=0,group_id=0".encode()
        ms_nosuid, ms_nodev = 2, 4
        if self.libc.mount(b"silent", at.encode(), b"fuse.silent", ms_nosuid | ms_nodev, opts) != 0:
            self.why = "mount: " + os.strerror(ctypes.get_errno())
            self.end()
            return
        self.mounted = True

    def end(self):
        if self.mounted:
            self.libc.umount2(self.at.encode(), 2)  # MNT_DETACH
            self.mounted = False
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def waits_on(pid, path, timeout=10):
    """True once a thread of process `pid` waits in a system call that opens or looks at `path`:
    a request is known to have reached the file. The numbers are x86-64's: open, stat and lstat
    name the path first; openat, newfstatat and statx second."""
    want = path.encode() + b"\0"
    calls = {2: 0, 4: 0, 6: 0, 257: 1, 262: 1, 332: 1}

    def waiting():
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                    parts = f.read().split()
                nr = int(parts[0])
                if nr not in calls:
                    continue
                with open(f"/proc/{pid}/mem", "rb") as mem:
                    mem.seek(int(parts[1 + calls[nr]], 16))
                    if mem.read(len(want)) == want:
                        return True
            except (OSError, ValueError, IndexError):
                continue
        return False
    return until(waiting, timeout)


def stuck_share(win, home):
    """A picture on a share that stopped answering holds up its own request only: commands and
    other pictures answer meanwhile."""
    share = os.path.join(home, "share")
    os.makedirs(share, exist_ok=True)
    silent = SilentShare(share)
    if not silent.mounted:
        print(f"skipped the share that never answers: no FUSE mount here ({silent.why})")
        return
    try:
        stuck = os.path.join(share, "photo.png")
        # Not in the document: its failure once the share is gone is no error of the page.
        asked = win.send("globalThis.__stuck = new Image();"
                         f"globalThis.__stuck.src = 'asset://localhost/' + encodeURIComponent({json.dumps(stuck)});"
                         "return true;")
        reached = waits_on(win.app.pid, stuck)
        desk = os.path.join(home, "Desktop")
        picture = os.path.join(desk, "照片.png")
        js = f"""
          const text = await window.webkit.messageHandlers.qv.postMessage(JSON.stringify({{
            kind: "invoke", name: "list_directory", args: JSON.stringify({{ path: {json.dumps(desk)} }}) }}));
          const img = new Image();
          const size = new Promise((resolve) => {{
            img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
            img.onerror = () => resolve("failed");
          }});
          img.src = "asset://localhost/" + encodeURIComponent({json.dumps(picture)});
          return {{ listed: JSON.parse(text).ok === true, size: await size }};
        """
        try:
            win.wait(asked, timeout=15)
            got = win.run(js, timeout=15)
        except RuntimeError as e:
            got = str(e)
        check("a picture on a share that never answers holds up neither commands nor other pictures",
              reached and got == {"listed": True, "size": [2, 3]}, f"request reached the file: {reached}; {got}")
    finally:
        silent.end()


def clipboard(win, env, home):
    desk = os.path.join(home, "Desktop")
    a, b, c = os.path.join(desk, "a b.txt"), os.path.join(desk, "报告 2024.txt"), os.path.join(desk, "notes.txt")
    wrote = win.invoke("clipboard_write_files", {"paths": [a, b]})
    copied = xclip(env, "-t", "x-special/gnome-copied-files", "-o").stdout
    check("copied files reach the desktop's clipboard as a copy",
          wrote == {"ok": True, "value": None} and copied.rstrip("\n") == f"copy\n{file_uri(a)}\n{file_uri(b)}",
          f"{wrote} / {copied!r}")
    uris = xclip(env, "-t", "text/uri-list", "-o").stdout
    text = xclip(env, "-o").stdout
    check("the copy is offered as a URI list and as text",
          uris.split() == [file_uri(a), file_uri(b)] and text.rstrip("\n") == f"{a}\n{b}", f"{uris!r} / {text!r}")
    got = win.invoke("clipboard_read_files")
    check("reading our own copy back", got == {"ok": True, "value": [a, b]}, f"{got}")

    offers = [
        ("x-special/gnome-copied-files", f"copy\n{file_uri(c)}\n{file_uri(b)}\n{file_uri(a)}", [c, b, a],
         "another program's copied files are read"),
        ("text/uri-list", f"{file_uri(a)}\r\n{file_uri(c)}\r\n", [a, c], "a URI list alone is read"),
        ("text/uri-list", f"http://example.com/x\r\nnotes.txt\r\n{file_uri(c)}\r\n", [c],
         "only local absolute paths are read"),
        ("UTF8_STRING", a, None, "text alone is no file list"),
    ]
    for target, data, want, name in offers:
        owner = offer_clipboard(env, target, data)
        try:
            got = win.invoke("clipboard_read_files")
        finally:
            owner.terminate()
            owner.wait()
        check(name, got == {"ok": True, "value": want}, f"{got}")


def wait_in_page(win, condition, timeout_ms=10000):
    """Polls a JavaScript condition in the page until it holds; False when it never did."""
    return win.run(f"const end = Date.now() + {timeout_ms};"
                   f"while (Date.now() < end) {{ if ({condition}) return true; await new Promise((r) => setTimeout(r, 50)); }}"
                   "return false;", timeout=timeout_ms / 1000 + 10)


def paste_after_text_copy(win, env, home):
    """The newest clipboard wins: after the program's own Ctrl+C and a later text copy in another
    program, Ctrl+V pastes nothing and the paste button goes."""
    desk = os.path.join(home, "Desktop")
    before = sorted(os.listdir(desk))
    win.click('[data-mq$="/notes.txt"]')
    check("a click selects the entry", wait_in_page(win, "document.querySelector('[data-mq$=\"/notes.txt\"].selected')"))
    subprocess.run(["xdotool", "key", "ctrl+c"], env=env)
    check("Ctrl+C offers the paste", wait_in_page(win, "document.querySelector('.qv-paste-fab')"))
    copied = xclip(env, "-t", "x-special/gnome-copied-files", "-o").stdout
    check("Ctrl+C put the file on the desktop's clipboard", file_uri(os.path.join(desk, "notes.txt")) in copied, repr(copied))
    # Settled: the page has seen the reply of its clipboard write before the text arrives.
    win.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));")
    owner = offer_clipboard(env, "UTF8_STRING", "a line copied in an editor")
    try:
        subprocess.run(["xdotool", "key", "ctrl+v"], env=env)
        gone = wait_in_page(win, "!document.querySelector('.qv-paste-fab')")
    finally:
        owner.terminate()
        owner.wait()
    after = sorted(os.listdir(desk))
    check("Ctrl+V after a text copy elsewhere pastes nothing and withdraws the old copy",
          gone and after == before, f"paste button gone: {gone}; {before} -> {after}")
    win.shot("50-window-en-paste-after-text.png")


def main():
    home = tempfile.mkdtemp(prefix="qv-window-home-")
    # A 2 x 3 PNG under a name that needs escaping, for the asset scheme.
    picture = os.path.join(home, "pics", "a b#1%.png")
    os.makedirs(os.path.dirname(picture))
    with open(picture, "wb") as f:
        f.write(base64.b64decode(PNG_2X3))
    xvfb, display = start_xvfb()
    title = "Quorrelin contract"
    show_after_ms = 3000
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_RUNTIME_DIR=home, NO_AT_BRIDGE="1")
    out_path = os.path.join(results, "50-window-program.log")
    report_lines = []
    try:
        out = open(out_path, "w")
        out.write(f"display {display}\n")
        out.flush()
        app = subprocess.Popen([program, "--test-hooks", "--page",
                                f"/contract.html?selftest=1&title=Quorrelin%20contract&showAfter={show_after_ms}"
                                f"&asset={urllib.parse.quote(picture, safe='')}"],
                               env=env, stdout=subprocess.PIPE, stderr=out, text=True)
        try:
            # The page reports its self-test before it asks to be shown.
            report = None
            deadline = time.time() + 30
            while time.time() < deadline:
                line = app.stdout.readline()
                if not line:
                    break
                report_lines.append(line.rstrip("\n"))
                if line.startswith("[test] {"):
                    report = json.loads(line[len("[test] "):])
                    break
            check("page runs in the window and reports", report is not None, "no report from the page")
            report = report or {}
            state = window_state(display, title)
            check("window hidden before the page calls show", state is None or state[0] != "IsViewable", f"state {state}")

            shown = None
            deadline = time.time() + show_after_ms / 1000 + 15
            while time.time() < deadline:
                shown = window_state(display, title)
                if shown and shown[0] == "IsViewable":
                    break
                time.sleep(0.2)
            check("window shown with the page's title after show", bool(shown and shown[0] == "IsViewable"), f"{shown}")
            check("window is 1280 x 800", bool(shown and shown[1:] == (1280, 800)), f"{shown}")
            # The page says when it has painted after being shown.
            deadline = time.time() + 15
            while time.time() < deadline:
                line = app.stdout.readline()
                if not line or line.strip() == '[test] "shown"':
                    break
            time.sleep(0.3)
            shot = os.path.join(results, "50-window.png")
            subprocess.run(["import", "-window", "root", shot], env=env, capture_output=True)
            check("screenshot taken", os.path.exists(shot))

            check("invoke resolves with the JSON reply", report.get("invoke") == {"resolved": None}, json.dumps(report.get("invoke")))
            inv = report.get("invalid", {})
            check("invoke rejects with the bare error text",
                  inv.get("type") == "string" and str(inv.get("rejected", "")).startswith("invalid args `taskId` for command `cancel_task`"),
                  json.dumps(inv))
            check("unknown command rejected as not found",
                  report.get("unknown", {}).get("rejected") == "Command no_such_command not found", json.dumps(report.get("unknown")))
            check("event payload with script characters arrives as text",
                  report.get("event") == {"name": '");alert(1);("'}, json.dumps(report.get("event")))
            check("data: and asset images load, remote images are blocked",
                  report.get("images") == {"data": [1, 1], "asset": [2, 3], "remote": "blocked"},
                  json.dumps(report.get("images")))
            check("plugin operations outside the granted list are refused",
                  report.get("refused", {}).get("resolved", {}).get("ok") is False, json.dumps(report.get("refused")))
        finally:
            end(app)
        check("SIGTERM closes the window and ends the program as closing it does", app.returncode == 0,
              f"exit {app.returncode}")
        rest = report_lines + app.stdout.read().splitlines()
        alerts = [l for l in rest if l.startswith("[test] alert ")]
        check("alert reaches the native side and returns at once",
              alerts == ['[test] alert "hello from the page"'] and report.get("alertReturned") is True, json.dumps(alerts))
        opened = [l for l in rest if l.startswith("[test] open_url ")]
        check("no link leaves for the system's handler and the window refuses open_url",
              opened == [] and report.get("openUrl", {}).get("resolved", {}).get("ok") is False, json.dumps([opened, report.get("openUrl")]))
        check("navigation away and new windows are refused",
              report.get("stayed") is True and report.get("opened") is False, json.dumps(report))

        # A second start on the same home: local storage survived, and closing the last
        # window ends the program.
        second = subprocess.run([program, "--test-hooks", "--page", "/contract.html?selftest=1&close=1"],
                                env=env, capture_output=True, text=True, timeout=60)
        reports = [json.loads(l[len("[test] "):]) for l in second.stdout.splitlines() if l.startswith("[test] {")]
        stored = reports[0].get("stored") if reports else None
        check("local storage survives a restart", report.get("stored") is None and stored == "1",
              f"first {report.get('stored')!r}, second {stored!r}")
        check("the program ends when its window closes", second.returncode == 0, f"exit {second.returncode}")

        application_page(display)
        # The real page on a home that never finished the tour: the tour covers the window, its
        # scrim darkening the sidebar's light grey.
        fresh = tempfile.mkdtemp(prefix="qv-window-fresh-")
        fresh_env = dict(env, HOME=fresh, XDG_DATA_HOME=os.path.join(fresh, ".local/share"),
                         XDG_CACHE_HOME=os.path.join(fresh, ".cache"), XDG_CONFIG_HOME=os.path.join(fresh, ".config"),
                         XDG_RUNTIME_DIR=fresh, LANGUAGE="en", LANG="en_US.UTF-8", LC_ALL="en_US.UTF-8")
        tour = subprocess.Popen([program], env=fresh_env, stdout=subprocess.DEVNULL, stderr=out)
        try:
            state = None
            deadline = time.time() + 30
            while time.time() < deadline:
                state = window_state(display, "Quorrelin")
                if state and state[0] == "IsViewable":
                    break
                time.sleep(0.2)
            # The page paints a moment after the window maps; a loaded machine takes longer.
            shot = os.path.join(results, "50-window-tour.png")
            pixel = ""
            deadline = time.time() + 30
            while time.time() < deadline:
                time.sleep(1)
                subprocess.run(["import", "-window", "root", shot], env=env, capture_output=True)
                # The sidebar's left edge, half-way down the centred 1280 x 800 window on the
                # 1920 x 1080 screen.
                pixel = subprocess.run(["convert", shot, "-crop", "1x1+326+540", "-format", "%[fx:int(255*luminance)]",
                                        "info:"], capture_output=True, text=True).stdout.strip()
                if pixel.isdigit() and int(pixel) < 215:
                    break
            check("a fresh home shows the tour in the window",
                  bool(state and state[0] == "IsViewable") and pixel.isdigit() and int(pixel) < 215,
                  f"state {state}, sidebar luminance {pixel}")
        finally:
            end(tour)
            subprocess.run(["rm", "-rf", fresh])
    finally:
        xvfb.terminate()
        xvfb.wait(10)
        out.close()
        remove_tree(home)

    return finish("50-window", "window", results)


def past_deadline(signum, frame):
    raise TimeoutError("the window smoke test did not finish within its overall deadline")


if __name__ == "__main__":
    # Each wait above is bounded, but a read of the program's output can still block for good.
    # The alarm turns that into an exception, so the finally blocks stop the program and Xvfb
    # and the suite exits non-zero (a failure even without results).
    signal.signal(signal.SIGALRM, past_deadline)
    signal.alarm(int(os.environ.get("QV_WINDOW_DEADLINE", "600")))
    sys.exit(main())
