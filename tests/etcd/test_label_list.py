"""Labels and --list: each arrival carries who it is (--label, else
FLOCKGATE_LABEL, else HOST:PID), --list prints the live arrivals of a
barrier with read permission alone, and a participant that times out names
on stderr the arrivals it waited with and how many were missing. What
others wrote never reaches a terminal as control characters."""

import re
import secrets
import signal
import socket
import subprocess
import time

import pytest

from harness.etcd import (BIN, FAILED, PASSWORD, REQUEST_FAILED, SUCCEED, TIME_OUT,
                          clean_env, finish, progress, run, wait_arrivals)

LINE = re.compile(r"^(?P<label>[^\t]*)\t(?P<count>[^\t]*)\t(?P<waited>[^\t]*)$")


def listing(endpoints, name, env=None, *extra):
    """--list's status, its lines split into their fields, and stderr; the
    bytes of stdout are checked to hold nothing a terminal would act on."""
    r = subprocess.run([BIN, "--endpoints", endpoints, "--name", name, "--list", *extra],
                       stdin=subprocess.DEVNULL, capture_output=True, env=clean_env(env),
                       timeout=60)
    assert not re.search(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", r.stdout), r.stdout
    text = r.stdout.decode("utf-8")  # valid UTF-8, or this raises
    rows = []
    for line in text.splitlines():
        match = LINE.match(line)
        assert match, line
        rows.append(match.groupdict())
    return r.returncode, rows, r.stderr.decode(errors="replace")


def test_list_names_each_arrival_by_its_label(cluster, barrier):
    """The option wins over the variable, the variable over the default,
    HOST:PID; the lines come in the order of arrival with each one's count
    and the whole seconds it has waited."""
    member = cluster()
    t = barrier(member)
    first = t.start("--label", "build amd64", 4, 60, env={"FLOCKGATE_LABEL": "loses to the option"})
    t.wait_arrivals(1)
    second = t.start(4, 60, env={"FLOCKGATE_LABEL": "ci: test (3.11)"})
    t.wait_arrivals(2)
    third = t.start(4, 60)
    t.wait_arrivals(3)
    time.sleep(2.5)
    status, rows, stderr = listing(member.endpoints, "t")
    assert (status, stderr) == (0, "")
    assert [(r["label"], r["count"]) for r in rows] == [
        ("build amd64", "4"), ("ci: test (3.11)", "4"),
        (f"{socket.gethostname()}:{third.pid}", "4")]
    waited = [int(r["waited"]) for r in rows]
    assert waited == sorted(waited, reverse=True) and 2 <= waited[-1] <= waited[0] <= 30, rows
    # Another barrier's list is empty, and listing wrote nothing.
    keys = member.keys()
    assert listing(member.endpoints, "other")[:2] == (0, [])
    assert member.keys() == keys
    last = t.run(4, 60)
    assert last.lines == [progress(4, 4), SUCCEED]
    for proc in (first, second, third):
        assert finish(proc).lines[-1] == SUCCEED
    assert listing(member.endpoints, "t")[:2] == (0, [])
    t.assert_nothing_left()


def test_what_others_wrote_is_shown_harmless(cluster):
    """Anyone who may write the barrier's keys may write any label/ID:
    escape sequences, C1 controls, bytes that are not UTF-8 and a label far
    longer than a participant may give are shown as '?' and cut; an
    arrival without a label (a participant of a release before labels)
    shows '?' for what it lacks."""
    member = cluster()
    hostile = "\x1b]0;owned\x07\x1b[2J\u009b31m\r\ttab\udcff" + "x" * 4000
    member.ctl("put", "/flockgate/t/arrived/00000000000000a1", "2")
    member.ctl("put", "/flockgate/t/label/00000000000000a1", f"{int(time.time() * 1000)} {hostile}")
    member.ctl("put", "/flockgate/t/arrived/00000000000000a2", "\x1b[2J")
    member.ctl("put", "/flockgate/t/arrived/00000000000000a3", "2")
    member.ctl("put", "/flockgate/t/label/00000000000000a3", "not a record\x1b[2J")
    status, rows, _ = listing(member.endpoints, "t")
    assert status == 0 and len(rows) == 3, rows
    assert rows[0]["label"].startswith("?]0;owned??[2J??") and rows[0]["count"] == "2"
    assert len(rows[0]["label"].encode()) <= 128 and rows[0]["label"].endswith("x")
    assert rows[1] == {"label": "?", "count": "?", "waited": "?"}
    assert rows[2] == {"label": "?", "count": "2", "waited": "?"}


# Labels refused before anything is sent: one line on stderr, status 2.
BAD_LABELS = {
    "empty-option": (["--label", ""], {}),
    "too-long-option": (["--label", "l" * 129], {}),
    "too-long-variable": ([], {"FLOCKGATE_LABEL": "l" * 129}),
}


@pytest.mark.parametrize("case", BAD_LABELS)
def test_bad_label(cluster, case):
    member = cluster(shared=True)
    args, env = BAD_LABELS[case]
    r = run(*args, 2, 1, endpoints=member.endpoints, env=env)
    assert r.status == 2 and r.lines == [] and len(r.stderr.splitlines()) == 1, r
    assert "l" * 129 not in r.stderr
    assert member.keys() == [] and member.leases() == []


def test_labels_of_the_longest_length_and_an_empty_variable(cluster, barrier):
    """128 bytes is allowed; an empty FLOCKGATE_LABEL counts as unset."""
    member = cluster()
    t = barrier(member)
    longest = "é" * 64
    waiter = t.start("--label", longest, 3, 60)
    t.wait_arrivals(1)
    other = t.start(3, 60, env={"FLOCKGATE_LABEL": ""})
    t.wait_arrivals(2)
    _, rows, _ = listing(member.endpoints, "t")
    assert [r["label"] for r in rows] == [longest, f"{socket.gethostname()}:{other.pid}"]
    t.run(3, 60)
    assert finish(waiter).lines[-1] == SUCCEED and finish(other).lines[-1] == SUCCEED


def test_a_time_out_names_who_waited_and_how_many_were_missing(cluster, barrier):
    """Its lines on stdout stay flockgate's; stderr adds one line."""
    member = cluster()
    t = barrier(member)
    waiters = [t.start("--label", label, 5, 60) for label in ("deploy-a", "deploy-b")]
    t.wait_arrivals(2)
    late = t.run("--label", "deploy-c", 5, 3, env={"FLOCKGATE_LABEL": "not this one"})
    assert (late.status, late.lines) == (1, [progress(3, 5), TIME_OUT, FAILED]), late
    shown = [line for line in late.stderr.splitlines() if "timed out" in line]
    assert len(shown) == 1, late.stderr
    # The others in the order they arrived.
    assert re.fullmatch(r"flockgate-etcd: timed out waiting with deploy-(a|b), deploy-(a|b); "
                        r"2 of 5 missing", shown[0]), shown
    assert "deploy-a" in shown[0] and "deploy-b" in shown[0]
    alone = barrier(member, "alone").run(2, 2)
    assert alone.lines[-2:] == [TIME_OUT, FAILED]
    assert "flockgate-etcd: timed out alone; 1 of 2 missing" in alone.stderr.splitlines()
    for proc in waiters:
        proc.kill()
        finish(proc)


@pytest.mark.parametrize("round_", range(3))
def test_two_that_time_out_together_name_each_other(cluster, tmp_path, round_):
    """Started together by one shell, they withdraw an instant apart: the
    first to go names the other, who was still waiting then. Both read
    after both had gone, and both said "alone" (5 of 5 times)."""
    member = cluster(shared=True)
    one = (f'"$0" --endpoints {member.endpoints} --name together{round_} --label left-$1 5 2 '
           f'>/dev/null 2>{tmp_path}/$1')
    subprocess.run(["sh", "-c", f'set -- a; {one} & set -- b; {one}; wait', BIN],
                   stdin=subprocess.DEVNULL, env=clean_env(), timeout=60, check=False)
    shown = [next(line for line in (tmp_path / who).read_text().splitlines() if "timed out" in line)
             for who in "ab"]
    named = [line for line, other in zip(shown, ("left-b", "left-a")) if other in line]
    assert named, shown
    assert all(line.endswith("; 3 of 5 missing") for line in named), shown


def test_a_reader_may_list_but_not_arrive(spawn, cluster):
    """With etcd's users on, a user whose role may only read /flockgate/a/
    lists its arrivals, and writes nothing: no key, no lease. It may not
    arrive either, also on an etcd that checks no permission inside a
    nested transaction (3.4.23): the arrival writes at its top level too."""
    auth_member = cluster(auth=True)
    reader_password = "carol-" + secrets.token_hex(8)
    for command in (["role", "add", "reader-a"],
                    ["role", "grant-permission", "reader-a", "read", "/flockgate/a/",
                     "--prefix=true"],
                    ["user", "add", f"carol:{reader_password}"],
                    ["user", "grant-role", "carol", "reader-a"]):
        auth_member.ctl(*command)
    alice = {"ETCDCTL_USER": "alice", "ETCDCTL_PASSWORD": PASSWORD}
    carol = {"ETCDCTL_USER": "carol", "ETCDCTL_PASSWORD": reader_password}
    waiter = spawn("--label", "alice's job", 2, 60, endpoints=auth_member.endpoints, name="a",
                   env=alice)
    wait_arrivals(auth_member, "a", 1)
    keys, leases = auth_member.keys(), auth_member.leases()
    status, rows, stderr = listing(auth_member.endpoints, "a", carol)
    assert (status, [(r["label"], r["count"]) for r in rows]) == (0, [("alice's job", "2")]), stderr
    assert reader_password not in stderr
    # Another barrier is not carol's to read.
    status, rows, stderr = listing(auth_member.endpoints, "b", carol)
    assert (status, rows) == (1, []) and "permission denied" in stderr, stderr
    assert auth_member.keys() == keys and auth_member.leases() == leases
    intruder = run(2, 30, endpoints=auth_member.endpoints, name="a", env=carol)
    assert (intruder.status, intruder.lines) == (1, [REQUEST_FAILED, FAILED]), intruder
    assert "permission denied" in intruder.stderr, intruder
    assert auth_member.keys() == keys
    last = run(2, 30, endpoints=auth_member.endpoints, name="a", env=alice)
    assert last.lines == [progress(2, 2), SUCCEED]
    assert finish(waiter).lines == [progress(1, 2), SUCCEED]


def test_list_refuses_the_two_numbers(cluster):
    member = cluster(shared=True)
    r = run("--list", 2, 1, endpoints=member.endpoints)
    assert r.status == 2 and r.lines == [] and len(r.stderr.splitlines()) == 1, r


def test_list_of_an_unreachable_cluster_fails_with_its_cause():
    r = subprocess.run([BIN, "--endpoints", "http://127.0.0.1:1", "--list"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       env=clean_env(), timeout=60)
    assert r.returncode == 1 and r.stdout == "" and "127.0.0.1:1" in r.stderr, r


def test_list_ends_at_once_on_a_signal():
    """A list that waits on an unreachable cluster, ended with SIGTERM: at
    once, status 1 and the cause; it took no signal at all before."""
    proc = subprocess.Popen([BIN, "--endpoints", "http://127.0.0.1:1", "--list"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=clean_env())
    try:
        time.sleep(1)  # past its start, in its calls' retries
        signalled = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        elapsed = time.monotonic() - signalled
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out) == (1, b""), err
    assert b"--list interrupted" in err
    assert elapsed < 2, f"it ended {elapsed:.1f} s after the signal"


def test_a_list_that_cannot_be_written_fails(cluster, barrier):
    """To /dev/full: the list is lost, and it exited 0 with no word."""
    member = cluster(shared=True)
    t = barrier(member, "unwritten")
    waiter = t.start("--label", "held", 2, 60)
    t.wait_arrivals(1)
    with open("/dev/full", "wb") as full:
        r = subprocess.run([BIN, "--endpoints", member.endpoints, "--name", "unwritten",
                            "--list"], stdin=subprocess.DEVNULL, stdout=full,
                           stderr=subprocess.PIPE, env=clean_env(), timeout=60)
    waiter.kill()
    finish(waiter)
    assert r.returncode == 1, r.stderr
    assert b"writing standard output: No space left on device" in r.stderr
