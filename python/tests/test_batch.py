"""Batches: db.batch() commits on a normal exit and drops everything on an
exception, across random batches checked against a dict; what is refused
inside one; a batch left open by close(); and a killed process mid-batch.
"""
import os
import random
import signal
import subprocess
import sys

import pytest

import kesh
from conftest import open_native


def test_random_batches_commit_or_vanish_whole(work):
    rng = random.Random(7)
    path = os.path.join(work, "db.kesh")
    model = {}
    db = kesh.open(path, "n")
    for round_ in range(60):
        aborted = rng.random() < 0.4
        inside = dict(model)
        try:
            with db.batch():
                for _ in range(rng.randint(1, 80)):
                    k = b"k%d" % rng.randint(0, 150)
                    if rng.random() < 0.3 and k in inside:
                        del db[k]
                        del inside[k]
                    else:
                        v = os.urandom(rng.randint(0, 300))
                        db[k] = v
                        inside[k] = v
                    # The handle sees its own batch at once.
                    assert (db.get(k) == inside.get(k))
                assert len(db) == len(inside)
                assert dict(db.items()) == inside
                if aborted:
                    raise KeyboardInterrupt  # any exception drops the batch
        except KeyboardInterrupt:
            pass
        if not aborted:
            model = inside
        assert dict(db.items()) == model, round_
        if round_ % 20 == 19:
            db.close()
            db = kesh.open(path, "w")
            assert dict(db.items()) == model
    db.close()


def test_refused_inside_a_batch(work):
    with open_native(work) as db:
        db[b"a"] = b"1"
        with db.batch():
            db[b"b"] = b"2"
            with pytest.raises(kesh.error) as e:
                with db.batch():
                    pass
            assert e.value.code == kesh.ERR_IN_BATCH
            with pytest.raises(kesh.error) as e:
                db.reorganize()
            assert e.value.code == kesh.ERR_IN_BATCH
        # The refusals did not end the outer batch: it committed.
        assert dict(db.items()) == {b"a": b"1", b"b": b"2"}


def test_read_only_handle_has_no_batch(work):
    path = os.path.join(work, "db.kesh")
    with kesh.open(path, "n") as db:
        db[b"a"] = b"1"
    with kesh.open(path, "r") as db:
        with pytest.raises(kesh.error) as e:
            with db.batch():
                pass
        assert e.value.code == kesh.ERR_READ_ONLY


def test_close_inside_a_batch_drops_it(work):
    path = os.path.join(work, "db.kesh")
    db = kesh.open(path, "n")
    db[b"kept"] = b"1"
    db._begin()
    db[b"dropped"] = b"2"
    del db[b"kept"]
    db.close()
    with kesh.open(path, "r") as again:
        assert dict(again.items()) == {b"kept": b"1"}


CHILD = r"""
import os, sys, kesh
db = kesh.open(sys.argv[1], "w")
with db.batch():
    for i in range(20000):
        db[b"new%d" % i] = b"x" * 50
    del db[b"old"]
    sys.stdout.write("inside\n")
    sys.stdout.flush()
    sys.stdin.read()   # killed here, before the commit
"""


def test_killed_inside_a_batch_leaves_none_of_it(work):
    path = os.path.join(work, "db.kesh")
    with kesh.open(path, "n") as db:
        db[b"old"] = b"kept"
    child = subprocess.Popen([sys.executable, "-c", CHILD, path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=os.environ)
    try:
        assert child.stdout.readline() == b"inside\n"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    with kesh.open(path, "w") as db:
        assert dict(db.items()) == {b"old": b"kept"}
