"""Sums up CTest's JUnit reports: one line per build, the failed and the
skipped cases by name, and one closing line over all of them.

A pytest module whose cases run in one process (or a few) has an entry of
its own for that run (etcd/test_options or etcd/test_auth:1, beside
etcd/test_options::<case>; cmake/FlockgatePytest.cmake): it is no case, and
counts only when it failed.
A case that did not run because such a run failed counts as failed.

usage: python3 tools/junit-summary.py BUILD=REPORT.xml...
Exits 1 when a report is missing or unreadable, or holds a failed case.
"""

import sys
import xml.etree.ElementTree as ElementTree


# CTest's reason for an entry it did not start since a fixture's setup failed.
FIXTURE_FAILED = "Fixture dependency failed"


def read_report(path):
    """(passed, failed, skipped) lists of case names from one report."""
    passed, failed, skipped = [], [], []
    cases = list(ElementTree.parse(path).getroot().iter("testcase"))
    runs = {c.get("name").partition("::")[0] for c in cases if "::" in c.get("name")}
    for case in cases:
        name = case.get("name")
        skip = case.find("skipped")
        if case.find("failure") is not None or case.find("error") is not None \
                or skip is not None and skip.get("message") == FIXTURE_FAILED:
            failed.append(name)
        elif "::" not in name and name.partition(":")[0] in runs:
            continue
        elif skip is not None or case.get("status") in ("notrun", "disabled"):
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
