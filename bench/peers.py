#!/usr/bin/env python3
"""The program's commands beside the command-line tools people already use, interleaved.

    python3 bench/peers.py [--bin build/quorrelin] [--dir /tmp/qv-peers] [--reps 5]
                           [--rows list,name,...] [--files 200000] [--big-mib 1024]

Ours is timed as the page sees it: `quorrelin --serve` is started once, and each command is a
`POST /ipc/<name>` on the loopback host, timed from the request until the whole JSON reply has
been read and the event stream has delivered every event the reply says came before it. The
peers are the Debian packages that scripts/setup installs, run with their output thrown away.

Each repetition runs every row, ours and the peer one after the other (which goes first
alternates), so that a busy machine slows both sides of a row alike; the table shows the median
of each side and the median of the per-repetition ratios.

The trees are generated under --dir (kept between runs and remade when the sizes differ; never
inside the repository): a tree of --files files in folders several levels deep with names in many
scripts, text and binary contents and some copies of the same file; one folder of 100,000 empty
files; one file of --big-mib MiB. Every row is run once before timing so that the page cache is
warm.
"""
import argparse
import http.client
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

WORDS = [
    "report", "budget", "Notes", "draft", "archive", "photo", "Meeting", "summary", "invoice", "plan",
    "отчёт", "бюджет", "заметки", "σημειώσεις", "έκθεση", "報告書", "会议记录", "写真", "보고서", "تقرير",
    "résumé", "Straße", "data", "README", "config", "index", "ÜBERSICHT", "café", "naïve", "log",
    "दस्तावेज़", "รายงาน", "דוח", "Ελλάδα", "Привет",
]
TEXT_EXT = ["txt", "md", "log", "json", "py", "csv", "rs", "html", "cpp", "yaml"]
OTHER_EXT = ["bin", "png", "dat", "jpg", "zip"]

# What each row searches for: common enough to give a long reply, rare enough to be a search.
NAME_PATTERN = "report"
CONTENT_PATTERN = "quarterly"

ROWS = ["list", "name", "content", "blake3", "storage", "duplicates", "sha256", "trash"]
GOALS = {"list": 1.0, "name": 0.5, "content": 0.8, "blake3": 1.0, "storage": 0.5, "duplicates": 0.3,
         "sha256": 0.25, "trash": 1.0}


# ---- the trees ------------------------------------------------------------------------------


def text_block(rng, size):
    words = WORDS + ["the", "and", "of", "to", "in", "for", "with", "on", "at", "by"] * 3
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
        if rng.random() < 0.01:
            line += " Quarterly figures"
        out.append(line)
        n += len(line.encode()) + 1
    return ("\n".join(out) + "\n").encode()


