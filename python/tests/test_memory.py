"""Nothing the module allocates outlives its call.

Two kinds of leak are looked for, each by repeating every operation until a
leak of one allocation per call would be far above the bound:
  - blocks from the library (the native interface hands each fetched value
    and walked key to the caller) and the module's own copies: the
    resident size must stay flat;
  - Python objects: tracemalloc's count of live Python memory must stay
    flat, and the arguments and defaults passed in must keep their
    reference counts.
"""
import os
import sys
import tracemalloc

import pytest

from conftest import SANITIZED, open_native, open_twofile


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def exercise(db, key, value):
    """Every operation that returns or walks stored bytes, once."""
    assert db[key] == value
    assert db.get(key) == value
    assert key in db
    assert db.setdefault(key, b"other") == value
    assert db.pop(key) == value
    db[key] = value
    k, v = db.popitem()
    db[k] = v
    for _ in db.items():
        pass
    for _ in db.values():
        pass
    for _ in db:
        pass
    assert len(db) == 3


# Per form: value size and rounds, so that one lost block per call would
# hold at least 1 GiB.
FORMS = [pytest.param(open_native, 64 << 10, 1400, id="native"),
         pytest.param(open_twofile, 1000, 90000, id="twofile")]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine holds freed memory")
@pytest.mark.parametrize("opener,size,rounds", FORMS)
def test_library_blocks_are_freed(work, opener, size, rounds):
    with opener(work) as db:
        value = os.urandom(size)
        for k in (b"a", b"b", b"c"):
            db[k] = value
        exercise(db, b"b", value)
        before = resident_bytes()
        for _ in range(rounds):
            exercise(db, b"b", value)
        grown = resident_bytes() - before
    assert grown < 64 << 20, "resident size grew by %d MiB" % (grown >> 20)


@pytest.mark.parametrize("opener", [open_native, open_twofile], ids=["native", "twofile"])
def test_python_objects_are_released(work, opener):
    with opener(work) as db:
        key, value, default, missing = b"key", b"value", b"default", b"missing"
        db[key] = value
        db[b"x"] = db[b"y"] = value

        def round_trip():
            exercise(db, key, value)
            assert db.get(missing, default) is default
            assert db.pop(missing, default) is default
            assert missing not in db
            try:
                db[missing]
            except KeyError:
                pass
            try:
                db[42]
            except TypeError:
                pass

        round_trip()
        counts = [sys.getrefcount(o) for o in (key, value, default, missing)]
        tracemalloc.start()
        try:
            round_trip()
            start = tracemalloc.get_traced_memory()[0]
            for _ in range(20000):
                round_trip()
            grown = tracemalloc.get_traced_memory()[0] - start
        finally:
            tracemalloc.stop()
        assert [sys.getrefcount(o) for o in (key, value, default, missing)] == counts
    assert grown < 256 << 10, "Python memory grew by %d KiB" % (grown >> 10)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's quarantine holds freed memory")
def test_walks_in_chunks_free_their_chunks_and_workers(work):
    """A Database of more records than one chunk is walked on a worker
    thread whose chunks (up to 1 MiB each, three per walk) must go with the
    walk, whether it ran to its end or was dropped half way; so must the
    pairs items() handed out and refilled."""
    with open_native(work) as db:
        value = os.urandom(1024)
        for i in range(2000):
            db[b"%d" % i] = value

        def walks():
            assert sum(1 for _ in db.items()) == 2000
            assert sum(1 for _ in db.values()) == 2000
            it = iter(db)
            for _ in range(1500):
                next(it)
            del it

        walks()
        before = resident_bytes()
        tracemalloc.start()
        try:
            walks()
            start = tracemalloc.get_traced_memory()[0]
            for _ in range(300):
                walks()
            python_grown = tracemalloc.get_traced_memory()[0] - start
        finally:
            tracemalloc.stop()
        grown = resident_bytes() - before
    assert grown < 64 << 20, "resident size grew by %d MiB" % (grown >> 20)
    assert python_grown < 256 << 10, "Python memory grew by %d KiB" % (python_grown >> 10)
