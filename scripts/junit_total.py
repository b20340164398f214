#!/usr/bin/env python3
"""Adds up the JUnit XML results of every suite and prints 'N passed, N failed'."""
import pathlib
import sys
import xml.etree.ElementTree as ET

results = pathlib.Path(sys.argv[1])
extra_failures = int(sys.argv[2]) if len(sys.argv) > 2 else 0
passed = failed = skipped = 0
for path in sorted(results.glob("*.xml")):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        print(f"unreadable results: {path.name}")
        failed += 1
        continue
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
            print(f"FAILED {path.stem}: {case.get('classname', '')} {case.get('name', '')}")
        elif case.find("skipped") is not None:
            skipped += 1
        else:
            passed += 1
failed += extra_failures
line = f"{passed} passed, {failed} failed"
if skipped:
    line += f", {skipped} skipped"
print(line)
sys.exit(1 if failed else 0)
