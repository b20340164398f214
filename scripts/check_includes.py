#!/usr/bin/env python3
"""Checks that every `#include "module/..."` in src/ follows the module graph.

Each module may use itself and the modules listed for it; a quoted include of any other module
is reported with its file and line. A module's test hooks live in its testing.hpp, which in src/
only that module's own .cpp files (those that define the hooks) may include. Exits 1 when one is
found. With --junit PATH it also writes a
JUnit file with one case per module.
"""
import argparse
import pathlib
import re
import sys
from xml.sax.saxutils import escape, quoteattr

# Who may include whom. core is the bottom and uses nothing of ours; shell, at the top, may use
# everything.
ALLOWED = {
    "core": set(),
    "platform": {"core"},
    "text": {"core"},
    "files": {"core", "platform"},
    "scan": {"core", "files", "platform", "text"},
    "index": {"core", "scan", "text"},
    "organize": {"core", "files", "index", "text"},
    "ipc": {"core", "platform", "text", "files", "scan", "index", "organize"},
    "shell": {"core", "platform", "text", "files", "scan", "index", "organize", "ipc"},
}

# Edges against the graph that are known and on their way out, each as (file, included header).
# Every entry must still occur: one that no longer does is reported, so the list only shrinks.
KNOWN: set = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
# The header of a module's test hooks.
TEST_HOOKS = "testing.hpp"


def scan(src: pathlib.Path):
    """Yields (file, line number, including module, included header, included module)."""
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".h", ".cc", ".inc"} or not path.is_file():
            continue
        rel = path.relative_to(src)
        module = rel.parts[0]
        if module not in ALLOWED:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            header = m.group(1)
            target = header.split("/", 1)[0] if "/" in header else module
            if target in ALLOWED:
                yield rel.as_posix(), number, module, header, target


def check(src: pathlib.Path):
    """Returns {module: [problem text]} for every module."""
    problems = {m: [] for m in ALLOWED}
    seen_known = set()
    for rel, number, module, header, target in scan(src):
        if header.endswith("/" + TEST_HOOKS) and (target != module or not rel.endswith(".cpp")):
            problems[module].append(f"src/{rel}:{number}: {header} holds test hooks; only the .cpp files of {target} "
                                    "may include it")
            continue
        if target == module or target in ALLOWED[module]:
            continue
        if (rel, header) in KNOWN:
            seen_known.add((rel, header))
            continue
        problems[module].append(f"src/{rel}:{number}: {module} may not include {header} ({target})")
    for rel, header in sorted(set(KNOWN) - seen_known):
        module = rel.split("/", 1)[0]
        problems.setdefault(module, []).append(
            f"src/{rel}: no longer includes {header}; remove it from the known list")
    return problems


def write_junit(path: pathlib.Path, problems):
    failures = sum(1 for p in problems.values() if p)
    cases = []
    for module, found in problems.items():
        name = quoteattr(f"{module} follows the module graph")
        if found:
            text = escape("\n".join(found))
            cases.append(f'<testcase classname="includes" name={name}>'
                         f'<failure message="include against the module graph">{text}</failure></testcase>')
        else:
            cases.append(f'<testcase classname="includes" name={name}/>')
    path.write_text('<?xml version="1.0" encoding="UTF-8"?>\n'
                    f'<testsuite name="includes" tests="{len(cases)}" failures="{failures}">\n'
                    + "\n".join(cases) + "\n</testsuite>\n", encoding="utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", default=str(pathlib.Path(__file__).resolve().parent.parent / "src"))
    parser.add_argument("--junit", help="write a JUnit XML file here")
    args = parser.parse_args()
    problems = check(pathlib.Path(args.src))
    if args.junit:
        write_junit(pathlib.Path(args.junit), problems)
    found = [p for ps in problems.values() for p in ps]
    for p in found:
        print(p, file=sys.stderr)
    print(f"includes: {len(found)} against the module graph, {len(KNOWN)} known and listed")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
