"""Dict-like access to kesh hash files.

    import kesh

    with kesh.open("notes.kesh", "c") as db:
        db[b"greeting"] = b"hello"
        db["name"] = "kesh"          # str is stored as UTF-8
        print(db[b"greeting"], len(db), sorted(db))

kesh.open() opens a native file (one file, the library's own format);
kesh.open_twofile() opens the classic two-file form (NAME.pag and
NAME.dir). Both give a collections.abc.MutableMapping of bytes to bytes.

Keys and values are bytes; a str is accepted and stored as its UTF-8 bytes;
any other type raises TypeError. What comes back is always bytes. A missing
key raises KeyError; every failure of the file raises kesh.error, an
OSError carrying the library's code.

Every change is complete in the operating system when its call returns: a
killed process loses none of them. While a program has more than one
thread, the library runs without the GIL: on a Database, lookups and walks
from several threads run in parallel and changes one at a time; on a
TwoFile every call is one at a time. A lone thread keeps the GIL through
the calls that do one record's work, which would give it to no one.
"""

import contextlib
from collections.abc import ItemsView, KeysView, MutableMapping, ValuesView

from kesh import _kesh
from kesh._kesh import error, library_version

# The library's error codes, as kesh.error's code attribute gives them.
globals().update((name, getattr(_kesh, name)) for name in dir(_kesh) if name.startswith("ERR_"))

__all__ = ["open", "open_twofile", "Database", "TwoFile", "error", "library_version"]
__all__ += sorted(name for name in dir(_kesh) if name.startswith("ERR_"))


class _ValuesView(ValuesView):
    __slots__ = ()

    def __iter__(self):
        return self._mapping._iter_values()


class _ItemsView(ItemsView):
    __slots__ = ()

    def __iter__(self):
        return self._mapping._iter_items()


class _Views:
    """keys(), values() and items() as live views, each a walk of the file
    in one pass (on a Database of more than 1,024 records, each key comes
    with its value in one step; otherwise each value is looked up by its
    key)."""

    __slots__ = ()

    def keys(self):
        """A set-like view of the keys."""
        return KeysView(self)

    def values(self):
        """A view of the values."""
        return _ValuesView(self)

    def items(self):
        """A set-like view of the (key, value) pairs."""
        return _ItemsView(self)


class Database(_kesh.Native, _Views, MutableMapping):
    """A native kesh file as a mapping of bytes to bytes; made by kesh.open().

    len() is the count the file keeps (no walk); bool() looks for a first
    key only. Iteration follows the file's order and carries no meaning;
    over more than 1,024 records an iterator reads ahead on a worker
    thread of its own, which ends with the iteration, when the iterator is
    dropped, or at close(). One iterator is stepped by one thread at a
    time: a step while another thread waits for its records raises
    ValueError.
    Changing the database while iterating over it raises RuntimeError at
    the next step, as a dict does: take list(db) first to change it while
    walking.
    """

    __slots__ = ()

    @contextlib.contextmanager
    def batch(self):
        """A batch of changes, committed together:

            with db.batch():
                db[b"from"] = b"0"
                db[b"to"] = b"100"

        Inside the block this handle's changes are held back: the handle
        itself sees them at once, other handles and processes see none of
        them until the block ends, then all at once. The block ending
        normally commits them (one flush with sync=True, whatever their
        number); an exception out of it drops them all and propagates. A
        kill before the commit returns leaves none of them in the file.

        A batch holds up to 1,000,000 changes or 256 MiB of keys and
        values; past that a change raises kesh.error (ERR_BATCH_FULL) and
        the batch stays open. reorganize() and a second batch() are refused
        inside one (ERR_IN_BATCH). Not for read-only handles.
        """
        self._begin()
        try:
            yield self
        except BaseException:
            self._abort()
            raise
        try:
            self._commit()
        except error:
            # A failed commit leaves the file as before the batch; make sure
            # the handle is out of it too.
            with contextlib.suppress(error):
                self._abort()
            raise


class TwoFile(_kesh.TwoFile, _Views, MutableMapping):
    """A two-file database (NAME.pag and NAME.dir) as a mapping of bytes to
    bytes; made by kesh.open_twofile().

    The same mapping as Database, without reorganize(); sync() flushes both
    files to stable storage. A key and its value hold at most 1008 bytes
    together: a larger pair raises kesh.error (EINVAL). Two walks over one
    handle at once are correct but cost a search for each other's place.
    """

    __slots__ = ()


def open(path, flag="r", mode=0o666, *, sync=False, block_size=0, cache_size=None, wait=False):
    """Opens the native kesh file PATH and returns a Database.

    flag: 'r' read only (the file must exist); 'w' read-write, the file
    must exist; 'c' read-write, made if missing; 'n' read-write, always a
    new, empty database. Any other flag raises ValueError.
    mode: the permission bits of a new file (reduced by the umask).
    sync: flush every change to stable storage before its call returns,
    so that it survives a power cut (no effect with 'r').
    block_size: 0 for the default (4096) or a power of two from 512 to
    65536; used only when the file is made.
    cache_size: buckets held in the handle's cache (1 to 1048576), or None
    for the library's default.
    wait: when another handle (in this process or another) writes the
    file, False fails at once, True waits until it closes, a number waits
    at most that many seconds. Readers ('r') never wait: any number of
    them share the file with its one writer, and see each change whole.

    Raises kesh.error when the file cannot be opened: errno ENOENT for a
    missing file, EWOULDBLOCK (code ERR_LOCKED) when another handle, in
    this process or another, writes it (and wait did not outlast it),
    EINVAL for a file that is no kesh database or is damaged.
    """
    return Database(path, flag, mode, sync=sync, block_size=block_size, cache_size=cache_size,
                    wait=wait)


def open_twofile(name, flag="r", mode=0o666):
    """Opens the two-file database NAME (files NAME.pag and NAME.dir) and
    returns a TwoFile.

    flag as for open(): 'r', 'w' (both files must exist), 'c' (a missing
    file is made, the other kept), 'n' (both emptied). Raises kesh.error
    with errno set when the files cannot be opened.
    """
    return TwoFile(name, flag, mode)
