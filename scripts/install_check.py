#!/usr/bin/env python3
"""The installed program, the two ways it is installed.

`cmake --install` into a temporary prefix: the program in lib/quorrelin with its inference
library beside it, the `quorrelin` command linked to it, a valid desktop entry and the icon.

The Debian package (scripts/package made it; its path is the first argument), as a user installs
it: lintian finds no error; `apt-get install ./quorrelin_*.deb` installs it; the program starts
from its desktop entry's command, serves its page and lists a folder; its updater refuses, even as
root, to replace the package's program; `apt-get remove quorrelin` leaves none of the package's
files behind; and the user's data folder is the same after install and after remove.
Needs root (apt). Writes JUnit XML."""
import base64
import hashlib
import http.client
import http.server
import json
import os
import platform
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from suite_report import check, finish

root = os.environ.get("QV_ROOT", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
results = os.environ.get("QV_RESULTS", os.path.join(root, "build", "test-results"))
os.makedirs(results, exist_ok=True)

APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"]


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def desktop_fields(path):
    text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    return text, dict(re.findall(r"^([A-Za-z]+)=(.*)$", text, re.M))


def check_desktop_entry(where, entry, program):
    v = run(["desktop-file-validate", entry])
    check(f"{where}: the desktop entry is valid", v.returncode == 0 and not v.stdout.strip(), v.stdout + v.stderr)
    text, fields = desktop_fields(entry)
    # The program takes no folder to open, so the entry offers to open none: a desktop would
    # otherwise hand it a path that it refuses.
    check(f"{where}: the desktop entry starts the installed program, names the icon and claims no folders",
          fields.get("Exec") == program and fields.get("Name") == "Quorrelin" and fields.get("Icon") == "quorrelin"
          and "MimeType" not in fields and "FileManager;" in fields.get("Categories", ""),
          text)


def check_layout(where, prefix):
    """The command is a link into the program's own folder, with the inference library beside the
    program, and the icon is in the hicolor theme."""
    command = os.path.join(prefix, "bin", "quorrelin")
    program = os.path.join(prefix, "lib", "quorrelin", "quorrelin")
    check(f"{where}: the quorrelin command links to the program in its own folder",
          os.path.islink(command) and not os.path.isabs(os.readlink(command))
          and os.path.realpath(command) == os.path.realpath(program) and os.access(program, os.X_OK),
          f"{command} -> {os.readlink(command) if os.path.islink(command) else '(not a link)'}")
    check(f"{where}: the inference library is beside the program",
          os.path.isfile(os.path.join(prefix, "lib", "quorrelin", "libonnxruntime.so.1")))
    png = os.path.join(prefix, "share", "icons", "hicolor", "256x256", "apps", "quorrelin.png")
    svg = os.path.join(prefix, "share", "icons", "hicolor", "scalable", "apps", "quorrelin.svg")
    check(f"{where}: the icons are in the hicolor theme",
          os.path.isfile(png) and open(png, "rb").read(8) == b"\x89PNG\r\n\x1a\n" and os.path.isfile(svg))


def request(port, method, path, body=None, key=None, timeout=30, extra=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Host": f"127.0.0.1:{port}"}
    if method == "POST":
        headers.update({"Origin": f"http://127.0.0.1:{port}", "Content-Type": "application/json"})
    if key:
        headers["X-QV-Session"] = key
    headers.update(extra or {})
    conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    res = conn.getresponse()
    data = res.read().decode("utf-8", "replace")
    conn.close()
    return res.status, res.getheader("Location") or "", data


class Served:
    """The program started with `argv` (plus --serve), its session key traded for the printed
    address as the page does."""

    def __init__(self, argv, home):
        env = dict(os.environ, HOME=home, DISPLAY="", XDG_DATA_HOME=os.path.join(home, ".local/share"))
        env.pop("ORT_DYLIB_PATH", None)
        self.proc = subprocess.Popen(argv + ["--serve", "--port", "0"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        # A program that fails to start must not outlive the check.
        try:
            address = urllib.parse.urlsplit(self.first_line(30))
            self.port = address.port
            token = urllib.parse.parse_qs(address.query).get("token", [""])[0]
            status, _, data = request(self.port, "POST", "/session", extra={"X-QV-Token": token})
            key = json.loads(data).get("key", "") if status == 200 and data.startswith("{") else ""
            if not re.fullmatch(r"[0-9a-f]{64}", key):
                raise RuntimeError(f"no session: {status} {data[:200]}")
            self.key = key
        except BaseException:
            self.stop()
            raise

    def first_line(self, seconds):
        """The first line the program prints, waited for at most `seconds`."""
        got = []
        reader = threading.Thread(target=lambda: got.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(seconds)
        if not got or not got[0].strip():
            raise RuntimeError(f"no address printed within {seconds} s (exit status {self.proc.poll()})")
        return got[0].strip()

    def post(self, path, body=None):
        status, _, data = request(self.port, "POST", path, {} if body is None else body, self.key)
        return status, json.loads(data) if data.startswith("{") else data

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


FIXTURES = os.path.join(root, "build", "fixtures", "embed")


def check_serves_and_lists(where, argv, home):
    """Started from `argv`, the program serves its page, lists a folder of the user's and indexes it
    with the inference library it finds beside itself (the tiny stand-in model in the data folder)."""
    folder = os.path.join(home, "Documents")
    os.makedirs(folder, exist_ok=True)
    for name in ("report.txt", "photo.png"):
        with open(os.path.join(folder, name), "w") as f:
            f.write(name)
    models = os.path.join(home, ".quorrelin", "models", "multilingual-e5-small")
    os.makedirs(models, exist_ok=True)
    for name in ("model.onnx", "tokenizer.json"):
        shutil.copyfile(os.path.join(FIXTURES, name), os.path.join(models, name))
    try:
        app = Served(argv, home)
    except Exception as e:  # noqa: BLE001 - reported as a failed case
        check(f"{where}: the installed program starts and serves its page", False, f"{argv}: {e}")
        return
    try:
        status, _, page = request(app.port, "GET", "/")
        check(f"{where}: the installed program starts and serves its page", status == 200 and 'id="root"' in page,
              f"{status} {page[:300]}")
        status, reply = app.post("/ipc/list_directory", {"path": folder})
        names = sorted(e.get("name") for e in reply.get("value", [])) if isinstance(reply, dict) else []
        check(f"{where}: the served program lists a folder", names == ["photo.png", "report.txt"], f"{status} {reply}")
        # The build runs in the background; its log tells how it ended.
        status, reply = app.post("/ipc/build_vector_index", {"root": folder})
        log, deadline = "", time.monotonic() + 60
        while reply.get("ok") and time.monotonic() < deadline and not re.search(r"Index complete|\u274c", log):
            log = app.post("/ipc/get_index_log", {"root": folder})[1].get("value") or ""
            time.sleep(0.05)
        check(f"{where}: the program loads the inference library beside itself and indexes the folder",
              re.search(r"Index complete: [1-9]", log) is not None and "\u274c" not in log, f"{status} {reply} {log}")
    except Exception as e:  # noqa: BLE001
        check(f"{where}: the installed program starts and serves its page", False, str(e))
    finally:
        app.stop()


def cmake_install():
    prefix = tempfile.mkdtemp(prefix="qv-install-")
    home = tempfile.mkdtemp(prefix="qv-install-home-")
    try:
        r = run(["cmake", "--install", os.path.join(root, "build"), "--prefix", prefix])
        check("cmake --install succeeds", r.returncode == 0, r.stdout + r.stderr)
        check_layout("cmake --install", prefix)
        command = os.path.join(prefix, "bin", "quorrelin")
        check_desktop_entry("cmake --install", os.path.join(prefix, "share", "applications", "quorrelin.desktop"),
                            command)
        check_serves_and_lists("cmake --install", [command], home)
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


def snapshot(folder):
    """Every entry below `folder`: kind, size, modification time and the content's digest."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(folder):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            digest = hashlib.sha256(open(p, "rb").read()).hexdigest() if os.path.isfile(p) else ""
            out[os.path.relpath(p, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns, digest)
    return out


def package_status():
    r = run(["dpkg-query", "-W", "-f=${Status}", "quorrelin"])
    return r.stdout.strip() if r.returncode == 0 else ""


def installed_now():
    """Whether any of the package is on the machine (installed, half-installed or its configuration)."""
    return package_status().split()[-1:] not in ([], ["not-installed"])


class UpdateServer:
    """An update server on a loopback port offering a newer Quorrelin, signed with a key made here."""

    def __init__(self, work, program):
        self.package_requests = 0
        run(["minisign", "-G", "-W", "-p", f"{work}/test.pub", "-s", f"{work}/test.key"])
        self.public_key = base64.b64encode(open(f"{work}/test.pub", "rb").read()).decode()
        package = f"{work}/package"
        with open(package, "wb") as f:
            f.write(open(program, "rb").read() + b"appended by the install test")
        run(["minisign", "-S", "-s", f"{work}/test.key", "-t", "release", "-m", package, "-x", package + ".minisig"])
        signature = base64.b64encode(open(package + ".minisig", "rb").read()).decode()
        body = open(package, "rb").read()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/quorrelin/latest.json":
                    data = json.dumps({"version": "99.0.0", "notes": "", "packages": {
                        f"linux-{platform.machine()}": {"url": f"{outer.base}/pkg/good", "signature": signature}}}).encode()
                elif self.path == "/pkg/good":
                    outer.package_requests += 1
                    data = body
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def check_update_refused(program, home):
    """The package's program, given an update host, is offered an update and refuses to install it
    over the file dpkg owns, although it runs as root."""
    folder = os.path.dirname(program)
    before = hashlib.sha256(open(program, "rb").read()).hexdigest()
    work = tempfile.mkdtemp(prefix="qv-install-update-")
    server = UpdateServer(work, program)
    app = None
    try:
        app = Served(["/usr/bin/quorrelin", "--test-hooks"], home)
        status, _ = app.post("/__test/update_settings", {"host": server.base, "publicKey": server.public_key})
        _, offered = app.post("/shell/update_check")
        check("package: the program given an update host is offered the update",
              status == 200 and isinstance(offered, dict) and (offered.get("value") or {}).get("version") == "99.0.0",
              f"{status} {offered}")
        _, reply = app.post("/shell/update_install")
        error = reply.get("error", "") if isinstance(reply, dict) else str(reply)
        check("package: the updater refuses, as root, to replace the package's program, naming what to do",
              isinstance(reply, dict) and reply.get("ok") is False and program in error
              and "Update Quorrelin with whatever installed it." in error, str(reply))
        left = [n for n in os.listdir(folder) if n.startswith(".quorrelin-update-")]
        check("package: nothing was fetched or written",
              server.package_requests == 0 and not left
              and hashlib.sha256(open(program, "rb").read()).hexdigest() == before,
              f"package requests {server.package_requests}, left in {folder}: {left}")
    except Exception as e:  # noqa: BLE001
        check("package: the updater refuses, as root, to replace the package's program, naming what to do", False, str(e))
    finally:
        if app:
            app.stop()
        server.close()
        shutil.rmtree(work, ignore_errors=True)


def debian_package(deb):
    version = re.search(r"project\(quorrelin VERSION ([0-9.]+)",
                        open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8").read()).group(1)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check("package: scripts/package makes quorrelin_<version>_<arch>.deb",
          os.path.basename(deb) == f"quorrelin_{version}_{arch}.deb" and os.path.isfile(deb), deb)
    if not os.path.isfile(deb):
        return
    if os.geteuid() != 0:
        check("package: the install test runs as root (apt-get installs the package)", False, "not root")
        return
    # lintian takes the longest: it reads the package while the rest runs.
    lintian = subprocess.Popen(["lintian", "--fail-on", "error", deb], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)

    files = [re.sub(r"^\./", "/", line.split()[5]).rstrip("/") for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines()]
    files = [f for f in files if f]
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout.strip()

    if installed_now():  # left by an earlier run that stopped half-way
        run(APT + ["purge", "quorrelin"])
    home = tempfile.mkdtemp(prefix="qv-install-user-")
    data = os.path.join(home, ".quorrelin")
    os.makedirs(os.path.join(data, "config"))
    with open(os.path.join(data, "config", "tags.json"), "w") as f:
        f.write('{"/home/user/a.txt": ["work"]}')
    existed = {f for f in files if os.path.lexists(f)}
    env = dict(os.environ, HOME=home, DEBIAN_FRONTEND="noninteractive")
    try:
        before = snapshot(home)
        r = run(APT + ["install", "--no-install-recommends", deb], env=env)
        check("package: apt-get install ./quorrelin_*.deb installs it",
              r.returncode == 0 and package_status() == "install ok installed", r.stdout[-2000:] + r.stderr[-2000:])
        check("package: install leaves the user's data folder untouched", snapshot(home) == before)
        installed = run(["dpkg-query", "-L", "quorrelin"]).stdout.split()
        check("package: dpkg lists the files the package carries", sorted(set(installed) - {"/."}) == sorted(files),
              f"{sorted(set(installed) ^ set(files))}")

        copyright_text = open("/usr/share/doc/quorrelin/copyright", encoding="utf-8").read()
        licences = set(re.findall(r"^License: (\S+)", copyright_text, re.M))
        check("package: the copyright file names the licences of what it carries",
              {"proprietary", "MIT", "BSD-3-Clause", "curl"} <= licences
              and re.search(r"^Files: usr/lib/quorrelin/libonnxruntime\.so\.1\nCopyright: .*\nLicense: MIT$",
                            copyright_text, re.M) is not None, str(sorted(licences)))
        check_layout("package", "/usr")
        check("package: the quorrelin command is on PATH", shutil.which("quorrelin") == "/usr/bin/quorrelin",
              str(shutil.which("quorrelin")))
        entry = "/usr/share/applications/quorrelin.desktop"
        check_desktop_entry("package", entry, "/usr/bin/quorrelin")
        program = "/usr/lib/quorrelin/quorrelin"
        # Every library the program links is the Depends line's, as dpkg-shlibdeps read it.
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", run(["readelf", "-d", program]).stdout)
        cache = run(["ldconfig", "-p"]).stdout
        found = {n: set(re.findall(rf"^\s+{re.escape(n)} \(.*\) => (\S+)$", cache, re.M)) for n in needed}
        for paths in found.values():  # dpkg may list a library under /lib or /usr/lib
            paths |= {p[4:] if p.startswith("/usr/lib/") else "/usr" + p for p in paths}
        owners = {}
        for line in run(["dpkg-query", "-S"] + sorted(set().union(*found.values()))).stdout.splitlines():
            packages, _, path = line.rpartition(": ")
            owners[path] = {p.split(":")[0] for p in packages.split(", ")}
        depended = {d.split()[0] for d in depends.split(",") if d.strip()}
        missing = [n for n in needed if not set().union(*(owners.get(p, set()) for p in found[n])) & depended]
        check("package: Depends names a package for every library the program links",
              bool(needed) and not missing, f"not covered: {missing}; Depends: {depends}")

        # Started as a launcher starts it: the entry's command without its field codes.
        _, fields = desktop_fields(entry)
        command = [a for a in shlex.split(fields.get("Exec", "")) if not re.fullmatch(r"%[fFuUick]", a)]
        check_serves_and_lists("package", command, home)
        check_update_refused(program, home)

        before = snapshot(home)
        r = run(APT + ["remove", "quorrelin"], env=env)
        # dpkg keeps its record of a removed package's maintainer scripts until a purge; no file of the
        # package stays.
        check("package: apt-get remove quorrelin removes it",
              r.returncode == 0 and package_status().split()[-1:] in ([], ["not-installed"], ["config-files"]),
              r.stdout[-2000:] + r.stderr[-2000:] + package_status())
        left = [f for f in files if f not in existed and os.path.lexists(f)]
        check("package: remove leaves none of the package's files behind", not left, str(left))
        check("package: remove leaves the user's data folder untouched", snapshot(home) == before)
    finally:
        if installed_now():
            run(APT + ["purge", "quorrelin"])
        shutil.rmtree(home, ignore_errors=True)
        out, _ = lintian.communicate()
        errors = [line for line in out.splitlines() if line.startswith("E:")]
        check("package: lintian reports no error", lintian.returncode == 0 and not errors, out[-3000:])
        print(out, end="")


def main():
    cmake_install()
    deb = sys.argv[1] if len(sys.argv) > 1 else ""
    debian_package(deb)
    return finish("55-install", "install", results)


if __name__ == "__main__":
    sys.exit(main())
