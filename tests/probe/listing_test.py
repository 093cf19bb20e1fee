#!/usr/bin/env python3
"""keshprobe's bucket listings (B and C) and the header avail listing (A),
byte for byte, on 512-byte blocks (62 rows per bucket). Addresses and sizes
are in units of 32 bytes.

The listings are too long for a transcript table, so the unused rows are
made here; the used rows, addresses and hash values are the library's,
taken from runs of this build.
"""
import os
import subprocess
import sys
import tempfile

PROBE = os.path.join(os.environ["KESH_BUILD_DIR"], "keshprobe")
WELCOME = b"\nWelcome to the kesh test program.  Type ? for help.\n\n"
ELEMS = 62
BUCKET = 5569  # the first bucket's address with 512-byte blocks


def bucket_listing(title, bits, count, rows, avail):
    """rows: {index: (hash, key size, data size, data address)}; the others
    are unused (hash -1). avail: [(address, size)]."""
    out = b"******* %s **********\n\nbits = %d\ncount= %d\nHash Table:\n" % (title, bits, count)
    out += b"     #    hash value     key size    data size     data adr  home\n"
    for i in range(ELEMS):
        h, ks, ds, adr = rows.get(i, (-1, 0, 0, 0))
        home = abs(h) % ELEMS * (1 if h >= 0 else -1)  # truncated, as C does
        out += b"  %4d  %12x  %11d  %11d  %11d %5d\n" % (i, h & 0xFFFFFFFF, ks, ds, adr, home)
    out += b"\nAvail count = %1d\n" % len(avail)
    out += b"Avail  adr     size\n"
    for adr, size in avail:
        out += b"%9d%9d\n" % (adr, size)
    return out


def current(title_line, bits, count, rows, avail, entry, address):
    return (title_line + bucket_listing(b"Current bucket", bits, count, rows, avail)
            + b"\n current directory entry = %d.\n" % entry
            + b" current bucket address  = %d.\n\n" % address)


def run(args, stdin, cwd):
    proc = subprocess.run([PROBE] + args, input=stdin, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60, check=False)
    return proc.stdout


def main():
    results = []

    def check(name, got, want):
        ok = got == want
        results.append(ok)
        if not ok:
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b),
                      min(len(got), len(want)))
            print(f"FAIL {name}: first difference at byte {at}\n"
                  f"  expected {want[max(0, at - 80):at + 80]!r}\n"
                  f"  got      {got[max(0, at - 80):at + 80]!r}")

    with tempfile.TemporaryDirectory(prefix="kesh-listing-") as cwd:
        # One record: its row at its home, every other row unused (ffffffff,
        # home -1). B takes "%d"-style numbers; refused lines change nothing.
        refused = [b"1", b"-1", b"x0", b"", b"4294967296", b"2147483648"]
        stdin = (b"s\na\n1\nC\nB\n 0xyz\nB\n+0\n"
                 + b"".join(b"B\n" + r + b"\n" for r in refused) + b"C\n")
        one = {0: (0x4BB4EA66, 2, 2, 5585)}
        want = (WELCOME + b"com -> key -> data -> \n"
                + current(b"com -> ", 0, 1, one, [], 0, BUCKET)
                + current(b"com -> bucket? Your bucket is now ", 0, 1, one, [], 0, BUCKET)
                + current(b"com -> bucket? Your bucket is now ", 0, 1, one, [], 0, BUCKET)
                + b"com -> bucket? Not a bucket. \n\n" * len(refused)
                + current(b"com -> ", 0, 1, one, [], 0, BUCKET)
                + b"com -> ")
        check("one record, B and C", run(["-n", "-b", "512", "-g", "one.kesh"], stdin, cwd), want)

        # Records of 4, 10 and 32 units stored with one-unit records between
        # them, then deleted: three free extents, each the first of its bin,
        # which A lists in bin order (size, then address); a bucket keeps no
        # free space of its own (its avail count is 0).
        sizes = [(b"a", 100), (b"b", 1), (b"c", 300), (b"d", 1), (b"e", 1000), (b"f", 1)]
        stdin = (b"".join(b"s\n%s\n%s\n" % (k, b"x" * n) for k, n in sizes)
                 + b"d\na\nd\nc\nd\ne\nA\nB\n0\n")
        header_avail = [(4, 5585), (10, 5590), (32, 5601)]
        kept = {0: (0x5F623BE6, 2, 2, 5633), 1: (0x2576DC8D, 2, 2, 5600),
                10: (0x71038D6A, 2, 2, 5589)}
        want = (WELCOME + b"com -> key -> data -> \n" * 6 + b"com -> key -> \n" * 3
                + b"com -> \nheader block\nsize  = 64\ncount = 3\n"
                + b"".join(b"  %15d   %10d \n" % slot for slot in header_avail) + b"\n"
                + current(b"com -> bucket? Your bucket is now ", 0, 3, kept, [], 0, BUCKET)
                + b"com -> ")
        check("freed space, A and B", run(["-n", "-b", "512", "-g", "freed.kesh"], stdin, cwd), want)

        # Enough records for several directory entries: " 3abc" is entry 3,
        # and the address shown is the directory's entry 3.
        stdin = b"".join(b"s\nk%d\nv\n" % i for i in range(300)) + b"D\nB\n 3abc\n"
        out = run(["-n", "-b", "512", "-g", "many.kesh"], stdin, cwd)
        listed = {}
        for line in out.split(b"\n"):
            parts = line.replace(b":", b" ").split()
            if len(parts) == 2 and line.startswith(b"  ") and b":" in line:
                listed[int(parts[0])] = int(parts[1])
        tail = b"\n current directory entry = 3.\n current bucket address  = %d.\n\ncom -> " % (
            listed.get(3, -1))
        check("B with a blank, 3 and letters", out[-len(tail):] if len(listed) > 3 else b"",
              tail)

    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
