#!/usr/bin/env python3
"""Conversion benchmark: two-file databases written by Perl's SDBM_File are
converted by keshimport into new native databases.

    bench/keshimport_bench.py [BUILD_DIR] [--work DIR] [--sizes 100000,1000000]

For each size it reports the records per second of the conversion (wall
clock, fixture making not counted) and the converter's peak anonymous
memory: RssAnon of /proc/PID/status, sampled every millisecond while the
converter runs. Anonymous memory is the heap, the stacks and private
copies; pages of mapped files do not count, so the figure shows what the
converter itself holds. It should be about the same at every size, since the
converter holds one record at a time and the library reads both NAME.pag and
NAME.dir (its split bitmap, 1 bit per page of NAME.pag) through mappings;
the size of NAME.dir is shown too, since a build that reads it into memory
grows by that much. The peak resident size as the kernel reports it at exit
(ru_maxrss, mapped file pages included) is shown beside it.

Fixtures are kept in the work directory (default /tmp/kesh-bench-import)
and reused when a later run asks for the same size.
"""
import argparse
import os
import re
import subprocess
import sys
import time

PERL_WRITER = r'''
use SDBM_File; use Fcntl;
my ($name, $count) = @ARGV;
tie(my %h, "SDBM_File", $name, O_RDWR|O_CREAT, 0666) or die "tie $name: $!";
# Keys of the kind users store: text with a counter, then a NUL; contents
# of 10 to 99 bytes.
for my $i (1 .. $count) {
  $h{"record-$i\0"} = ("v" . ($i % 9)) x (5 + $i % 45);
}
untie %h;
'''


def make_fixture(work, count):
    name = os.path.join(work, f"src{count}")
    stamp = name + ".done"
    if os.path.exists(stamp):
        return name
    for suffix in (".pag", ".dir"):
        if os.path.exists(name + suffix):
            os.remove(name + suffix)
    print(f"writing {count} records with Perl ...", flush=True)
    subprocess.run(["perl", "-e", PERL_WRITER, name, str(count)], check=True)
    open(stamp, "w").close()
    return name


def rss_anon_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


def convert(build, src, dst):
    if os.path.exists(dst):
        os.remove(dst)
    start = time.perf_counter()
    # Not quiet: the report tells how many records went in. Its dots (one
    # per 100 records) fit easily in the pipe, which is read at the end.
    proc = subprocess.Popen([os.path.join(build, "keshimport"), src, dst],
                            stdout=subprocess.PIPE)
    peak = 0
    while True:
        value = rss_anon_kib(proc.pid)
        if value is not None:
            peak = max(peak, value)
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid != 0:
            break
        time.sleep(0.001)
    elapsed = time.perf_counter() - start
    out = proc.stdout.read().decode("latin-1")
    proc.stdout.close()
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit(f"keshimport failed on {src}")
    inserted = re.search(r"(\d+) items inserted", out)
    return elapsed, peak, usage.ru_maxrss, int(inserted.group(1)) if inserted else -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--work", default="/tmp/kesh-bench-import")
    ap.add_argument("--sizes", default="100000,1000000")
    opts = ap.parse_args()
    if not os.access(os.path.join(opts.build, "keshimport"), os.X_OK):
        sys.exit(f"no keshimport in {opts.build}")
    os.makedirs(opts.work, exist_ok=True)

    print(f"{'records':>9} {'seconds':>8} {'records/s':>10} "
          f"{'peak anon KiB':>14} {'maxrss KiB':>11} {'.dir KiB':>9} {'native MiB':>11}")
    for count in (int(s) for s in opts.sizes.split(",")):
        src = make_fixture(opts.work, count)
        dst = os.path.join(opts.work, f"dst{count}.kesh")
        elapsed, peak, maxrss, inserted = convert(opts.build, src, dst)
        if inserted != count:
            sys.exit(f"keshimport inserted {inserted} of {count} records")
        size = os.path.getsize(dst) / (1 << 20)
        dir_kib = os.path.getsize(src + ".dir") // 1024
        print(f"{count:>9} {elapsed:>8.2f} {count / elapsed:>10.0f} "
              f"{peak:>14} {maxrss:>11} {dir_kib:>9} {size:>11.1f}", flush=True)
        os.remove(dst)


if __name__ == "__main__":
    main()
