"""Database.copy: a consistent copy of a live file, beside a writer process
(the writer of test_sharing: each pass stores every key with the next
generation, some passes a batch), and its errors.

A copy holds one moment of the writer: its keys' generations, in the order
the writer stores them, never rise and span at most one step (the keys
stored so far in the current pass have the new one).
"""
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import kesh
from test_sharing import KEYS, WRITER, check_value, fill


def generations(path):
    with kesh.open(path, "r") as copy:
        # The writer keeps at most one key that comes and goes beside KEYS.
        assert len(copy) - len(KEYS) in (0, 1)
        return [check_value(k, copy[k]) for k in KEYS]


def test_copies_beside_a_writer_process_are_one_moment(work):
    path = os.path.join(work, "db.kesh")
    fill(path)
    here = os.path.dirname(os.path.abspath(__file__))
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path, here, str(len(KEYS))],
                              stdout=subprocess.PIPE, env=os.environ)
    try:
        assert writer.stdout.readline() == b"ready\n"
        with kesh.open(path, "r") as reader:
            seen = []
            for i in range(10):
                target = os.path.join(work, "copy%d.kesh" % i)
                reader.copy(target)
                gens = generations(target)
                assert all(a >= b for a, b in zip(gens, gens[1:])), gens
                assert gens[0] - gens[-1] <= 1, gens
                seen.append(gens[0])
            assert seen[-1] > seen[0]  # the writer was seen at work
    finally:
        writer.kill()
        writer.wait()


def test_a_copy_releases_the_interpreter(work):
    db = kesh.open(os.path.join(work, "db.kesh"), "n")
    for i in range(20000):
        db[b"k%d" % i] = b"v" * 200
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)

    t = threading.Thread(target=tick)
    t.start()
    try:
        before = len(ticks)
        for i in range(5):
            db.copy(os.path.join(work, "c%d.kesh" % i))
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    assert during > 0
    db.close()


def test_copy_refuses_an_existing_path_unless_told(work):
    path = os.path.join(work, "db.kesh")
    fill(path)
    target = pathlib.Path(work) / "copy.kesh"
    target.write_bytes(b"something")
    with kesh.open(path, "r") as db:
        with pytest.raises(kesh.error) as e:
            db.copy(target)
        assert e.value.code == kesh.ERR_EXISTS
        assert target.read_bytes() == b"something"
        db.copy(target, replace=True)
        with pytest.raises(TypeError):
            db.copy(target, True)  # replace is a keyword only
        with pytest.raises(kesh.error) as e:
            db.copy(path, replace=True)  # never over its own file
        assert e.value.code == kesh.ERR_BAD_ARG
    assert generations(str(target)) == [0] * len(KEYS)
    db.close()
    with pytest.raises(kesh.error):
        db.copy(os.path.join(work, "closed.kesh"))
    assert sorted(os.listdir(work)) == ["copy.kesh", "db.kesh"]
