"""Opening: the four flags of both forms, the open options, and their errors.

Each refused open must leave the files as they were (a missing file is not
made, a database is not emptied), and a refused change on a read-only
handle must leave the stored value.
"""
import errno
import os
import pathlib
import stat

import pytest

import kesh
from conftest import FORMS, open_native, open_twofile


def native_files(work):
    return [os.path.join(work, "db.kesh")]


def twofile_files(work):
    return [os.path.join(work, "db.pag"), os.path.join(work, "db.dir")]


def make(form, work, records):
    with form(work, "n") as db:
        db.update(records)


FLAG_CASES = [
    # flag, on a missing file, on a stored database (None = refused)
    ("r", None, {b"k": b"v"}),
    ("w", None, {b"k": b"v"}),
    ("c", {}, {b"k": b"v"}),
    ("n", {}, {}),
]


@pytest.mark.parametrize("opener,files", [
    pytest.param(open_native, native_files, id="native"),
    pytest.param(open_twofile, twofile_files, id="twofile")])
@pytest.mark.parametrize("flag,missing,stored", FLAG_CASES)
def test_flags(work, opener, files, flag, missing, stored):
    if missing is None:
        with pytest.raises(kesh.error) as e:
            opener(work, flag)
        assert e.value.errno == errno.ENOENT
        assert not any(os.path.exists(f) for f in files(work))
    else:
        with opener(work, flag) as db:
            assert dict(db) == missing
            db[b"new"] = b"1"
        assert all(os.path.exists(f) for f in files(work))
    make(opener, work, {b"k": b"v"})
    with opener(work, flag) as db:
        assert dict(db) == stored
        if flag == "r":
            with pytest.raises(kesh.error) as e:
                db[b"k"] = b"changed"
            assert e.value.errno == errno.EPERM
            for change in (lambda: db.__delitem__(b"k"), db.clear, db.popitem,
                           lambda: db.pop(b"k"), lambda: db.setdefault(b"x", b"y")):
                with pytest.raises(kesh.error):
                    change()
            assert dict(db) == {b"k": b"v"}
        else:
            db[b"k"] = b"changed"
            assert db[b"k"] == b"changed"


@pytest.mark.parametrize("opener", FORMS)
@pytest.mark.parametrize("flag", ["x", "", "rw", "cf", "R", "r\0"])
def test_unknown_flag_is_a_value_error(work, opener, flag):
    with pytest.raises(ValueError, match="flag must be|null"):
        opener(work, flag)
    assert os.listdir(work) == []


@pytest.mark.parametrize("opener", FORMS)
def test_mode_of_a_new_file(work, opener):
    old = os.umask(0o022)
    try:
        with opener(work, "c", name="a", mode=0o640):
            pass
        with opener(work, "c", name="b"):
            pass
    finally:
        os.umask(old)
    modes = {f: stat.S_IMODE(os.stat(os.path.join(work, f)).st_mode) for f in os.listdir(work)}
    assert {m for f, m in modes.items() if f.startswith("a")} == {0o640}
    assert {m for f, m in modes.items() if f.startswith("b")} == {0o644}


@pytest.mark.parametrize("make_path", [str, os.fsencode, pathlib.Path],
                         ids=["str", "bytes", "pathlike"])
def test_path_types(work, make_path):
    path = make_path(os.path.join(work, "db.kesh"))
    with kesh.open(path, "c") as db:
        db[b"k"] = b"v"
    with kesh.open_twofile(make_path(os.path.join(work, "two")), "c") as db:
        db[b"k"] = b"v"
    with pytest.raises(kesh.error) as e:
        kesh.open(make_path(os.path.join(work, "missing")))
    assert e.value.filename == os.fspath(make_path(os.path.join(work, "missing")))


@pytest.mark.parametrize("bad,exc", [("a\0b", ValueError), (42, TypeError), (None, TypeError)])
def test_bad_path(work, bad, exc):
    with pytest.raises(exc):
        kesh.open(bad, "c")
    with pytest.raises(exc):
        kesh.open_twofile(bad, "c")


