#!/usr/bin/env python3
"""keshtool's progress line: on standard error only when it is a terminal,
only once the work has run for a second, with a percentage where the total
is known, and cleared when the work ends.

Each case makes the work last past the first second, then checks what a
pseudo-terminal on standard error received:

  load, standard input a pipe   fed a few records, then nothing for 1.2 s:
                                records and bytes read, no percentage (the
                                total is not known); and with standard error
                                a pipe, nothing at all
  import, a regular file        the second read of standard input waits
                                1.2 s (a preloaded shim): bytes of the
                                file's size, and a percentage
  export                        standard output a pipe read only after
                                1.2 s: records and a percentage
  compact                       the flush of the new file waits 1.2 s (the
                                shim): every record copied, and a
                                percentage that stays below 100 while the
                                new file is still to be flushed

Standard output carries the report alone either way.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

TOOL = os.path.join(os.environ["KESH_BUILD_DIR"], "keshtool")
FIRST, REST = 10, 5000
STALL = 1.2

# KESH_SHIM=slow-stdin: the second read of descriptor 0 first sleeps;
# KESH_SHIM=slow-sync: every fsync and fdatasync of a regular file does.
SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int mode_is(const char *m) {
  const char *v = getenv("KESH_SHIM");
  return v != NULL && strcmp(v, m) == 0;
}

static void stall(void) {
  struct timespec ts = {1, 200000000};
  nanosleep(&ts, NULL);
}

ssize_t read(int fd, void *buf, size_t n) {
  static ssize_t (*real)(int, void *, size_t);
  static int reads;
  if (!real) real = (ssize_t (*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
  if (fd == 0 && mode_is("slow-stdin") && ++reads == 2) stall();
  return real(fd, buf, n);
}

static void maybe_stall(int fd) {
  struct stat st;
  if (mode_is("slow-sync") && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) stall();
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  maybe_stall(fd);
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  maybe_stall(fd);
  return real(fd);
}
"""


def lines(start, count, width=0):
    return b"".join(b"key%d\tcontent %d%s\n" % (i, i, b"c" * width)
                    for i in range(start, start + count))


def build_shim(workdir):
    src = os.path.join(workdir, "shim.c")
    lib = os.path.join(workdir, "shim.so")
    with open(src, "w") as f:
        f.write(SHIM_SOURCE)
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", lib, src, "-ldl"], check=True)
    return lib


def shim_env(lib, mode):
    env = dict(os.environ)
    env["LD_PRELOAD"] = lib
    env["KESH_SHIM"] = mode
    # The sanitizers' runtime then does not come first, which they accept
    # when told.
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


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


def on_terminal(start):
    """Runs start(stderr) with standard error a pseudo-terminal; returns
    its (status, stdout) and what the terminal received."""
    master, slave = os.openpty()
    status, out = start(slave)
    os.close(slave)
    shown = read_all(master)
    os.close(master)
    return status, out, shown


def load_from_pipe(workdir, stderr):
    proc = subprocess.Popen([TOOL, "load", "--replace", "db"], cwd=workdir,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=stderr)
    proc.stdin.write(b"kesh-dump 1\n" + lines(0, FIRST))
    proc.stdin.flush()
    time.sleep(STALL)
    proc.stdin.write(lines(FIRST, REST) + b"kesh-dump end %d\n" % (FIRST + REST))
    proc.stdin.close()
    out = proc.stdout.read()
    proc.wait(timeout=60)
    return proc.returncode, out


def import_from_file(workdir, shim, stderr):
    with open(os.path.join(workdir, "records.tsv"), "rb") as f:
        proc = subprocess.run([TOOL, "import", "--replace", "imported"], cwd=workdir,
                              stdin=f, stdout=subprocess.PIPE, stderr=stderr,
                              env=shim_env(shim, "slow-stdin"), timeout=60)
    return proc.returncode, proc.stdout


def export_slowly_read(workdir, stderr):
    proc = subprocess.Popen([TOOL, "export", "imported"], cwd=workdir,
                            stdout=subprocess.PIPE, stderr=stderr)
    time.sleep(STALL)
    out = proc.stdout.read()
    proc.wait(timeout=60)
    return proc.returncode, out


def compact_slowly_flushed(workdir, shim, stderr):
    proc = subprocess.run([TOOL, "compact", "imported"], cwd=workdir,
                          stdout=subprocess.PIPE, stderr=stderr,
                          env=shim_env(shim, "slow-sync"), timeout=60)
    return proc.returncode, proc.stdout


def check_line(failures, name, shown, what, pattern):
    """The terminal got a progress line of the command what matching
    pattern, and the last thing written cleared it."""
    prefix = b"\r" + TOOL.encode() + b": " + what + b": "
    lines_shown = [l for l in shown.split(b"\033[K") if l.startswith(prefix)]
    if not any(re.fullmatch(pattern, l[len(prefix):]) for l in lines_shown):
        failures.append("%s: no progress line like %r in %r" % (name, pattern, shown[:300]))
    if not shown.endswith(b"\r\033[K"):
        failures.append("%s: progress line not cleared: %r" % (name, shown[-200:]))


def main():
    failures = []
    records = 40000
    with tempfile.TemporaryDirectory(prefix="keshtool-progress-") as workdir:
        shim = build_shim(workdir)

        report = b"db: %d records loaded\n" % (FIRST + REST)
        status, out, shown = on_terminal(lambda err: load_from_pipe(workdir, err))
        if status != 0 or out != report:
            failures.append("load: status %d, stdout %r" % (status, out))
        check_line(failures, "load", shown, b"load", rb"\d+ records, \d+ KiB read")

        proc_err = tempfile.TemporaryFile()
        status, out = load_from_pipe(workdir, proc_err)
        proc_err.seek(0)
        err = proc_err.read()
        if status != 0 or out != report or err != b"":
            failures.append("pipe: status %d, stdout %r, stderr %r" % (status, out, err[:200]))

        with open(os.path.join(workdir, "records.tsv"), "wb") as f:
            f.write(lines(0, records, 40))
        size_kib = os.path.getsize(os.path.join(workdir, "records.tsv")) >> 10
        status, out, shown = on_terminal(lambda err: import_from_file(workdir, shim, err))
        if status != 0 or out != b"imported: %d records imported\n" % records:
            failures.append("import: status %d, stdout %r" % (status, out))
        check_line(failures, "import", shown, b"import",
                   rb"\d+ records, \d+ of %d KiB read, \d{1,2}%%" % size_kib)

        status, out, shown = on_terminal(lambda err: export_slowly_read(workdir, err))
        if status != 0 or out.count(b"\n") != records:
            failures.append("export: status %d, %d lines" % (status, out.count(b"\n")))
        check_line(failures, "export", shown, b"export", rb"\d+ records, \d{1,2}%")

        status, out, shown = on_terminal(lambda err: compact_slowly_flushed(workdir, shim, err))
        if status != 0 or not out.startswith(b"imported: "):
            failures.append("compact: status %d, stdout %r" % (status, out))
        check_line(failures, "compact", shown, b"compact", rb"%d records, 99%%" % records)
    for f in failures:
        print("FAIL: " + f)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
