"""Sharing a native file: readers in other handles and processes beside its
writer, threads reading one handle in parallel beside a thread that
changes it, and waiting for the writer's lock (wait=).

Every value the writer stores names its key and its generation and is
repeated to a length set by both, so a reader can tell a whole value from
a torn or mixed one without knowing which generation it should see.
"""
import os
import subprocess
import sys
import threading
import time

import pytest

import kesh
from conftest import open_native

KEYS = [b"key%04d" % i for i in range(300)]


def keys_of(count):
    """KEYS, or COUNT keys of the same shape."""
    return KEYS if count == len(KEYS) else [b"key%04d" % i for i in range(count)]


def value_of(key, gen):
    unit = b"%s@%d;" % (key, gen)
    return unit * (1 + (gen * 7 + len(key)) % 13)


def check_value(key, value):
    """The generation VALUE was stored with, failing the test if it is not
    one whole value the writer could have stored under KEY."""
    assert value, key
    unit = value.split(b";", 1)[0] + b";"
    k, _, gen = unit[:-1].partition(b"@")
    assert k == key, (key, value[:40])
    gen = int(gen)
    assert value == value_of(key, gen), (key, value[:40])
    return gen


WRITER = r"""
import sys, kesh
sys.path.insert(0, sys.argv[2])
from test_sharing import keys_of, value_of
KEYS = keys_of(int(sys.argv[3]))
db = kesh.open(sys.argv[1], "w")
gen = 1
sys.stdout.write("ready\n"); sys.stdout.flush()
while True:
    for i, k in enumerate(KEYS):
        db[k] = value_of(k, gen)
        # Keys that come and go beside those that stay.
        if i % 10 == 0:
            db[b"gone%d" % i] = value_of(b"gone%d" % i, gen)
        elif i % 10 == 5:
            db.pop(b"gone%d" % (i - 5), None)
    gen += 1
    if gen % 5 == 0:
        with db.batch():
            for k in KEYS[:50]:
                db[k] = value_of(k, gen)
"""


def fill(path, keys=KEYS):
    with kesh.open(path, "n") as db:
        for k in keys:
            db[k] = value_of(k, 0)


# 300 keys are walked in batches by keys; 3000 by the library's visitor walk
# on a worker thread, a chunk at a time.
@pytest.mark.parametrize("count", [300, 3000])
def test_readers_beside_a_writer_process_see_whole_values(work, count):
    KEYS = keys_of(count)
    path = os.path.join(work, "db.kesh")
    fill(path, KEYS)
    here = os.path.dirname(os.path.abspath(__file__))
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path, here, str(count)],
                              stdout=subprocess.PIPE, env=os.environ)
    try:
        assert writer.stdout.readline() == b"ready\n"
        with kesh.open(path, "r") as reader:
            seen = {k: 0 for k in KEYS}
            deadline = time.monotonic() + 3
            walks = 0
            while time.monotonic() < deadline:
                for k in KEYS[::7]:
                    gen = check_value(k, reader[k])
                    assert gen >= seen[k]  # a value never goes back in time
                    seen[k] = gen
                # A walk beside the writer: every key that stays stored
                # once (one deleted and stored again may be met at both
                # places).
                keys = []
                for k, v in reader.items():
                    check_value(k, v)
                    keys.append(k)
                assert sorted(k for k in keys if k.startswith(b"key")) == KEYS
                for v in reader.values():  # each names its own key
                    check_value(v.split(b"@", 1)[0], v)
                assert len(reader) >= len(KEYS)
                walks += 1
            assert walks > 0
            assert max(seen.values()) > 0  # the writer was seen at work
    finally:
        writer.kill()
        writer.wait()


# Sizes a value takes in turn: either side of 4 KiB, the most a lookup reads
# at its first try before it reads again into a bytes object of the size it
# saw, which the writer may have changed meanwhile.
SIZES = [100, 5000, 3000, 20000, 4096, 9000, 4097, 6000]


