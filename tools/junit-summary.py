"""Sums up CTest's JUnit reports: one line per build, the failed and the
skipped cases by name, and one closing line over all of them.

usage: python3 tools/junit-summary.py BUILD=REPORT.xml...
Exits 1 when a report is missing or unreadable, or holds a failed case.
"""

import sys
import xml.etree.ElementTree as ElementTree


def read_report(path):
    """(passed, failed, skipped) lists of case names from one report."""
    passed, failed, skipped = [], [], []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        name = case.get("name")
        if case.find("failure") is not None or case.find("error") is not None:
            failed.append(name)
        elif case.find("skipped") is not None or case.get("status") in ("notrun", "disabled"):
            skipped.append(name)
        else:
            passed.append(name)
    return passed, failed, skipped


def main(args):
    totals = [0, 0, 0]
    good = True
    for arg in args:
        build, _, path = arg.partition("=")
        try:
            passed, failed, skipped = read_report(path)
        except (OSError, ElementTree.ParseError) as error:
            print(f"{build}: no test report ({error})")
            good = False
            continue
        print(f"{build}: {len(passed)} passed, {len(failed)} failed, {len(skipped)} skipped")
        for name in failed:
            print(f"  FAILED  {name}")
        for name in skipped:
            print(f"  skipped {name}")
        for i, cases in enumerate((passed, failed, skipped)):
            totals[i] += len(cases)
        good = good and not failed
    print("tests: %d passed, %d failed, %d skipped" % tuple(totals))
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
