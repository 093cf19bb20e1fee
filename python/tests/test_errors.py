"""kesh.error: its type and attributes, and the faults that raise it.

Damaged, foreign and hostile files, size limits and a file-size limit each
give a clear kesh.error, and lose nothing already stored: a refused open
leaves the file's bytes as they were, a refused store the old value, and
after a failed write every record acknowledged before it is read back.
"""
import errno
import os
import struct
import textwrap

import pytest

import kesh
from conftest import open_native, open_twofile, run_python


def test_error_type():
    assert issubclass(kesh.error, OSError)
    assert kesh.error.code is None
    e = kesh.error(errno.EIO, "text")
    assert e.errno == errno.EIO and e.strerror == "text" and e.code is None
    codes = {name: getattr(kesh, name) for name in dir(kesh) if name.startswith("ERR_")}
    # Every code of the library, from 1 up, has exactly one name.
    assert sorted(codes.values()) == list(range(1, len(codes) + 1))
    assert codes["ERR_NO_FILE"] == 4 and codes["ERR_INTERNAL"] == 24


def test_attributes_of_a_library_error(work):
    path = os.path.join(work, "missing.kesh")
    with pytest.raises(kesh.error) as e:
        kesh.open(path, "r")
    err = e.value
    assert isinstance(err, OSError)
    assert (err.errno, err.code, err.filename) == (errno.ENOENT, kesh.ERR_NO_FILE, path)
    assert err.strerror == "File does not exist"
    assert str(err) == "[Errno 2] File does not exist: %r" % path


def native_db(work, records=50):
    path = os.path.join(work, "db.kesh")
    with kesh.open(path, "n") as db:
        for i in range(records):
            db[b"k%d" % i] = b"v" * 40
    return path


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


# How a file is spoiled, and the code an open of it must give.
SPOILED = [
    ("damaged header", lambda p: patch(p, 8, b"\x07"), kesh.ERR_DAMAGED),
    ("newer version", lambda p: patch(p, 4, struct.pack("<I", 3)), kesh.ERR_VERSION),
    ("foreign magic", lambda p: patch(p, 0, b"KESX"), kesh.ERR_NOT_KESH),
    ("text file", lambda p: open(p, "wb").write(b"not a database\n" * 100), kesh.ERR_NOT_KESH),
    ("truncated", lambda p: os.truncate(p, 30), kesh.ERR_NOT_KESH),
]


@pytest.mark.parametrize("spoil,code", [s[1:] for s in SPOILED], ids=[s[0] for s in SPOILED])
def test_spoiled_file_is_refused_and_kept(work, spoil, code):
    path = native_db(work)
    spoil(path)
    with open(path, "rb") as f:
        before = f.read()
    for flag in "rwc":
        with pytest.raises(kesh.error) as e:
            kesh.open(path, flag)
        assert e.value.code == code and e.value.errno == errno.EINVAL, flag
    with open(path, "rb") as f:
        assert f.read() == before
    with kesh.open(path, "n") as db:  # 'n' makes it a database again
        assert len(db) == 0


def test_not_a_regular_file(work):
    with pytest.raises(kesh.error) as e:
        kesh.open(work, "c")
    assert e.value.code == kesh.ERR_NOT_REGULAR


def test_damaged_twofile_page(work):
    name = os.path.join(work, "db")
    with kesh.open_twofile(name, "n") as db:
        for i in range(50):
            db[b"k%d" % i] = b"v" * 10
    patch(name + ".pag", 0, b"\xff\x7f" * 20)
    with kesh.open_twofile(name, "r") as db:
        for call in (len, lambda db: db[b"k1"], lambda db: list(db.items())):
            with pytest.raises(kesh.error) as e:
                call(db)
            assert e.value.errno == errno.EINVAL and e.value.code is None


SIZE_CASES = [
    # opener, key size, value size, errno, code
    pytest.param(open_native, (1 << 20) + 1, 1, errno.EINVAL, kesh.ERR_KEY_SIZE, id="native-key"),
    pytest.param(open_native, 1, (256 << 20) + 1, errno.EINVAL, kesh.ERR_DATA_SIZE,
                 id="native-value"),
    pytest.param(open_twofile, 500, 509, errno.EINVAL, None, id="twofile-pair"),
]


@pytest.mark.parametrize("opener,key_size,value_size,err,code", SIZE_CASES)
def test_size_limits(work, opener, key_size, value_size, err, code):
    with opener(work) as db:
        db[b"k"] = b"old"
        big_key, big_value = b"K" * key_size, b"v" * value_size
        with pytest.raises(kesh.error) as e:
            db[big_key] = big_value
        assert (e.value.errno, e.value.code) == (err, code)
        if key_size == 1:
            with pytest.raises(kesh.error):
                db[b"k"] = big_value
        assert dict(db) == {b"k": b"old"}
        assert big_key not in db and db.get(big_key) is None
        with pytest.raises(KeyError):
            db[big_key]
        db[b"after"] = b"ok"  # the handle goes on


def test_largest_sizes_fit(work):
    with open_native(work) as db:
        db[b"k" * (1 << 20)] = b"v"
    with open_twofile(work) as db:
        db[b"k" * 500] = b"v" * 508
        assert db[b"k" * 500] == b"v" * 508


# A child that stores 1 KiB records under a file-size limit until a store is
# refused, then reads back everything it stored and tries one more change.
FILE_SIZE_CHILD = textwrap.dedent("""
    import resource, sys, kesh
    form, name, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    db = kesh.open(name, "c") if form == "native" else kesh.open_twofile(name, "c")
    stored = 0
    try:
        for i in range(1000000):
            db[b"key%d" % i] = b"x" * 1000
            stored = i + 1
    except kesh.error as e:
        print(stored, e.errno, e.code)
    for i in range(stored):
        assert db[b"key%d" % i] == b"x" * 1000
    try:
        db[b"one more"] = b"x" * 4000
        print("accepted")
    except kesh.error as e:
        print("refused", e.errno, e.code)
""")


@pytest.mark.parametrize("form", ["native", "twofile"])
def test_file_size_limit(work, form):
    name = os.path.join(work, "db.kesh" if form == "native" else "db")
    p = run_python(FILE_SIZE_CHILD, form, name, str(3 << 20))
    assert p.returncode == 0, p.stderr
    first, then = p.stdout.split("\n")[:2]
    stored, err, code = first.split()
    assert int(stored) > 100 and int(err) == errno.EFBIG
    if form == "native":
        assert int(code) == kesh.ERR_FILE_SIZE
        # The handle refuses changes after a write whose effect it cannot know.
        assert then.startswith("refused")
    opener = open_native if form == "native" else open_twofile
    with opener(work, "r", name=os.path.basename(name)) as db:
        assert all(db[b"key%d" % i] == b"x" * 1000 for i in range(int(stored)))
