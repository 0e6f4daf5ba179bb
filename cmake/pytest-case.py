"""The two CTest entries of a pytest module run as one process
(cmake/FlockgatePytest.cmake): the file's run, and the report of one case
from what that run wrote.

usage: pytest-case.py run RESULTS.xml COMMAND...
       pytest-case.py report RESULTS.xml NODE_ID

run      runs COMMAND (pytest, writing its JUnit file to RESULTS.xml, maybe
         behind a prefix) and passes when pytest ran the cases, whether or
         not they passed: each case's entry says that. Exits 77 (skipped)
         when COMMAND did, noting why for the cases' entries.
report   prints the case's outcome, its failure and its captured output, and
         exits 0 (passed), 1 (failed or missing) or 77 (skipped).
"""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

SKIPPED = 77
# Pytest's statuses: 0 all passed, 1 some failed; anything else means the
# cases did not all run (interrupted, an internal or usage error, none found).
RAN = (0, 1)


def skip_note(results):
    return results + ".skipped"


def run(results, command):
    for stale in (results, skip_note(results)):
        if os.path.exists(stale):
            os.unlink(stale)
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False)
    output = proc.stdout.decode("utf-8", "replace")
    sys.stdout.write(output)
    if proc.returncode == SKIPPED:
        with open(skip_note(results), "w", encoding="utf-8") as note:
            note.write(output)
        return SKIPPED
    if proc.returncode in RAN and os.path.exists(results):
        return 0
    print(f"pytest-case: the file's cases did not all run (exit {proc.returncode})")
    return 1


def junit_address(node_id):
    """The classname and name that pytest's JUnit file gives a test id:
    etcd/test_x.py::test_y[a::b] is etcd.test_x and test_y[a::b]."""
    path, bracket, params = node_id.partition("[")
    names = path.split("::")
    names[0] = re.sub(r"\.py$", "", names[0].replace("/", "."))
    names[-1] += bracket + params
    return ".".join(names[:-1]), names[-1]


# The heading of a part of what pytest captured: "---- Captured Out ----".
HEADING = re.compile(r"^-+ Captured [\w ]+ -+$")


def captured(text):
    """The parts of a case's captured output that hold something, each with
    its heading."""
    sections, current = [], []
    for line in text.splitlines():
        if HEADING.match(line) and current:
            sections.append(current)
            current = []
        current.append(line)
    sections.append(current)
    return ["\n".join(s).rstrip() for s in sections
            if any(line.strip() for line in s if not HEADING.match(line))]


def report(results, node_id):
    if os.path.exists(skip_note(results)):
        with open(skip_note(results), encoding="utf-8") as note:
            sys.stdout.write(note.read())
        return SKIPPED
    try:
        root = ElementTree.parse(results).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"{node_id}: no results of the file's run ({error})")
        return 1
    classname, name = junit_address(node_id)
    cases = [c for c in root.iter("testcase")
             if c.get("classname") == classname and c.get("name") == name]
    if not cases:
        print(f"{node_id}: not among the results of the file's run; configure again")
        return 1
    outcome = "passed"
    for case in cases:
        for stream in ("system-out", "system-err"):
            for part in case.findall(stream):
                for section in captured(part.text or ""):
                    print(section)
        for kind in ("failure", "error"):
            for problem in case.findall(kind):
                print(f"{kind}: {problem.get('message', '')}")
                if problem.text:
                    print(problem.text.rstrip())
                outcome = "FAILED"
    skipped = [c.find("skipped") for c in cases if c.find("skipped") is not None]
    if outcome == "passed" and skipped:
        print(f"SKIPPED: {skipped[0].get('message', '')}")
        outcome = "skipped"
    took = sum(float(c.get("time", 0)) for c in cases)
    print(f"{node_id} {outcome} in {took:.2f} s")
    return {"passed": 0, "skipped": SKIPPED}.get(outcome, 1)


def main(args):
    if len(args) >= 3 and args[0] == "run":
        return run(args[1], args[2:])
    if len(args) == 3 and args[0] == "report":
        return report(args[1], args[2])
    print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
