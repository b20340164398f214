#!/usr/bin/env python3
"""Smoke test of the desktop window under Xvfb: hidden until the page calls show, then
1280 x 800 with the title the page set; commands, events and refusals checked by the contract
page from inside the window. Writes JUnit XML and a screenshot."""
import base64
import json
import urllib.parse
import os
import re
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

root = os.environ.get("QV_ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
results = os.environ.get("QV_RESULTS", os.path.join(root, "build", "test-results"))
program = os.path.join(root, "build", "quorrelin")
os.makedirs(results, exist_ok=True)

cases = []  # (name, failure text or None)


def check(name, ok, detail=""):
    cases.append((name, None if ok else (detail or "failed")))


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


def main():
    home = tempfile.mkdtemp(prefix="qv-window-home-")
    # A 2 x 3 PNG under a name that needs escaping, for the asset scheme.
    picture = os.path.join(home, "pics", "a b#1%.png")
    os.makedirs(os.path.dirname(picture))
    with open(picture, "wb") as f:
        f.write(base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEklEQVR4nGP4z8DAwMDAwMDAAAAe/wH/eUpPAAAAAElFTkSuQmCC"))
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
        rest = report_lines + app.stdout.read().splitlines()
        alerts = [l for l in rest if l.startswith("[test] alert ")]
        check("alert reaches the native side and returns at once",
              alerts == ['[test] alert "hello from the page"'] and report.get("alertReturned") is True, json.dumps(alerts))
        opened = [l for l in rest if l.startswith("[test] open_url ")]
        check("links for a new window go to the system's handler, web, mail and phone only",
              opened == ['[test] open_url "https://example.com/a?x=1"', '[test] open_url "http://example.com/b"',
                         '[test] open_url "mailto:someone@example.com"'], json.dumps(opened))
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
        subprocess.run(["rm", "-rf", home])

    suite = ET.Element("testsuite", name="50-window", tests=str(len(cases)),
                       failures=str(sum(1 for _, f in cases if f)))
    for name, failure in cases:
        tc = ET.SubElement(suite, "testcase", classname="window", name=name)
        if failure:
            ET.SubElement(tc, "failure", message=failure)
    ET.ElementTree(suite).write(os.path.join(results, "50-window.xml"), encoding="utf-8", xml_declaration=True)
    for name, failure in cases:
        print(("ok   " if not failure else "FAIL ") + name + ("" if not failure else ": " + failure))
    return 1 if any(f for _, f in cases) else 0


if __name__ == "__main__":
    sys.exit(main())
