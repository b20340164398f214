#!/usr/bin/env python3
"""The installed program: `cmake --install` into a temporary prefix gives the program with its
inference library beside it, a valid desktop entry and the icon in the hicolor theme, and the
installed program starts and serves its page. Writes JUnit XML."""
import os
import re
import subprocess
import sys
import tempfile
import urllib.request

from suite_report import check, finish

root = os.environ.get("QV_ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
results = os.environ.get("QV_RESULTS", os.path.join(root, "build", "test-results"))
os.makedirs(results, exist_ok=True)



def main():
    prefix = tempfile.mkdtemp(prefix="qv-install-")
    try:
        r = subprocess.run(["cmake", "--install", os.path.join(root, "build"), "--prefix", prefix],
                           capture_output=True, text=True)
        check("cmake --install succeeds", r.returncode == 0, r.stdout + r.stderr)
        exe = os.path.join(prefix, "bin", "quorrelin")
        check("the program is installed", os.access(exe, os.X_OK))
        check("the inference library is beside it", os.path.isfile(os.path.join(prefix, "bin", "libonnxruntime.so.1")))
        entry = os.path.join(prefix, "share", "applications", "quorrelin.desktop")
        v = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        check("the desktop entry is valid", v.returncode == 0 and not v.stdout.strip(), v.stdout + v.stderr)
        text = open(entry, encoding="utf-8").read() if os.path.exists(entry) else ""
        fields = dict(re.findall(r"^([A-Za-z]+)=(.*)$", text, re.M))
        check("the desktop entry starts the installed program, opens folders and names the icon",
              fields.get("Exec") == exe and fields.get("Name") == "Quorrelin" and fields.get("Icon") == "quorrelin"
              and "inode/directory;" in fields.get("MimeType", "") and "FileManager;" in fields.get("Categories", ""),
              text)
        png = os.path.join(prefix, "share", "icons", "hicolor", "256x256", "apps", "quorrelin.png")
        check("the icon is in the hicolor theme", os.path.isfile(png) and open(png, "rb").read(8) == b"\x89PNG\r\n\x1a\n")

        home = tempfile.mkdtemp(prefix="qv-install-home-")
        env = dict(os.environ, HOME=home, DISPLAY="", XDG_DATA_HOME=os.path.join(home, ".local/share"))
        app = subprocess.Popen([exe, "--serve", "--port", "0"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        try:
            address = app.stdout.readline().strip()
            # The token is traded for a session cookie on the way to the page.
            opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor())
            with opener.open(address, timeout=20) as res:
                page = res.read().decode("utf-8", "replace")
            check("the installed program starts and serves its page", res.status == 200 and 'id="root"' in page,
                  address + " " + page[:300])
        except Exception as e:  # noqa: BLE001 - reported as a failed case
            check("the installed program starts and serves its page", False, str(e))
        finally:
            app.terminate()
            app.wait(10)
            subprocess.run(["rm", "-rf", home])
    finally:
        subprocess.run(["rm", "-rf", prefix])

    return finish("55-install", "install", results)


if __name__ == "__main__":
    sys.exit(main())
