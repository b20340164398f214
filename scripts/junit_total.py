#!/usr/bin/env python3
"""Adds up the JUnit XML results of every suite and prints 'N passed, N failed'.

With --has-failures DIR SUITE it only answers whether the results SUITE wrote (DIR/SUITE*.xml)
hold a failure: exit 0 if so, 1 if not (no results, or only passes and skips)."""
import pathlib
import sys
import xml.etree.ElementTree as ET


def cases(path):
    """Yields 'failed', 'skipped' or 'passed' per test case; an unreadable file is one failure."""
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        print(f"unreadable results: {path.name}")
        yield "failed", None
        return
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            yield "failed", case
        elif case.find("skipped") is not None:
            yield "skipped", case
        else:
            yield "passed", case


if len(sys.argv) > 1 and sys.argv[1] == "--has-failures":
    results, suite = pathlib.Path(sys.argv[2]), sys.argv[3]
    found = any(kind == "failed" for path in results.glob(f"{suite}*.xml") for kind, _ in cases(path))
    sys.exit(0 if found else 1)

results = pathlib.Path(sys.argv[1])
extra_failures = int(sys.argv[2]) if len(sys.argv) > 2 else 0
counts = {"passed": 0, "failed": 0, "skipped": 0}
for path in sorted(results.glob("*.xml")):
    for kind, case in cases(path):
        counts[kind] += 1
        if kind == "failed" and case is not None:
            print(f"FAILED {path.stem}: {case.get('classname', '')} {case.get('name', '')}")
failed = counts["failed"] + extra_failures
line = f"{counts['passed']} passed, {failed} failed"
if counts["skipped"]:
    line += f", {counts['skipped']} skipped"
print(line)
sys.exit(1 if failed else 0)
