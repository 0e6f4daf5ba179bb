"""The barrier through one etcd member: episodes, names that never meet,
counts that do not match, more arrivals than the count."""

from harness.etcd import FAILED, SUCCEED, TIME_OUT, finish, mismatch, progress, still_running


def test_episode_of_two_and_three(cluster, barrier):
    t = barrier(cluster())
    for n in (2, 3):
        results = t.episode(n)
        for i, r in enumerate(results, 1):
            assert (r.status, r.lines) == (0, [progress(i, n), SUCCEED]), r.stderr
        t.assert_nothing_left()


def test_two_names_never_meet(cluster, barrier):
    member = cluster()
    a, b = barrier(member, "a"), barrier(member, "b")
    waiters = [a.start(2, 30), b.start(2, 30)]
    a.wait_arrivals(1)
    b.wait_arrivals(1)
    assert still_running(waiters)
    for named, first in zip((a, b), waiters):
        second = named.run(2, 30)
        assert (second.status, second.lines) == (0, [progress(2, 2), SUCCEED])
        assert finish(first).lines == [progress(1, 2), SUCCEED]


def test_count_mismatch_fails_and_disturbs_nobody(cluster, barrier):
    t = barrier(cluster())
    waiter = t.start(3, 30)
    t.wait_arrivals(1)
    for count in (2, 4):
        odd = t.run(count, 30)
        assert (odd.status, odd.lines) == (1, [mismatch(count, 3), FAILED])
    assert still_running([waiter])
    second = t.start(3, 30)
    t.wait_arrivals(2)
    third = t.run(3, 30)
    assert (third.status, third.lines) == (0, [progress(3, 3), SUCCEED])
    assert finish(waiter).lines == [progress(1, 3), SUCCEED]
    assert finish(second).lines == [progress(2, 3), SUCCEED]


def test_more_arrivals_than_the_count_release_the_first_to_arrive(cluster, barrier):
    member = cluster()
    t = barrier(member)
    # Two arrivals of count 2 already wait (put by hand, on a lease), the
    # first to arrive sorting after any participant's ID and the second
    # before: the first two by key would be the second and the participant.
    lease = member.ctl("lease", "grant", "60").stdout.split()[1]
    for key in ("/flockgate/t/arrived/~", "/flockgate/t/arrived/0"):
        member.ctl("put", "--lease", lease, key, "2")
    late = t.start(2, 5)
    # The first two by arrival were released; the participant, the third,
    # is the first of the next episode and says so.
    t.wait_arrivals(1)
    [left] = member.keys("/flockgate/t/arrived/")
    assert left not in ("/flockgate/t/arrived/0", "/flockgate/t/arrived/~")
    r = finish(late)
    assert (r.status, r.lines) == (1, [progress(1, 2), TIME_OUT, FAILED]), r.stderr
    member.ctl("lease", "revoke", lease)
