"""The mapping protocol, checked against a dict over random bytes keys.

Random operations (insert, replace, delete, pop, setdefault, popitem, the
lookups) are applied to the database and to a dict; at checkpoints every
way of reading the whole database (iteration, keys, values, items, len,
==) must agree with the dict, and again after the file is closed and
reopened. Record shapes cover empty keys and values, NUL bytes, and values
large enough that a batch of the iterator holds only a few records.
"""
import collections.abc
import os
import random

import pytest

import kesh
from conftest import FORMS, open_native, open_twofile


def random_key(rng, max_size):
    return bytes(rng.getrandbits(8) for _ in range(rng.randint(0, max_size)))


def check_same(db, model):
    """Every whole-database read of DB equals MODEL."""
    assert len(db) == len(model)
    assert bool(db) == bool(model)
    keys = list(db)
    assert len(keys) == len(set(keys)) == len(model)
    assert set(keys) == set(model)
    assert list(db.keys()) == keys  # one walk order for keys() and iter()
    assert dict(db.items()) == model
    assert sorted(db.values()) == sorted(model.values())
    assert db == model
    assert db.keys() == model.keys()
    for k, v in model.items():
        assert db[k] == v
        assert k in db


def random_ops(db, model, rng, count, max_key, max_value):
    """COUNT random operations on DB and MODEL alike."""
    for _ in range(count):
        op = rng.random()
        known = list(model) if model and op < 0.55 else None
        key = rng.choice(known) if known else random_key(rng, max_key)
        if op < 0.45:  # insert or replace
            value = random_key(rng, max_value)
            db[key] = value
            model[key] = value
        elif op < 0.6:
            if key in model:
                del db[key]
                del model[key]
            else:
                with pytest.raises(KeyError):
                    del db[key]
        elif op < 0.7:
            assert db.pop(key, None) == model.pop(key, None)
        elif op < 0.75:
            value = random_key(rng, max_value)
            assert db.setdefault(key, value) == model.setdefault(key, value)
        elif op < 0.78 and model:
            k, v = db.popitem()
            assert model.pop(k) == v
        else:
            assert db.get(key) == model.get(key)
            assert (key in db) == (key in model)
            if key not in model:
                with pytest.raises(KeyError):
                    db[key]


# (form, key size, value size, operations): the two-file form holds at
# most 1008 bytes per pair.
CASES = [
    pytest.param(open_native, 24, 200, 3000, id="native-small"),
    pytest.param(open_native, 300, 70000, 300, id="native-large-values"),
    pytest.param(open_twofile, 24, 200, 3000, id="twofile-small"),
    pytest.param(open_twofile, 400, 600, 1500, id="twofile-near-limit"),
]


@pytest.mark.parametrize("opener,max_key,max_value,ops", CASES)
def test_matches_a_dict(work, opener, max_key, max_value, ops):
    rng = random.Random(20261222 + max_key)
    model = {}
    db = opener(work, "n")
    assert isinstance(db, collections.abc.MutableMapping)
    check_same(db, model)
    for _ in range(4):
        random_ops(db, model, rng, ops, max_key, max_value)
        check_same(db, model)
    db.close()
    with opener(work, "r") as db:
        check_same(db, model)
    with opener(work, "w") as db:
        random_ops(db, model, rng, ops, max_key, max_value)
        check_same(db, model)
    with opener(work, "c") as db:
        check_same(db, model)


@pytest.mark.parametrize("opener", FORMS)
def test_mixins_and_views(work, opener):
    with opener(work) as db:
        db.update({b"a": b"1", "b": "2"}, c=b"3")
        assert dict(db) == {b"a": b"1", b"b": b"2", b"c": b"3"}
        keys, items, values = db.keys(), db.items(), db.values()
        db[b"d"] = b"4"  # views are live
        assert len(keys) == 4 and (b"d", b"4") in items and b"4" in values
        assert keys & {b"a", b"z"} == {b"a"}
        assert (b"a", b"2") not in items
        assert db != {b"a": b"1"}
        with pytest.raises(KeyError):
            db.pop(b"missing")
        assert db.pop(b"missing", b"default") == b"default"
        assert db.setdefault(b"e") == b""  # stored as the empty value
        assert db[b"e"] == b""
        db.clear()
        assert len(db) == 0 and not db and list(db) == []
        with pytest.raises(KeyError, match="empty"):
            db.popitem()