def make_tree(root, files, seed=7):
    rng = random.Random(seed)
    blocks = [text_block(rng, 256 * 1024) for _ in range(32)]
    noise = [rng.randbytes(256 * 1024) for _ in range(8)]
    folders = []
    # Folders about 100 files each, up to five levels deep.
    for i in range(max(1, files // 100)):
        depth = rng.randint(1, 5)
        parts = [f"{rng.choice(WORDS)}-{i}-{d}" for d in range(depth)]
        if rng.random() < 0.03:
            parts[0] = "." + parts[0]
        folders.append(os.path.join(root, *parts))
    made = []
    for i in range(files):
        folder = folders[i % len(folders)]
        if i < len(folders):
            os.makedirs(folder, exist_ok=True)
        text = rng.random() < 0.7
        ext = rng.choice(TEXT_EXT if text else OTHER_EXT)
        name = f"{rng.choice(WORDS)} {rng.choice(WORDS)}-{i}.{ext}"
        if rng.random() < 0.02:
            name = "." + name
        path = os.path.join(folder, name)
        if made and rng.random() < 0.05:
            shutil.copyfile(rng.choice(made), path)  # duplicates
            continue
        size = rng.randint(200, 12 * 1024) if rng.random() < 0.9 else rng.randint(12 * 1024, 160 * 1024)
        pool = blocks if text else noise
        src = rng.choice(pool)
        start = rng.randint(0, len(src) - size)
        with open(path, "wb") as f:
            f.write(src[start:start + size])
        if len(made) < 20000:
            made.append(path)


def make_big_folder(root, entries):
    os.makedirs(root, exist_ok=True)
    for i in range(entries):
        ext = TEXT_EXT[i % len(TEXT_EXT)] if i % 3 else OTHER_EXT[i % len(OTHER_EXT)]
        open(os.path.join(root, f"file-{i:06d}.{ext}"), "wb").close()


def make_big_file(path, mib):
    rng = random.Random(11)
    chunk = rng.randbytes(1 << 20)
    with open(path, "wb") as f:
        for i in range(mib):
            f.write(chunk[i % 997:] + chunk[: i % 997])


def ensure_trees(base, files, big_mib):
    os.makedirs(base, exist_ok=True)
    stamp = os.path.join(base, "stamp.json")
    want = {"files": files, "big_mib": big_mib, "version": 1}
    try:
        with open(stamp) as f:
            if json.load(f) == want:
                return
    except (OSError, ValueError):
        pass
    for name in ["tree", "big-folder", "big.bin"]:
        p = os.path.join(base, name)
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.exists(p):
            os.remove(p)
    t = time.time()
    print(f"making the trees under {base} ...", file=sys.stderr, flush=True)
    make_tree(os.path.join(base, "tree"), files)
    make_big_folder(os.path.join(base, "big-folder"), 100_000)
    make_big_file(os.path.join(base, "big.bin"), big_mib)
    with open(stamp, "w") as f:
        json.dump(want, f)
    print(f"  made in {time.time() - t:.0f} s", file=sys.stderr, flush=True)


# ---- the loopback host ----------------------------------------------------------------------


class Host:
    """`quorrelin --serve` with a session key, its event stream drained on a thread."""

    def __init__(self, binary, home):
        os.makedirs(os.path.join(home, ".quorrelin/config/onboarding_done"), exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"), DISPLAY="")
        self.proc = subprocess.Popen([binary, "--serve", "--port", "0"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        for line in self.proc.stdout:
            if line.startswith("http://127.0.0.1:"):
                url = urllib.parse.urlsplit(line.strip())
                break
        else:
            raise RuntimeError("the host ended before printing its address")
        self.port = url.port
        self.origin = f"http://127.0.0.1:{self.port}"
        # The page trades the printed token for its key, which comes back in the body.
        token = urllib.parse.parse_qs(url.query)["token"][0]
        c = http.client.HTTPConnection("127.0.0.1", self.port)
        c.request("POST", "/session", headers={"Host": f"127.0.0.1:{self.port}", "Origin": self.origin,
                                               "X-QV-Token": token, "Content-Length": "0"})
        r = c.getresponse()
        self.key = json.loads(r.read())["key"]
        self.events = 0
        self.ready = False
        self.cv = threading.Condition()
        threading.Thread(target=self._drain, daemon=True).start()
        with self.cv:
            self.cv.wait_for(lambda: self.ready, timeout=10)

    def _drain(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port)
        c.request("GET", f"/events?session={self.key}")
        r = c.getresponse()
        for line in r:
            if line.startswith(b"event: ready"):
                with self.cv:
                    self.ready = True
                    self.cv.notify_all()
            elif line.startswith(b"data:"):
                with self.cv:
                    self.events += 1
                    self.cv.notify_all()

    def call(self, name, args):
        """Seconds until the reply and the events before it arrived; the reply's value."""
        body = json.dumps(args).encode()
        # A connection of its own: the host closes one left idle past its head deadline, as a
        # peer's run between two calls can be.
        conn = http.client.HTTPConnection("127.0.0.1", self.port)
        cpu = cpu_of(self.proc.pid)
        t = time.perf_counter()
        conn.request("POST", f"/ipc/{name}", body=body,
                          headers={"Origin": self.origin, "X-QV-Session": self.key,
                                   "Content-Type": "application/json"})
        r = conn.getresponse()
        text = r.read()
        conn.close()
        before = int(r.getheader("X-QV-Events", "0"))
        with self.cv:
            self.cv.wait_for(lambda: self.events >= before, timeout=600)
        elapsed = time.perf_counter() - t
        cpu = cpu_of(self.proc.pid) - cpu
        reply = json.loads(text)
        if not reply.get("ok"):
            raise RuntimeError(f"{name}: {reply.get('error')}")
        return (elapsed, cpu), reply["value"]

    def close(self):
        self.proc.terminate()
        self.proc.wait()


# ---- the rows -------------------------------------------------------------------------------


TICK = os.sysconf("SC_CLK_TCK")


def timed(cmd, **kw):
    """Wall seconds and CPU seconds (user and system) of one run of a peer."""
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    _, _, ru = os.wait4(p.pid, 0)
    p.returncode = 0
    return time.perf_counter() - t, ru.ru_utime + ru.ru_stime


def cpu_of(pid):
    """CPU seconds (user and system) that a process and its threads, ended ones too, used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def trash_victims(base, rep, side):
    folder = os.path.join(base, "trash-src", f"{side}-{rep}")
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i in range(2000):
        p = os.path.join(folder, f"item {i:04d}.txt")
        with open(p, "wb") as f:
            f.write(b"x" * (i % 97))
        paths.append(p)
    return paths


def rows(base, host, home):
    tree = os.path.join(base, "tree")
    big_folder = os.path.join(base, "big-folder")
    big = os.path.join(base, "big.bin")
    ids = iter(range(1, 1 << 30))
    peer_env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"))

    def ours(name, args):
        return lambda rep: host.call(name, args)[0]

    def peer(cmd):
        return lambda rep: timed(cmd)

    def ours_trash(rep):
        paths = trash_victims(base, rep, "ours")
        return host.call("move_to_trash_batch", {"paths": paths})[0]

    def peer_trash(rep):
        paths = trash_victims(base, rep, "peer")
        return timed(["trash-put", "--"] + paths, env=peer_env)

    return {
        "list": ("listing a 100,000-entry folder", "find -maxdepth 1 -printf",
                 ours("list_directory", {"path": big_folder}),
                 peer(["find", big_folder, "-mindepth", "1", "-maxdepth", "1", "-printf", "%f\t%s\t%T@\t%y\n"])),
        "name": ("file-name search", "fdfind -HI -i -F",
                 lambda rep: host.call("search_files", {"searchId": next(ids), "root": tree, "options": {
                     "pattern": NAME_PATTERN, "max_depth": None, "include_hidden": True}})[0],
                 peer(["fdfind", "-HI", "-i", "-F", NAME_PATTERN, tree])),
        "content": ("content search, fixed string, any case", "rg -uuu -iF -c",
                    lambda rep: host.call("search_file_content", {"taskId": next(ids), "root": tree,
                                                                  "pattern": CONTENT_PATTERN})[0],
                    peer(["rg", "-uuu", "-iF", "-c", CONTENT_PATTERN, tree])),
        "blake3": ("BLAKE3 of the big file", "b3sum",
                   ours("calculate_hash", {"path": big, "algorithm": "blake3"}), peer(["b3sum", big])),
        "storage": ("storage analysis, full depth", "gdu -n",
                    # Without a depth the command stops at 5 levels, above the tree's deepest files,
                    # which gdu counts.
                    ours("analyze_storage", {"root": tree, "maxDepth": 64}), peer(["gdu", "-n", tree])),
        "duplicates": ("duplicates", "jdupes -r",
                       lambda rep: host.call("find_duplicates", {"taskId": next(ids), "root": tree})[0],
                       peer(["jdupes", "-r", tree])),
        "sha256": ("SHA-256 of the big file", "sha256sum",
                   ours("calculate_hash", {"path": big, "algorithm": "sha256"}), peer(["sha256sum", big])),
        "trash": ("trash 2,000 files", "trash-put", ours_trash, peer_trash),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build/quorrelin")
    ap.add_argument("--dir", default="/tmp/qv-peers")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--rows", default=",".join(ROWS))
    ap.add_argument("--files", type=int, default=200_000)
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--serve-only", action="store_true",
                    help="make the trees, start the host and wait (for profiling); Ctrl-C ends it")
    o = ap.parse_args()
    chosen = [r for r in o.rows.split(",") if r]
    for r in chosen:
        if r not in ROWS:
            sys.exit(f"unknown row {r}; rows: {','.join(ROWS)}")
    base = os.path.abspath(o.dir)
    ensure_trees(base, o.files, o.big_mib)
    home = os.path.join(base, "home")
    shutil.rmtree(home, ignore_errors=True)
    shutil.rmtree(os.path.join(base, "trash-src"), ignore_errors=True)
    host = Host(os.path.abspath(o.bin), home)
    try:
        table = rows(base, host, home)
        if o.serve_only:
            print(f"host pid {host.proc.pid}", flush=True)
            for r in chosen:
                print(f"{r}: warming", flush=True)
                table[r][2](0)
            input("press Enter to end\n")
            return
        times = {r: ([], []) for r in chosen}
        for r in chosen:  # warm-up, not counted
            table[r][2](-1)
            table[r][3](-1)
        for rep in range(o.reps):
            for r in chosen:
                _, _, mine, theirs = table[r]
                if rep % 2 == 0:
                    a, b = mine(rep), theirs(rep)
                else:
                    b, a = theirs(rep), mine(rep)
                times[r][0].append(a)
                times[r][1].append(b)
            print(f"repetition {rep + 1}/{o.reps} done", file=sys.stderr, flush=True)
        print(f"{'row':<40} {'peer':<26} {'ours ms':>9} {'peer ms':>9} {'ours/peer':>10} {'goal':>6}"
              f" {'ours cpu':>9} {'peer cpu':>9} {'cpu ratio':>9}")
        for r in chosen:
            label, peer_name, _, _ = table[r]
            a, b = times[r]
            ratio = statistics.median(x[0] / y[0] for x, y in zip(a, b))
            cpu_ratio = statistics.median(x[1] / max(y[1], 1e-3) for x, y in zip(a, b))
            goal = GOALS[r]
            mark = "" if ratio <= goal else "  (misses)"
            ms = lambda v, i: statistics.median(x[i] for x in v) * 1000
            print(f"{label:<40} {peer_name:<26} {ms(a, 0):9.1f} {ms(b, 0):9.1f} {ratio:9.2f}x {goal:5.2f}x"
                  f" {ms(a, 1):9.0f} {ms(b, 1):9.0f} {cpu_ratio:8.2f}x{mark}")
    finally:
        host.close()
        shutil.rmtree(os.path.join(base, "trash-src"), ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
