"""More arrivals than the count, started at once on three members: the
first N in the cluster's order of arrival (create revision) pass, the one
told "left 0" among them, and each one beyond them is counted in the next
episode and says so, with no negative number."""

import secrets

import pytest

from harness.etcd import FAILED, SUCCEED, TIME_OUT, b64, finish, gateway, progress

COUNT, STARTED, TIMEOUT = 3, 5, 4
ROUNDS = 10


def test_the_first_by_arrival_pass_and_the_others_count_in_the_next_episode(spawn, cluster):
    cluster3 = cluster(3)
    urls = [m.client_url for m in cluster3.members]
    for round_ in range(ROUNDS):
        name = f"ov{round_}"
        # Each talks to another member first.
        procs = [spawn(COUNT, TIMEOUT, name=name,
                       endpoints=",".join(urls[i % 3:] + urls[:i % 3]))
                 for i in range(STARTED)]
        results = [finish(p) for p in procs]
        passed = sorted(r.lines for r in results if r.status == 0)
        stayed = sorted(r.lines for r in results if r.status != 0)
        # Those beyond the count arrived either in the first episode, past
        # its N, or in the next, after its release: either way the next
        # episode's first and second, which never completes.
        assert (passed, stayed) == (
            [[progress(i, COUNT), SUCCEED] for i in range(1, COUNT + 1)],
            [[progress(i, COUNT), TIME_OUT, FAILED] for i in range(1, STARTED - COUNT + 1)]), (
            round_, [(r.status, r.lines, r.stderr) for r in results])


# Arrivals put by hand, each at a revision of its own, as g000..g127 (after
# any participant's ID in key order), and a participant that arrives last,
# with the first by key: 129 arrivals of count 64. The first 64 to arrive
# lie in `runs` runs of keys; 63 runs fit in a release of etcd's 128
# operations, and 64 do not: the first 64 by key then pass instead, the
# participant among them.
@pytest.mark.parametrize("runs,passes", [(63, False), (64, True)])
def test_more_runs_than_a_transaction_holds(spawn, cluster, runs, passes):
    member = cluster()
    endpoints = [member.endpoints]
    n = 64
    lease = secrets.randbits(62) + 1
    gateway(endpoints, "/v3/lease/grant", {"TTL": 60, "ID": lease})
    first = list(range(0, 2 * runs, 2))
    first += [2 * runs - 1] * (n - len(first))  # joins the run before it
    order = first + [i for i in range(2 * n) if i not in first]
    for i in order:
        gateway(endpoints, "/v3/kv/put", {"key": b64(f"/flockgate/t/arrived/g{i:03d}"),
                                          "value": b64(str(n)), "lease": lease})
    late = spawn(n, 5, endpoints=member.endpoints, name="t")
    r = finish(late)
    outcome = [SUCCEED] if passes else [TIME_OUT, FAILED]
    assert (r.status, r.lines) == (0 if passes else 1, [progress(1, n)] + outcome), r.stderr
    gateway(endpoints, "/v3/lease/revoke", {"ID": lease})
