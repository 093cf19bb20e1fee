"""close(), the context manager, and every call on a closed handle.

A closed handle must answer every call with kesh.error (errno EBADF),
never crash; closing releases the file's lock at once; iterators that
outlive their handle's close stop with the same error.
"""
import errno
import gc

import pytest

import kesh
from conftest import FORMS, open_native

# Every call a user can make on a handle, each given a handle with b"k".
CALLS = [
    ("getitem", lambda db: db[b"k"]),
    ("setitem", lambda db: db.__setitem__(b"k", b"v")),
    ("delitem", lambda db: db.__delitem__(b"k")),
    ("contains", lambda db: b"k" in db),
    ("len", len),
    ("bool", bool),
    ("iter", lambda db: next(iter(db))),
    ("keys", lambda db: list(db.keys())),
    ("values", lambda db: list(db.values())),
    ("items", lambda db: list(db.items())),
    ("get", lambda db: db.get(b"k")),
    ("setdefault", lambda db: db.setdefault(b"k", b"v")),
    ("pop", lambda db: db.pop(b"k", None)),
    ("popitem", lambda db: db.popitem()),
    ("clear", lambda db: db.clear()),
    ("update", lambda db: db.update({b"a": b"b"})),
    ("eq", lambda db: db == {}),
    ("sync", lambda db: db.sync()),
    ("enter", lambda db: db.__enter__()),
]


@pytest.mark.parametrize("opener", FORMS)
@pytest.mark.parametrize("name,call", CALLS, ids=[c[0] for c in CALLS])
def test_closed_handle_raises(work, opener, name, call):
    db = opener(work)
    db[b"k"] = b"v"
    db.close()
    assert db.closed
    with pytest.raises(kesh.error) as e:
        call(db)
    assert e.value.errno == errno.EBADF and e.value.code is None
    assert "closed" in str(e.value)


def test_closed_native_reorganize(work):
    db = open_native(work)
    db.close()
    with pytest.raises(kesh.error) as e:
        db.reorganize()
    assert e.value.errno == errno.EBADF


@pytest.mark.parametrize("opener", FORMS)
def test_close_twice_and_repr(work, opener):
    db = opener(work)
    assert "flag='n'" in repr(db) and not db.closed
    db.close()
    db.close()
    assert "closed" in repr(db)
    db.__exit__(None, None, None)  # closing through the context manager again


@pytest.mark.parametrize("opener", FORMS)
def test_close_releases_the_lock(work, opener):
    db = opener(work)
    db[b"k"] = b"v"
    with pytest.raises(kesh.error):
        opener(work, "w")
    db.close()
    with opener(work, "w") as again:
        assert again[b"k"] == b"v"


@pytest.mark.parametrize("opener", FORMS)
def test_context_manager_closes_on_error(work, opener):
    with pytest.raises(ZeroDivisionError):
        with opener(work) as db:
            db[b"k"] = b"v"
            1 / 0
    assert db.closed
    with opener(work, "r") as db:  # the change before the error is there
        assert db[b"k"] == b"v"


@pytest.mark.parametrize("opener", FORMS)
def test_dropped_handle_is_closed(work, opener):
    db = opener(work)
    db[b"k"] = b"v"
    del db
    gc.collect()
    with opener(work, "w") as again:  # the lock went with the handle
        assert again[b"k"] == b"v"


@pytest.mark.parametrize("opener", FORMS)
def test_iterator_outliving_close(work, opener):
    db = opener(work)
    for i in range(300):  # more than one batch
        db[b"%d" % i] = b"v"
    it = iter(db.items())
    next(it)
    db.close()
    with pytest.raises(kesh.error) as e:
        next(it)
    assert e.value.errno == errno.EBADF


@pytest.mark.parametrize("opener", FORMS)
def test_iterator_keeps_its_handle(work, opener):
    db = opener(work)
    db[b"k"] = b"v"
    it = iter(db)
    del db
    gc.collect()
    assert list(it) == [b"k"]
