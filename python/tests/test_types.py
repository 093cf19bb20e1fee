"""Keys and values: bytes, str as UTF-8, and TypeError for everything else.

A refused argument must reach no file: the database keeps what it held.
"""
import pytest

import kesh
from conftest import FORMS


class Bytes(bytes):
    pass


@pytest.mark.parametrize("opener", FORMS)
def test_str_is_stored_as_utf8(work, opener):
    with opener(work) as db:
        db["schlüssel"] = "wert €"
        db[b"raw"] = "ä"
        db[Bytes(b"sub")] = Bytes(b"class")
        assert db["schlüssel"] == "wert €".encode() == db["schlüssel".encode()]
        assert set(db) == {"schlüssel".encode(), b"raw", b"sub"}
        assert all(type(k) is bytes for k in db)
        assert all(type(v) is bytes for v in db.values())
        assert db[b"sub"] == b"class" and type(db[b"sub"]) is bytes
        assert "raw" in db and db.get("raw") == "ä".encode()
        assert db.pop("raw") == "ä".encode()
        assert db.setdefault("new", "€") == "€".encode()  # returns what it stored
        assert db[b"new"] == "€".encode()


NOT_KEYS = [42, 1.5, None, bytearray(b"k"), memoryview(b"k"), [b"k"], (b"k",), object()]


@pytest.mark.parametrize("opener", FORMS)
@pytest.mark.parametrize("bad", NOT_KEYS, ids=lambda b: type(b).__name__)
def test_other_types_are_refused(work, opener, bad):
    with opener(work) as db:
        db[b"k"] = b"v"
        calls = [lambda: db[bad], lambda: db.__setitem__(bad, b"v"),
                 lambda: db.__setitem__(b"k", bad), lambda: db.__delitem__(bad),
                 lambda: bad in db, lambda: db.get(bad), lambda: db.pop(bad),
                 lambda: db.setdefault(bad, b"v"), lambda: db.setdefault(b"x", bad)]
        for call in calls:
            with pytest.raises(TypeError, match="bytes or str"):
                call()
        assert dict(db) == {b"k": b"v"}


@pytest.mark.parametrize("opener", FORMS)
def test_unencodable_str(work, opener):
    with opener(work) as db:
        with pytest.raises(UnicodeEncodeError):
            db["\udcff"] = b"v"
        with pytest.raises(UnicodeEncodeError):
            db[b"k"] = "\ud800"
        assert len(db) == 0


@pytest.mark.parametrize("opener", FORMS)
def test_argument_counts(work, opener):
    with opener(work) as db:
        for call in (db.get, db.pop, db.setdefault):
            with pytest.raises(TypeError):
                call()
            with pytest.raises(TypeError):
                call(b"a", b"b", b"c")
        with pytest.raises(TypeError):
            db.popitem(1)