@pytest.mark.parametrize("opener", FORMS)
def test_empty_and_binary_records(work, opener):
    records = {b"": b"empty key", b"empty value": b"", b"\0": b"\0\0",
               b"\xff\x00\xfe": bytes(range(256))}
    with opener(work) as db:
        for k, v in records.items():
            db[k] = v
        assert dict(db.items()) == records
    with opener(work, "r") as db:
        assert dict(db.items()) == records


# A value of up to 4 KiB is read through a buffer on the stack, a larger one
# read again straight into a bytes object of the size the first read gave:
# either side of the boundary comes back whole and no longer.
@pytest.mark.parametrize("size", [0, 4095, 4096, 4097, 1 << 20])
def test_values_either_side_of_the_first_read(work, size):
    value = (bytes(range(256)) * (size // 256 + 1))[:size]
    with open_native(work) as db:
        db[b"k"] = value
        db[b"next"] = b"n"
        assert db[b"k"] == value
        assert db.get(b"k") == value
        assert b"k" in db
        assert db.setdefault(b"k") == value
        assert db.pop(b"k") == value
        assert b"k" not in db and db.get(b"k") is None


# 500 records are walked in batches by keys; 3000 natively by the
# library's visitor walk on a worker thread, a chunk ahead, and the change
# comes either within the first chunk or after the walk passed into another.
@pytest.mark.parametrize("opener, records, skip", [
    pytest.param(open_native, 500, 1, id="native"),
    pytest.param(open_twofile, 500, 1, id="twofile"),
    pytest.param(open_native, 3000, 1, id="native-walk-in-chunks"),
    pytest.param(open_native, 3000, 1500, id="native-walk-in-chunks-later"),
])
def test_change_during_iteration_raises(work, opener, records, skip):
    """As with a dict: the library does not define which keys a walk
    continued after a change returns, so the iterator refuses to go on,
    even from records it fetched ahead before the change."""
    with opener(work) as db:
        for i in range(records):
            db[b"%d" % i] = b"v"
        for change in (lambda: db.__setitem__(b"new", b"v"),
                       lambda: db.__delitem__(b"7"),
                       lambda: db.pop(b"8"),
                       lambda: db.clear()):
            it = iter(db.items())
            for _ in range(skip):
                next(it)
            change()
            with pytest.raises(RuntimeError, match="changed during iteration"):
                next(it)
            with pytest.raises(StopIteration):
                next(it)
            db.update((b"%d" % i, b"v") for i in range(records))
        # The documented way: take the keys first.
        for k in list(db):
            del db[k]
        assert len(db) == 0


def test_reorganize_keeps_records_and_gives_space_back(work):
    path = os.path.join(work, "db.kesh")
    model = {}
    with kesh.open(path, "n") as db:
        for i in range(3000):
            db[b"k%d" % i] = model[b"k%d" % i] = os.urandom(300)
        for i in range(0, 3000, 3):
            del db[b"k%d" % i]
            del model[b"k%d" % i]
        before = os.path.getsize(path)
        it = iter(db)
        next(it)
        db.reorganize()
        with pytest.raises(RuntimeError):
            next(it)
        check_same(db, model)
        assert os.path.getsize(path) < before
    with kesh.open(path, "r") as db:
        check_same(db, model)


def test_twofile_walks_interleave(work):
    """The two-file walk is a position in the handle: nested iterators and a
    len() in the middle of a walk must each still see every key once."""
    with open_twofile(work) as db:
        keys = {b"key%d" % i for i in range(300)}
        for k in keys:
            db[k] = b"v"
        seen = []
        for a in db:
            seen.append(a)
            if len(seen) % 50 == 0:
                assert len(db) == 300
                assert {b for b in db} == keys
        assert sorted(seen) == sorted(keys)
        pairs = {(a, b) for a in list(db)[:5] for b in db}
        assert len(pairs) == 5 * 300


def test_clear_larger_than_one_round(work):
    """clear() gathers keys in rounds of 64 MiB; keys of the largest size
    (1 MiB) make it take more than one."""
    with open_native(work) as db:
        for i in range(66):
            db[bytes([i]) * (1 << 20)] = b"v"
        db[b"small"] = b"v"
        db.clear()
        assert len(db) == 0
