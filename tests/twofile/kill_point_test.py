#!/usr/bin/env python3
"""A kill before every write of a workload leaves a sound pair of files.

A small preloaded shim counts the pwrite calls of a child process and kills
it with SIGKILL just before the n-th one. The child runs a fixed workload
through the ndbm-style interface (stores that split pages, several splits
in one store, replaces, deletes) and reports each change once its call has
returned. For every n, the files must then hold exactly the changes
reported, plus possibly the one in flight, whole or not at all; the walk
must yield each key once; and for every few n Perl must fetch the same
contents.
"""
import os
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import perl_interop_test as interop  # noqa: E402  (ctypes wrappers, Perl driver)

SHIM = r'''
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
static long count, kill_at = -1;
static ssize_t (*real)(int, const void *, size_t, off_t);
static ssize_t counted(int fd, const void *buf, size_t n, off_t at) {
  if (!real) {
    const char *k = getenv("KILL_AT");
    kill_at = k ? atol(k) : -1;
    real = (ssize_t (*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite64");
  }
  if (++count == kill_at) raise(SIGKILL);
  return real(fd, buf, n, at);
}
ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) { return counted(fd, buf, n, at); }
ssize_t pwrite64(int fd, const void *buf, size_t n, off_t at) { return counted(fd, buf, n, at); }
'''

CHILD = r'''
import os, sys
sys.path.insert(0, sys.argv[2])
import perl_interop_test as t, kill_point_test as k
db = t.Ours(sys.argv[1])
for i, op in enumerate(k.workload()):
    if op[0] == "S":
        db.store(op[1], op[2])
    else:
        db.delete(op[1])
    os.write(1, b"%d\n" % i)
os._exit(0)
'''


def workload():
    ops = []
    for i in range(120):
        ops.append(("S", b"key%d" % i, bytes([65 + i % 26]) * (40 + i % 60)))
        if i % 15 == 14:
            ops.append(("D", b"key%d" % (i - 7)))
        if i % 20 == 19:
            # Needs a page to itself: several splits in one store.
            ops.append(("S", b"key%d" % (i - 3), b"R" * 990))
    return ops


def state_after(ops, n):
    d = {}
    for op in ops[:n]:
        if op[0] == "S":
            d[op[1]] = op[2]
        else:
            d.pop(op[1], None)
    return d


def run_child(name, shim, kill_at):
    env = dict(os.environ, LD_PRELOAD=shim, KILL_AT=str(kill_at))
    p = subprocess.run([sys.executable, "-c", CHILD, name, HERE], env=env,
                       stdout=subprocess.PIPE)
    done = len(p.stdout.split())
    return p.returncode, done


def main():
    ops = workload()
    with tempfile.TemporaryDirectory() as tmp:
        shim = os.path.join(tmp, "killshim.so")
        src = os.path.join(tmp, "killshim.c")
        with open(src, "w") as f:
            f.write(SHIM)
        subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", shim, src, "-ldl"], check=True)

        code, done = run_child(os.path.join(tmp, "full"), shim, -1)
        interop.check(code == 0 and done == len(ops), "the workload runs to its end")
        # Kill points 1, 2, ... until one lies past the last write.
        writes = 0
        for kill_at in range(1, 100000):
            name = os.path.join(tmp, "k%d" % kill_at)
            code, done = run_child(name, shim, kill_at)
            if code == 0:
                writes = kill_at - 1
                break
            interop.check(code == -signal.SIGKILL, "kill %d: child died by SIGKILL" % kill_at)
            before = state_after(ops, done)
            after = state_after(ops, done + 1)
            db = interop.Ours(name)
            keys = db.walk()
            walk_ok = db.error() == 0 and len(keys) == len(set(keys))
            got = {k: db.fetch(k) for k in keys}
            db.close()
            interop.check(walk_ok, "kill %d: walk failed or repeated a key" % kill_at)
            interop.check(got in (before, after),
                          "kill %d after %d changes: files hold neither state" % (kill_at, done))
            if kill_at % 25 == 0:
                seen = dict(interop.perl(name, [], dump=True))
                interop.check(all(seen.get(k) == v for k, v in got.items()),
                              "kill %d: Perl fetches other contents" % kill_at)
            os.unlink(name + ".pag")
            os.unlink(name + ".dir")
        interop.check(writes > len(ops), "the workload made splits (%d writes)" % writes)
        print("%d kill points checked" % writes)
    if interop.FAILURES:
        print("%d failures" % len(interop.FAILURES))
        sys.exit(1)
    print("all passed")


if __name__ == "__main__":
    main()
