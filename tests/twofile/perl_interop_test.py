#!/usr/bin/env python3
"""Interoperation with Perl's bundled SDBM_File, both ways.

Perl is a black box here: it writes a database from a stream of operations
and dumps every pair it can see. Our side is the shared library, driven
through ctypes by the ndbm-style entry points. For 1, 1,000 and 200,000
records (splits included), with deletes and replaces in between:
  - Perl writes, we read: the walk yields each pair once and fetch agrees;
  - we write, Perl reads the same set of pairs, then changes it further
    (more splits), and we read Perl's result;
  - the same operations through both writers give the same two files, byte
    for byte (stale bytes after deletes included);
  - our walk order is Perl's keys() order: page order.
Plus pairs of the largest size that fits and one byte more, and empty keys
and contents; and stores that need more splits than Perl makes in one
store, down to the deepest page Perl's reader reaches.
"""
import ctypes
import errno
import os
import random
import struct
import subprocess
import sys
import tempfile

BUILD = os.environ.get("KESH_BUILD_DIR", "build")


def sanitizer_build(build):
    """A library built with the sanitizers cannot be loaded into Python."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            return any(line.strip() == "KESH_SANITIZE:BOOL=ON" for line in cache)
    except OSError:
        return False


if sanitizer_build(BUILD):
    print("skipped: the library of a sanitizer build cannot be loaded through ctypes")
    sys.exit(0)

LIB = ctypes.CDLL(os.path.join(BUILD, "libkesh.so"), use_errno=True)


class Datum(ctypes.Structure):
    _fields_ = [("dptr", ctypes.c_void_p), ("dsize", ctypes.c_int)]


LIB.dbm_open.restype = ctypes.c_void_p
LIB.dbm_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint]
LIB.dbm_close.argtypes = [ctypes.c_void_p]
LIB.dbm_fetch.restype = Datum
LIB.dbm_fetch.argtypes = [ctypes.c_void_p, Datum]
LIB.dbm_store.argtypes = [ctypes.c_void_p, Datum, Datum, ctypes.c_int]
LIB.dbm_delete.argtypes = [ctypes.c_void_p, Datum]
LIB.dbm_firstkey.restype = Datum
LIB.dbm_firstkey.argtypes = [ctypes.c_void_p]
LIB.dbm_nextkey.restype = Datum
LIB.dbm_nextkey.argtypes = [ctypes.c_void_p]
LIB.dbm_error.argtypes = [ctypes.c_void_p]

O_RDWR, O_CREAT = os.O_RDWR, os.O_CREAT
DBM_REPLACE = 1

FAILURES = []


def check(ok, what):
    if not ok:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def datum(b):
    buf = ctypes.create_string_buffer(b, len(b) or 1)
    return Datum(ctypes.cast(buf, ctypes.c_void_p), len(b)), buf


def bytes_of(d):
    return None if not d.dptr else ctypes.string_at(d.dptr, d.dsize)


class Ours:
    def __init__(self, name, flags=O_RDWR | O_CREAT):
        self.db = LIB.dbm_open(name.encode(), flags, 0o664)
        if not self.db:
            raise OSError(ctypes.get_errno(), "dbm_open " + name)

    def store(self, k, v):
        dk, bk = datum(k)
        dv, bv = datum(v)
        r = LIB.dbm_store(self.db, dk, dv, DBM_REPLACE)
        return r, ctypes.get_errno()

    def delete(self, k):
        dk, bk = datum(k)
        return LIB.dbm_delete(self.db, dk)

    def fetch(self, k):
        dk, bk = datum(k)
        return bytes_of(LIB.dbm_fetch(self.db, dk))

    def walk(self):
        keys = []
        d = LIB.dbm_firstkey(self.db)
        while d.dptr:
            keys.append(ctypes.string_at(d.dptr, d.dsize))
            d = LIB.dbm_nextkey(self.db)
        return keys

    def error(self):
        return LIB.dbm_error(self.db)

    def close(self):
        LIB.dbm_close(self.db)


# Perl reads operations on stdin: "S" klen vlen key value, "D" klen key, as
# 32-bit little-endian lengths; "P" dumps every pair (keys() then a fetch
# of each) as klen vlen key value to stdout; "F" klen key dumps that pair
# alone, if the key is stored (keys() reads every page of the file, which
# takes hours over the terabytes of holes of a deep tree).
PERL = r'''
use strict; use warnings; use Fcntl; use SDBM_File;
binmode STDIN; binmode STDOUT;
my %h;
tie(%h, 'SDBM_File', $ARGV[0], O_RDWR|O_CREAT, 0666) or die "tie: $!";
sub rd { my $n = shift; my $b = ''; while ($n > 0) { my $r = read(STDIN, my $c, $n);
  die "short read" unless $r; $b .= $c; $n -= $r; } return $b; }
while (1) {
  my $op; last unless read(STDIN, $op, 1);
  if ($op eq 'S') { my ($kl, $vl) = unpack('VV', rd(8)); my $k = $kl ? rd($kl) : '';
    my $v = $vl ? rd($vl) : ''; $h{$k} = $v; }
  elsif ($op eq 'D') { my ($kl) = unpack('V', rd(4)); my $k = $kl ? rd($kl) : ''; delete $h{$k}; }
  elsif ($op eq 'F') { my ($kl) = unpack('V', rd(4)); my $k = $kl ? rd($kl) : '';
    if (exists $h{$k}) { my $v = $h{$k}; print pack('VV', length $k, length $v), $k, $v; } }
  elsif ($op eq 'P') { for my $k (keys %h) { my $v = $h{$k};
    print pack('VV', length $k, length $v), $k, $v; } }
}
untie %h;
'''


def perl(name, ops, dump=False):
    data = bytearray()
    for op in ops:
        if op[0] == "S":
            data += b"S" + struct.pack("<II", len(op[1]), len(op[2])) + op[1] + op[2]
        else:
            data += op[0].encode() + struct.pack("<I", len(op[1])) + op[1]
    if dump:
        data += b"P"
    out = subprocess.run(["perl", "-e", PERL, name], input=bytes(data),
                         stdout=subprocess.PIPE, check=True).stdout
    pairs, at = [], 0
    while at < len(out):
        kl, vl = struct.unpack_from("<II", out, at)
        at += 8
        pairs.append((out[at:at + kl], out[at + kl:at + kl + vl]))
        at += kl + vl
    return pairs


def workload(n, seed):
    """n distinct keys stored, then about a tenth deleted and a tenth
    replaced, interleaved with the stores. Returns (ops, expected dict)."""
    rng = random.Random(seed)
    keys = [b""]
    while len(keys) < n:
        i = len(keys)
        if i % 3 == 0:
            keys.append(bytes(0x80 | b for b in rng.randbytes(rng.randrange(1, 12))))
        else:
            keys.append(b"key%d" % i)
    keys = list(dict.fromkeys(keys))[:n]
    ops, expected = [], {}
    for i, k in enumerate(keys):
        v = rng.randbytes(rng.randrange(0, 40))
        ops.append(("S", k, v))
        expected[k] = v
        if i % 10 == 9:
            victim = keys[rng.randrange(i + 1)]
            if rng.random() < 0.5:
                ops.append(("D", victim))
                expected.pop(victim, None)
            else:
                v2 = rng.randbytes(rng.randrange(0, 60))
                ops.append(("S", victim, v2))
                expected[victim] = v2
    return ops, expected


def ours_apply(name, ops):
    db = Ours(name)
    for op in ops:
        if op[0] == "S":
            r, e = db.store(op[1], op[2])
            check(r == 0, "our store of %r answered %d errno %d" % (op[1][:20], r, e))
        else:
            db.delete(op[1])
    db.close()


def ours_read(name, expected, what):
    db = Ours(name)
    keys = db.walk()
    check(db.error() == 0, what + ": walk ended with an error")
    check(len(keys) == len(set(keys)), what + ": walk repeated keys")
    check(set(keys) == set(expected), what + ": walk keys differ (%d walked, %d expected)"
          % (len(set(keys)), len(expected)))
    bad = [k for k, v in expected.items() if db.fetch(k) != v]
    check(not bad, what + ": %d fetches differ, e.g. %r" % (len(bad), bad[:3]))
    db.close()


def perl_read(name, expected, what):
    got = dict(perl(name, [], dump=True))
    check(got == expected, what + ": Perl sees %d pairs, %d expected, %d differ"
          % (len(got), len(expected), sum(1 for k in expected if got.get(k) != expected[k])))


def files_of(name):
    with open(name + ".pag", "rb") as f:
        pag = f.read()
    with open(name + ".dir", "rb") as f:
        d = f.read()
    return pag, d


def interop(tmp, n):
    ops, expected = workload(n, seed=n)
    what = "n=%d" % n
    # Perl writes, we read.
    a = os.path.join(tmp, "perl%d" % n)
    perl(a, ops)
    ours_read(a, expected, what + " Perl-written")
    db = Ours(a)
    ours_order = db.walk()
    db.close()
    perl_order = [k for k, v in perl(a, [], dump=True)]
    check(ours_order == perl_order, what + ": walk order differs from Perl's keys order")
    # We write, Perl reads; then Perl adds, replaces and deletes, and we read.
    b = os.path.join(tmp, "ours%d" % n)
    ours_apply(b, ops)
    perl_read(b, expected, what + " ours")
    more, extra = workload(n // 2 + 50, seed=n + 1)
    more = [("S", b"more" + op[1], op[2]) if op[0] == "S" else ("D", b"more" + op[1])
            for op in more]
    rng = random.Random(n + 2)
    for k in rng.sample(sorted(expected), len(expected) // 4):
        more.append(("D", k))
    after = dict(expected)
    for op in more:
        if op[0] == "S":
            after[op[1]] = op[2]
        else:
            after.pop(op[1], None)
    perl(b, more)
    ours_read(b, after, what + " ours then Perl")
    # Same operations, same bytes.
    c = os.path.join(tmp, "same%d" % n)
    ours_apply(c, ops)
    pa, da = files_of(a)
    pc, dc = files_of(c)
    check(pa == pc, what + ": .pag differs from Perl's (%d vs %d bytes)" % (len(pc), len(pa)))
    check(da == dc, what + ": .dir differs from Perl's (%d vs %d bytes)" % (len(dc), len(da)))


def sizes_and_empties(tmp):
    name = os.path.join(tmp, "sizes")
    db = Ours(name)
    cases = {b"": b"", b"e": b"", b"": b"x" * 0, b"k" * 1008: b"", b"v": b"v" * 1007,
             b"m" * 500: b"n" * 508}
    for k, v in cases.items():
        r, e = db.store(k, v)
        check(r == 0, "store of a %d+%d pair answered %d" % (len(k), len(v), r))
    before = db.fetch(b"v")
    r, e = db.store(b"v", b"v" * 1008)
    check(r == -1 and e == errno.EINVAL and db.error() != 0,
          "a 1+1008 replace answered %d errno %d" % (r, e))
    check(db.fetch(b"v") == before, "a refused replace kept the old content")
    r, e = db.store(b"w" * 1009, b"")
    check(r == -1 and e == errno.EINVAL, "a 1009+0 store answered %d errno %d" % (r, e))
    db.close()
    perl_read(name, cases, "largest pairs and empties, ours")
    # And the other way: Perl's largest pairs and empties.
    p = os.path.join(tmp, "psizes")
    perl(p, [("S", k, v) for k, v in cases.items()])
    ours_read(p, cases, "largest pairs and empties, Perl-written")


M, MASK = 65599, 0xFFFFFFFF


def hash_of(key):
    h = 0
    for b in key:
        h = ((b - 256 if b >= 128 else b) + M * h) & MASK
    return h


def key_with_hash(want, tag):
    """A key of hash `want`: a prefix and four signed bytes c1..c4, for
    which the hash is M^4 h(prefix) + M^3 c1 + M^2 c2 + M c3 + c4 (mod 2^32);
    for each c1, c2 the last two are solved for when they fit in a byte."""
    for attempt in range(100):
        prefix = tag + b"%d" % attempt
        base = M ** 4 * hash_of(prefix)
        for c1 in range(-128, 128):
            for c2 in range(-128, 128):
                rest = (want - base - M ** 3 * c1 - M ** 2 * c2) & MASK
                if rest >= 1 << 31:
                    rest -= 1 << 32
                c3 = (rest + 128) // M
                c4 = rest - M * c3
                if -128 <= c3 <= 127 and c4 <= 127:
                    return prefix + bytes(c & 255 for c in (c1, c2, c3, c4))
    raise AssertionError("no key of hash %#x" % want)


def deep_splits(tmp):
    """Two 700-byte pairs whose keys' hashes agree below bit `bit`: our
    store splits until the bit parts them (Perl stops after 10
    splits). Perl fetches both; then it stores a third pair, and both sides
    read all three. The third parts from the first at the next bit (one
    more split) or, at the deepest level we split to, one bit lower (into
    the sibling page there)."""
    for bit in (12, 30):
        what = "pairs parted by bit %d" % bit
        low = 0x2B3C5D7E & ((1 << bit) - 1)
        pairs = {key_with_hash(low, b"a"): b"1" * 700,
                 key_with_hash(low | 1 << bit, b"b"): b"2" * 700}
        name = os.path.join(tmp, "deep%d" % bit)
        db = Ours(name)
        answers = [db.store(k, v) for k, v in pairs.items()]
        db.close()
        if bit == 30 and any(e == errno.EFBIG for r, e in answers):
            # A NAME.pag of 1.7 TiB apparent size (sparse) is past this file
            # system's limit.
            print("skipped: %s: no file this large here" % what)
            continue
        check(all(r == 0 for r, e in answers), what + ": our stores answered %r" % answers)
        got = dict(perl(name, [("F", k) for k in pairs]))
        check(got == pairs, what + ": Perl fetches %d of 2" % len(got))
        third = key_with_hash(low | 1 << (bit + 1) if bit < 30 else low ^ 1 << (bit - 1), b"c")
        pairs[third] = b"3" * 700
        perl(name, [("S", third, pairs[third])])
        got = dict(perl(name, [("F", k) for k in pairs]))
        check(got == pairs, what + ", then Perl's store: Perl fetches %d of 3" % len(got))
        ours_read(name, pairs, what + ", then Perl's store")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for n in (1, 1000, 200000):
            interop(tmp, n)
        sizes_and_empties(tmp)
        deep_splits(tmp)
    if FAILURES:
        print("%d failures" % len(FAILURES))
        sys.exit(1)
    print("all passed")


if __name__ == "__main__":
    main()