OPTION_CASES = [
    # keyword arguments, expected kesh.error code (None = accepted)
    ({"block_size": 512}, None),
    ({"block_size": 65536}, None),
    ({"block_size": 1000}, kesh.ERR_BLOCK_SIZE),
    ({"block_size": -1}, kesh.ERR_BLOCK_SIZE),
    ({"block_size": 1 << 17}, kesh.ERR_BLOCK_SIZE),
    ({"cache_size": 1}, None),
    ({"cache_size": 1 << 20}, None),
    ({"cache_size": 0}, kesh.ERR_OPTION_VALUE),
    ({"cache_size": (1 << 20) + 1}, kesh.ERR_OPTION_VALUE),
    ({"cache_size": 1 << 70}, kesh.ERR_OPTION_VALUE),
    ({"sync": True}, None),
    ({"sync": True, "cache_size": 5, "block_size": 1024}, None),
]


@pytest.mark.parametrize("options,code", OPTION_CASES)
def test_open_options(work, options, code):
    path = os.path.join(work, "db.kesh")
    if code is not None:
        with pytest.raises(kesh.error) as e:
            kesh.open(path, "c", **options)
        assert e.value.code == code and e.value.errno == errno.EINVAL
        # A refused option leaves no open handle behind: the file is free.
        with kesh.open(path, "c") as db:
            db[b"k"] = b"v"
        return
    with kesh.open(path, "n", **options) as db:
        for i in range(2000):
            db[b"%d" % i] = b"x" * 100
    with kesh.open(path, "r", **{k: v for k, v in options.items() if k != "block_size"}) as db:
        assert len(db) == 2000


@pytest.mark.parametrize("options,exc", [
    ({"cache_size": "10"}, TypeError), ({"cache_size": 1.5}, TypeError),
    ({"block_size": "512"}, TypeError), ({"blocksize": 512}, TypeError), ({"mode": "rw"}, TypeError)])
def test_option_types(work, options, exc):
    with pytest.raises(exc):
        kesh.open(os.path.join(work, "db.kesh"), "c", **options)


def test_block_size_of_an_existing_file_is_its_own(work):
    path = os.path.join(work, "db.kesh")
    with kesh.open(path, "n", block_size=512) as db:
        db[b"k"] = b"v"
    with kesh.open(path, "c", block_size=8192) as db:
        assert db[b"k"] == b"v"


# One writer at a time; readers beside it ("r" after "c", "w" after "r")
# are welcome (test_native_readers_beside_writer).
@pytest.mark.parametrize("first,second", [("c", "c"), ("w", "n")])
def test_native_lock(work, first, second):
    path = os.path.join(work, "db.kesh")
    with kesh.open(path, "n") as db:
        db[b"k"] = b"v"
    with kesh.open(path, first) as held:
        with pytest.raises(kesh.error) as e:
            kesh.open(path, second)
        assert e.value.code == kesh.ERR_LOCKED and e.value.errno == errno.EWOULDBLOCK
        assert held[b"k"] == b"v"  # the holder goes on
    with kesh.open(path, "r") as a, kesh.open(path, "r") as b:  # readers share
        assert a[b"k"] == b[b"k"] == b"v"


def test_native_readers_beside_writer(work):
    path = os.path.join(work, "db.kesh")
    with kesh.open(path, "n") as db:
        db[b"k"] = b"v"
    with kesh.open(path, "r") as reader, kesh.open(path, "w") as writer:
        writer[b"k"] = b"changed"
        assert reader[b"k"] == b"changed"


@pytest.mark.parametrize("second", ["c", "r", "n"])
def test_twofile_lock(work, second):
    name = os.path.join(work, "db")
    with kesh.open_twofile(name, "n") as held:
        held[b"k"] = b"v"
        with pytest.raises(kesh.error) as e:
            kesh.open_twofile(name, second)
        assert e.value.errno == errno.EWOULDBLOCK and e.value.code is None
        assert held[b"k"] == b"v"


def test_w_on_an_empty_file_makes_a_database(work):
    """'w' needs the file to exist; an existing empty file is laid out as a
    new database, as the native interface's create does."""
    path = os.path.join(work, "db.kesh")
    open(path, "wb").close()
    with kesh.open(path, "w") as db:
        db[b"k"] = b"v"
    with kesh.open(path, "r") as db:
        assert dict(db) == {b"k": b"v"}
