"""Cases of a script-driven test suite, written as JUnit XML for the test command's total."""
import os
import xml.etree.ElementTree as ET

cases = []  # (name, failure text or None)


def check(name, ok, detail=""):
    cases.append((name, None if ok else (detail or "failed")))


def finish(suite_name, classname, results):
    """Writes <results>/<suite_name>.xml, prints one line per case; the exit status."""
    suite = ET.Element("testsuite", name=suite_name, tests=str(len(cases)),
                       failures=str(sum(1 for _, f in cases if f)))
    for name, failure in cases:
        tc = ET.SubElement(suite, "testcase", classname=classname, name=name)
        if failure:
            ET.SubElement(tc, "failure", message=failure)
    ET.ElementTree(suite).write(os.path.join(results, suite_name + ".xml"), encoding="utf-8", xml_declaration=True)
    for name, failure in cases:
        print(("ok   " if not failure else "FAIL ") + name + ("" if not failure else ": " + failure))
    return 1 if any(f for _, f in cases) else 0
