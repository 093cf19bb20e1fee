"""Walks of a native database of more records than one chunk (1,024): the
library's visitor walk runs on a worker thread of the iterator's own and
hands records over a chunk at a time, one chunk ahead.

The worker waits inside the library's walk between chunks, so what is
checked here is everything that may meet it there: a change or a close()
from this thread or another, an iterator dropped half way, many walks at
once, two threads stepping one iterator, a batch, and a fork. A watchdog
ends the process with every thread's traceback if one of them hangs.
"""
import errno
import faulthandler
import os
import threading

import pytest

import kesh
from conftest import SANITIZED, open_native, run_python

RECORDS = 5000


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(240, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def records(n=RECORDS):
    """Keys with values of many sizes: empty, small, and some of 100 KiB,
    which fill a chunk by its bytes before its count."""
    out = {}
    for i in range(n):
        size = 0 if i % 97 == 0 else 100 * 1024 if i % 211 == 0 else i % 300
        out[b"k%05d" % i] = (b"%d," % i * (size // 4 + 1))[:size]
    return out


@pytest.fixture
def filled(work):
    model = records()
    db = open_native(work)
    db.update(model)
    yield db, model
    db.close()


def test_every_way_of_walking_agrees_with_the_model(filled):
    db, model = filled
    keys = list(db)
    assert len(keys) == len(model) and set(keys) == set(model)
    assert list(db.keys()) == keys
    pairs = list(db.items())
    assert [k for k, _ in pairs] == keys  # one order for keys and pairs
    assert dict(pairs) == model
    assert list(db.values()) == [model[k] for k in keys]
    # Pairs kept past their step are not refilled by the next one.
    it = iter(db.items())
    first, second = next(it), next(it)
    assert first != second and first == (keys[0], model[keys[0]])
    assert db == model


def test_a_batch_walk_sees_its_own_changes(filled):
    db, model = filled
    with db.batch():
        for i in range(0, RECORDS, 2):
            del db[b"k%05d" % i]
            del model[b"k%05d" % i]
        db[b"new"] = model[b"new"] = b"in the batch"
        assert dict(db.items()) == model
    assert dict(db.items()) == model


@pytest.mark.parametrize("skip", [1, 1500])
def test_a_change_from_another_thread_mid_walk(filled, skip):
    """The worker waits in the library's walk holding no lock: a change from
    another thread completes, and the iterator then stops."""
    db, model = filled
    it = iter(db.items())
    for _ in range(skip):
        next(it)
    done = threading.Event()
    t = threading.Thread(target=lambda: (db.__setitem__(b"other", b"thread"), done.set()))
    t.start()
    t.join(30)
    assert done.is_set()
    with pytest.raises(RuntimeError, match="changed during iteration"):
        for _ in range(RECORDS):
            next(it)
    assert db[b"other"] == b"thread"


def test_close_mid_walk_ends_it_and_frees_the_file(work):
    path = os.path.join(work, "db.kesh")
    db = kesh.open(path, "n")
    db.update(records())
    walks = [iter(db), iter(db.values()), iter(db.items())]
    for n, it in enumerate(walks):
        for _ in range(1 + 1500 * n):
            next(it)
    db.close()
    for it in walks:
        with pytest.raises(kesh.error) as e:
            next(it)
        assert e.value.errno == errno.EBADF
    # The lock went with the handle: another writer opens at once.
    with kesh.open(path, "w") as again:
        assert len(again) == RECORDS


def test_dropped_iterators_end_their_walks(filled):
    db, model = filled
    for n in (1, 1024, 1025, 3000):
        it = iter(db.items())
        for _ in range(n):
            next(it)
        del it
    it = iter(db)
    del it  # never stepped: no walk started
    db[b"after"] = b"drops"  # no worker holds the handle
    model[b"after"] = b"drops"
    assert dict(db.items()) == model


def test_many_walks_in_parallel_beside_a_writer(filled):
    """Threads walking one handle at once, each with its own worker, beside
    a thread changing it: every walk is whole, or stops at a change."""
    db, model = filled
    stop = threading.Event()
    failures, whole = [], [0]
    keys = set(model)

    def walker():
        try:
            while not stop.is_set():
                try:
                    seen = [k for k, _ in db.items()]
                except RuntimeError:
                    continue
                assert len(seen) == len(set(seen))
                assert keys <= set(seen)
                whole[0] += 1
        except BaseException as e:  # noqa: B902 - reported below
            failures.append(repr(e))

    def writer():
        for i in range(200):
            db[b"w%d" % (i % 20)] = b"%d" % i
            stop.wait(0.005)

    threads = [threading.Thread(target=walker) for _ in range(4)]
    for t in threads:
        t.start()
    w = threading.Thread(target=writer)
    w.start()
    w.join(120)
    stop.set()
    for t in threads:
        t.join(120)
    assert not failures
    assert not w.is_alive() and not any(t.is_alive() for t in threads)
    assert len(db) == RECORDS + 20


def test_two_threads_stepping_one_iterator(filled):
    """A misuse that must not crash or repeat a record: a step while another
    thread waits for the same walk raises ValueError."""
    db, model = filled
    it = iter(db)
    got, refused, failures = [], [0], []

    def step():
        try:
            while True:
                try:
                    got.append(next(it))
                except ValueError:
                    refused[0] += 1
        except StopIteration:
            pass
        except BaseException as e:  # noqa: B902 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=step) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not failures
    assert len(got) == len(set(got)) == RECORDS


@pytest.mark.skipif(SANITIZED, reason="fork under the sanitizer's runtime")
def test_a_forked_child_does_not_wait_for_the_parents_worker(work):
    code = r"""
import os, sys, kesh
db = kesh.open(sys.argv[1], "n")
db.update((b"k%05d" % i, b"v") for i in range(3000))
it = iter(db)
next(it)
pid = os.fork()
if pid == 0:
    try:
        next(it)
        for _ in range(3000):
            next(it)
        os._exit(3)
    except RuntimeError as e:
        os._exit(0 if "fork" in str(e) else 4)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
assert sum(1 for _ in it) == 2999
print("ok")
"""
    r = run_python(code, os.path.join(work, "db.kesh"))
    assert r.returncode == 0 and r.stdout == "ok\n", r.stderr