def sized_value(gen):
    unit = b"%d;" % gen
    size = SIZES[gen % len(SIZES)]
    return (unit * (size // len(unit) + 1))[:size]


RESIZER = r"""
import sys, kesh
sys.path.insert(0, sys.argv[2])
from test_sharing import sized_value
db = kesh.open(sys.argv[1], "w")
sys.stdout.write("ready\n"); sys.stdout.flush()
gen = 1
while True:
    db[b"k"] = sized_value(gen)
    gen += 1
"""


def test_lookups_beside_a_writer_changing_the_size(work):
    """A value that grows and shrinks between a lookup's reads comes back as
    one whole value the writer stored, of its own length."""
    path = os.path.join(work, "db.kesh")
    with kesh.open(path, "n") as db:
        db[b"k"] = sized_value(0)
    here = os.path.dirname(os.path.abspath(__file__))
    writer = subprocess.Popen([sys.executable, "-c", RESIZER, path, here],
                              stdout=subprocess.PIPE, env=os.environ)
    try:
        assert writer.stdout.readline() == b"ready\n"
        with kesh.open(path, "r") as reader:
            last = 0
            deadline = time.monotonic() + 1.5
            while time.monotonic() < deadline:
                for value in (reader[b"k"], reader.get(b"k")):
                    gen = int(value.split(b";", 1)[0])
                    assert value == sized_value(gen), (gen, len(value))
                    assert gen >= last
                    last = gen
            assert last > 1  # the writer was seen at work
    finally:
        writer.kill()
        writer.wait()


def test_threads_read_one_handle_beside_a_changing_thread(work):
    db = open_native(work)
    for k in KEYS:
        db[k] = value_of(k, 0)
    stop = threading.Event()
    failures = []

    def write():
        gen = 1
        try:
            while not stop.is_set():
                for k in KEYS:
                    db[k] = value_of(k, gen)
                gen += 1
        except BaseException as e:  # noqa: B902 - reported below
            failures.append(repr(e))

    def read(t):
        try:
            n = 0
            while not stop.is_set():
                k = KEYS[(n * 31 + t) % len(KEYS)]
                check_value(k, db[k])
                assert k in db
                n += 1
        except BaseException as e:  # noqa: B902 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=write)] + [
        threading.Thread(target=read, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    stop.set()
    for t in threads:
        t.join()
    assert failures == []
    db.close()


def test_a_second_writer_waits_as_asked(work):
    path = os.path.join(work, "db.kesh")
    fill(path)
    holder = kesh.open(path, "w")
    try:
        start = time.monotonic()
        with pytest.raises(kesh.error) as e:
            kesh.open(path, "w")
        assert e.value.code == kesh.ERR_LOCKED
        assert time.monotonic() - start < 0.5  # at once
        start = time.monotonic()
        with pytest.raises(kesh.error) as e:
            kesh.open(path, "c", wait=0.3)
        assert e.value.code == kesh.ERR_LOCKED
        assert time.monotonic() - start >= 0.25
        # A reader never waits, whatever it asks.
        with kesh.open(path, "r", wait=True) as reader:
            assert reader[KEYS[0]] == value_of(KEYS[0], 0)
        # wait=True waits for the holder to close.
        got = []
        waiter = threading.Thread(target=lambda: got.append(kesh.open(path, "w", wait=True)))
        waiter.start()
        time.sleep(0.3)
        assert got == []
        holder[KEYS[0]] = b"last word of the first writer"
    finally:
        holder.close()
    waiter.join(10)
    assert len(got) == 1
    with got[0] as second:
        assert second[KEYS[0]] == b"last word of the first writer"


@pytest.mark.parametrize("wait,exc", [("soon", TypeError), (None, TypeError),
                                      (-1, ValueError), (float("nan"), ValueError)])
def test_wait_values_refused(work, wait, exc):
    with pytest.raises(exc):
        kesh.open(os.path.join(work, "db.kesh"), "c", wait=wait)
