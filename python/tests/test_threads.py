"""Threads sharing one handle, and the GIL released while the library works.

The library serialises nothing on one handle; the module's own lock per
handle must make shared use safe (no crash, no lost or mixed-up change),
and its lock must be taken only without the GIL (a thread that waited for
it holding the GIL would deadlock with the thread inside the library). A
call of one record's work keeps the GIL while its thread is the only
Python thread; once there are others, every call lets it go, so the
threads run beside each other. A watchdog ends the process with every
thread's traceback if a test hangs.
"""
import errno
import faulthandler
import os
import random
import stat
import textwrap
import threading
import time

import pytest

import kesh
from conftest import FORMS, open_native, open_twofile, run_python


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(240, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def worker(db, t, ops, model, failures, walks):
    """Random changes to keys of thread T's own, with reads of the whole
    database between them (which may see other threads' changes)."""
    rng = random.Random(t)
    try:
        for i in range(ops):
            key = b"t%d-%d" % (t, rng.randrange(200))
            r = rng.random()
            if r < 0.5:
                value = b"%d:%d" % (t, i) * rng.randint(1, 20)
                db[key] = value
                model[key] = value
            elif r < 0.7:
                assert db.pop(key, None) == model.pop(key, None)
            elif r < 0.9:
                assert db.get(key) == model.get(key)
            elif r < 0.95:
                assert len(db) >= len(model)
            else:
                try:
                    for k, v in db.items():
                        if k.startswith(b"t%d-" % t):
                            assert model[k] == v
                    walks[0] += 1
                except RuntimeError:  # another thread changed the database
                    pass
    except BaseException as e:  # noqa: B902 - reported by the main thread
        failures.append((t, repr(e)))


@pytest.mark.parametrize("opener", FORMS)
def test_threads_share_a_handle(work, opener):
    db = opener(work)
    threads, models, failures, walks = [], [], [], [0]
    for t in range(8):
        models.append({})
        threads.append(threading.Thread(target=worker,
                                        args=(db, t, 1500, models[t], failures, walks)))
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []
    expected = {k: v for m in models for k, v in m.items()}
    assert dict(db.items()) == expected
    db.close()
    with opener(work, "r") as db:
        assert dict(db.items()) == expected


@pytest.mark.parametrize("opener", FORMS)
def test_close_while_threads_work(work, opener):
    """A close racing with calls: each call either runs before it or raises
    EBADF; every change acknowledged before the close is in the file."""
    db = opener(work)
    acknowledged = [dict() for _ in range(6)]
    outcomes = []
    started = threading.Barrier(7)

    def hammer(t):
        started.wait()
        try:
            for i in range(10**9):
                key = b"t%d-%d" % (t, i % 100)
                db[key] = b"%d" % i
                acknowledged[t][key] = b"%d" % i
                if i % 50:
                    db.get(key)
                    continue
                try:
                    list(db.keys())
                except RuntimeError:  # another thread's change stopped the walk
                    pass
        except kesh.error as e:
            outcomes.append(e.errno)
        except BaseException as e:  # noqa: B902 - reported by the main thread
            outcomes.append(repr(e))

    threads = [threading.Thread(target=hammer, args=(t,)) for t in range(6)]
    for th in threads:
        th.start()
    started.wait()
    time.sleep(0.3)
    db.close()
    for th in threads:
        th.join()
    assert outcomes == [errno.EBADF] * 6
    with opener(work, "r") as db:
        for model in acknowledged:
            for k, v in model.items():
                assert db[k] == v


# In a child, so that a hang is a timeout and not a stuck test run: a FIFO
# is refused at once (the library opens without blocking and takes regular
# files only); an open that waited for a writer would never return here.
FIFO_CHILD = textwrap.dedent("""
    import sys, kesh
    try:
        kesh.open(sys.argv[1], "r")
    except kesh.error as e:
        print(e.code)
""")


def test_fifo_open_is_refused_at_once(work):
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    p = run_python(FIFO_CHILD, fifo, timeout=60)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == str(kesh.ERR_NOT_REGULAR)


def largest_gap_during(call, step=lambda: None):
    """Runs CALL while another thread ticks, calling STEP (by default
    nothing: pure Python) before each tick; returns (the call's duration,
    the longest time between two ticks during it)."""
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            step()
            ticks.append(time.perf_counter())

    t = threading.Thread(target=tick)
    t.start()
    while len(ticks) < 1000:
        time.sleep(0.001)
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    stop.set()
    t.join()
    during = [s for s in ticks if start <= s <= end] + [end]
    gaps = [b - a for a, b in zip([start] + during, during)]
    return end - start, max(gaps)


def many_records(opener, work, n):
    db = opener(work)
    for i in range(n):
        db[b"key%d" % i] = b"v" * 20
    return db


# Calls that stay in the library for a tenth of a second or more on 200,000
# records, long against the interpreter's switch interval (5 ms) and a
# scheduler's time slice when both threads share one processor.
LONG_CALLS = [
    pytest.param(open_native, lambda db: db.reorganize(), id="native-reorganize"),
    pytest.param(open_native, lambda db: db.clear(), id="native-clear"),
    pytest.param(open_twofile, lambda db: db.clear(), id="twofile-clear"),
]


@pytest.mark.parametrize("opener,call", LONG_CALLS)
def test_gil_free_during_a_long_call(work, opener, call):
    """While one thread is inside a long library call, another runs Python:
    the ticking thread's longest pause is far below the call's length (it
    would be the whole call if the GIL were held)."""
    with many_records(opener, work, 200000) as db:
        duration, gap = largest_gap_during(lambda: call(db))
    assert duration > 0.04, "the call was too short to tell"
    assert gap < duration / 2, (duration, gap)


def test_fetches_run_beside_each_other_and_a_writer(work):
    """Three threads on one handle: one inside a long fetch (a 64 MiB value,
    most of it the library's copy), a second fetching small values and a
    third storing. The second thread's fetches go on throughout the first
    one's: the long fetch holds neither the GIL nor the others' reads back,
    and the writer, which waits for the long fetch to end, waits without
    the GIL."""
    big = b"0123456789abcdef" * (4 << 20)
    with open_native(work) as db:
        db[b"big"] = big
        db[b"small"] = b"s" * 100
        stop = threading.Event()
        stored = []

        def write():
            i = 0
            while not stop.is_set():
                db[b"w%d" % (i % 100)] = b"%d" % i
                i += 1
            stored.append(i)

        def fetch_small():
            assert db[b"small"] == b"s" * 100

        writer = threading.Thread(target=write)
        writer.start()
        try:
            runs = [largest_gap_during(lambda: db[b"big"], fetch_small) for _ in range(3)]
        finally:
            stop.set()
            writer.join()
        assert db[b"big"] == big
        n = stored[0]
        assert n > 0 and db[b"w%d" % ((n - 1) % 100)] == b"%d" % (n - 1)
    duration, gap = min(runs, key=lambda r: r[1] / r[0])
    assert duration > 0.005, "the fetch was too short to tell"
    assert gap < duration / 2, (duration, gap)


def test_gil_free_while_an_open_waits_for_the_writer(work):
    """An open that waits for another handle to stop writing (wait=) lets
    other threads run for as long as it waits."""
    path = os.path.join(work, "db.kesh")
    with kesh.open(path, "n"):
        def wait_in_vain():
            with pytest.raises(kesh.error) as e:
                kesh.open(path, "w", wait=0.4)
            assert e.value.code == kesh.ERR_LOCKED

        duration, gap = largest_gap_during(wait_in_vain)
    assert duration >= 0.35
    assert gap < duration / 2, (duration, gap)
