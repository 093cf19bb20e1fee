#!/usr/bin/env python3
"""keshtool's progress line: on standard error only when it is a terminal,
only once the work has run for a second, and cleared when the work ends.

A load is fed a few records, then nothing for 1.2 seconds, then enough
records for the tool to look at the clock again. With standard error on a
pseudo-terminal the progress line must appear ("\\r...records...\\033[K")
and the last thing written must clear it ("\\r\\033[K"); with standard error
a pipe nothing at all may be written there. Standard output carries the
report alone either way.
"""
import os
import subprocess
import sys
import tempfile
import time

TOOL = os.path.join(os.environ["KESH_BUILD_DIR"], "keshtool")
FIRST, REST = 10, 5000


def lines(start, count):
    return b"".join(b"key%d\tcontent %d\n" % (i, i) for i in range(start, start + count))


def load(workdir, stderr):
    proc = subprocess.Popen([TOOL, "load", "--replace", "db"], cwd=workdir,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=stderr)
    proc.stdin.write(b"kesh-dump 1\n" + lines(0, FIRST))
    proc.stdin.flush()
    time.sleep(1.2)
    proc.stdin.write(lines(FIRST, REST) + b"kesh-dump end %d\n" % (FIRST + REST))
    proc.stdin.close()
    out = proc.stdout.read()
    proc.wait(timeout=60)
    return proc.returncode, out


def read_all(fd):
    data = b""
    os.set_blocking(fd, False)
    while True:
        try:
            chunk = os.read(fd, 65536)
        except (BlockingIOError, OSError):
            return data
        if not chunk:
            return data
        data += chunk


def main():
    failures = []
    report = b"db: %d records loaded\n" % (FIRST + REST)
    with tempfile.TemporaryDirectory(prefix="keshtool-progress-") as workdir:
        master, slave = os.openpty()
        status, out = load(workdir, slave)
        os.close(slave)
        shown = read_all(master)
        os.close(master)
        if status != 0 or out != report:
            failures.append("terminal: status %d, stdout %r" % (status, out))
        if not shown.startswith(b"\r" + TOOL.encode() + b": load: ") or b" records" not in shown:
            failures.append("terminal: no progress line in %r" % shown[:200])
        if not shown.endswith(b"\r\033[K"):
            failures.append("terminal: progress line not cleared: %r" % shown[-200:])

        proc_err = tempfile.TemporaryFile()
        status, out = load(workdir, proc_err)
        proc_err.seek(0)
        err = proc_err.read()
        if status != 0 or out != report or err != b"":
            failures.append("pipe: status %d, stdout %r, stderr %r" % (status, out, err[:200]))
    for f in failures:
        print("FAIL: " + f)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
