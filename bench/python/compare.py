#!/usr/bin/python3
"""kesh's Python module beside the Python bindings of its peers, one run.

    /usr/bin/python3 bench/python/compare.py BUILD [--records N] [--rounds R]
                     [--engines a,b] [--seed S] [--json FILE]

Runs each engine in a process of its own on new files in one work directory
(BUILD/bench/python-work, removed afterwards), R rounds over all engines in
turn, and prints one table of ns per operation, each phase the best of its
rounds, with kesh's ratio to the best peer. kesh is imported from
BUILD/python, the peers from the interpreter's own packages
(bench/install-peers installs Debian's python3-tkrzw, python3-kyotocabinet
and python3-lmdb); a peer that does not import is named and left out.

The workload is bench/compare's at the Python level: N distinct 16-byte
keys and 100-byte values made from a seeded 64-bit mix, built before any
timing. Phases, each timed alone:
  insert   every pair, in a random order, into a new file: the engine's
           plain store from Python (db[k] = v where it has one)
  fetch    every key, in another random order; each value checked
  items    a full iteration over the (key, value) pairs; the count checked
  keys     a full iteration over the keys alone; the count checked
Every engine runs with the promise kesh gives without its sync flag: each
change complete in the operating system when its call returns, no flush.
So LMDB commits one write transaction per change (MDB_NOSYNC) and reads in
one transaction per phase, SQLite runs in autocommit with WAL,
synchronous=OFF and exclusive locking, as bench/compare configures them.
"""
import argparse
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import time

MASK = (1 << 64) - 1
ENGINES = ["kesh", "kesh-twofile", "tkrzw", "kyotocabinet", "lmdb", "sqlite3"]
PHASES = ["insert", "fetch", "items", "keys"]
# Not a peer the targets compare with: kesh's own other form.
NOT_PEERS = {"kesh", "kesh-twofile"}


def mix(x):
    """A bijection of 64-bit integers (splitmix64's finaliser)."""
    x = (x + 0x9E3779B97F4A7C15) & MASK
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK
    return x ^ (x >> 31)


def workload(n, seed):
    """(insert pairs, fetch pairs), each a list in its own random order."""
    keys = []
    for i in range(n):
        a = mix(i ^ (seed << 32))
        keys.append(a.to_bytes(8, "little") + mix(a).to_bytes(8, "little"))
    pairs = [(k, (k * 7)[:100]) for k in keys]
    rng = random.Random(seed)
    inserts = pairs[:]
    rng.shuffle(inserts)
    fetches = pairs[:]
    rng.shuffle(fetches)
    return inserts, fetches


# ---- engines ------------------------------------------------------------------
# Each returns an object with insert(pairs), fetch(pairs), items(), keys(),
# close() and files (the paths whose sizes count). The loops are written
# out in each, so that each engine runs its own cheapest plain idiom.

class Kesh:
    def __init__(self, work, n, build):
        sys.path.insert(0, os.path.join(build, "python"))
        import kesh
        self.path = os.path.join(work, "bench.kesh")
        self.db = kesh.open(self.path, "n")
        self.files = [self.path]
        self.config = "kesh.open(path, 'n'), default block size and cache"

    def insert(self, pairs):
        db = self.db
        for k, v in pairs:
            db[k] = v

    def fetch(self, pairs):
        db = self.db
        for k, v in pairs:
            if db[k] != v:
                raise RuntimeError("wrong value")

    def items(self):
        n = 0
        for k, v in self.db.items():
            n += 1
        return n

    def keys(self):
        n = 0
        for k in self.db:
            n += 1
        return n

    def close(self):
        self.db.close()


class KeshTwoFile(Kesh):
    def __init__(self, work, n, build):
        sys.path.insert(0, os.path.join(build, "python"))
        import kesh
        name = os.path.join(work, "bench")
        self.db = kesh.open_twofile(name, "n")
        self.files = [name + ".pag", name + ".dir"]
        self.config = "kesh.open_twofile(name, 'n')"


class Tkrzw:
    def __init__(self, work, n, build):
        import tkrzw
        self.path = os.path.join(work, "bench.tkh")
        self.db = tkrzw.DBM()
        status = self.db.Open(self.path, True, truncate=True, num_buckets=2 * n,
                              update_mode="UPDATE_IN_PLACE")
        if not status.IsOK():
            raise RuntimeError(str(status))
        self.files = [self.path]
        self.config = "HashDBM, num_buckets=2N, UPDATE_IN_PLACE, default file class"

    def insert(self, pairs):
        db = self.db
        for k, v in pairs:
            db[k] = v

    def fetch(self, pairs):
        get = self.db.Get
        for k, v in pairs:
            if get(k) != v:
                raise RuntimeError("wrong value")

    def items(self):
        n = 0
        for k, v in self.db:
            n += 1
        return n

    def keys(self):
        # tkrzw's Python iteration yields pairs only; its iterator's GetKey
        # steps keys alone.
        it = self.db.MakeIterator()
        it.First()
        get_key, step = it.GetKey, it.Next
        n = 0
        while get_key() is not None:
            n += 1
            step()
        return n

    def close(self):
        self.db.Close()


class Kyoto:
    def __init__(self, work, n, build):
        import kyotocabinet
        self.path = os.path.join(work, "bench.kch")
        self.db = kyotocabinet.DB()
        db = kyotocabinet.DB
        if not self.db.open("%s#bnum=%d#msiz=%d" % (self.path, 2 * n, 256 * n),
                            db.OWRITER | db.OCREATE | db.OTRUNCATE):
            raise RuntimeError(str(self.db.error()))
        self.files = [self.path]
        self.config = "HashDB, bnum=2N, msiz=256 B x N, no OAUTOTRAN"

    def insert(self, pairs):
        db = self.db
        for k, v in pairs:
            db[k] = v

    def fetch(self, pairs):
        db = self.db
        for k, v in pairs:
            if db[k] != v:
                raise RuntimeError("wrong value")

    def items(self):
        cur = self.db.cursor()
        cur.jump()
        get = cur.get
        n = 0
        while get(True) is not None:
            n += 1
        return n

    def keys(self):
        n = 0
        for k in self.db:
            n += 1
        return n

    def close(self):
        self.db.close()


class Lmdb:
    def __init__(self, work, n, build):
        import lmdb
        self.path = os.path.join(work, "bench.lmdb")
        self.env = lmdb.open(self.path, map_size=512 * n, sync=False)
        self.files = [os.path.join(self.path, "data.mdb"), os.path.join(self.path, "lock.mdb")]
        self.config = "MDB_NOSYNC, one write transaction per change, map size 512 B x N"

    def insert(self, pairs):
        begin = self.env.begin
        for k, v in pairs:
            with begin(write=True) as txn:
                txn.put(k, v)

    def fetch(self, pairs):
        with self.env.begin() as txn:
            get = txn.get
            for k, v in pairs:
                if get(k) != v:
                    raise RuntimeError("wrong value")

    def items(self):
        n = 0
        with self.env.begin() as txn:
            for k, v in txn.cursor():
                n += 1
        return n

    def keys(self):
        n = 0
        with self.env.begin() as txn:
            for k in txn.cursor().iternext(keys=True, values=False):
                n += 1
        return n

    def close(self):
        self.env.close()


class Sqlite:
    def __init__(self, work, n, build):
        import sqlite3
        self.path = os.path.join(work, "bench.sqlite")
        self.db = sqlite3.connect(self.path, isolation_level=None)
        for pragma in ("journal_mode=WAL", "synchronous=OFF", "locking_mode=EXCLUSIVE",
                       "cache_size=-%d" % (512 * n // 1024), "mmap_size=%d" % (512 * n)):
            self.db.execute("PRAGMA " + pragma)
        self.db.execute("CREATE TABLE t (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID")
        self.files = [self.path, self.path + "-wal", self.path + "-shm"]
        self.config = ("WITHOUT ROWID table, autocommit, WAL, synchronous=OFF, "
                       "locking_mode=EXCLUSIVE, cache and mmap 512 B x N")

    def insert(self, pairs):
        execute = self.db.execute
        for k, v in pairs:
            execute("INSERT INTO t VALUES (?, ?)", (k, v))

    def fetch(self, pairs):
        execute = self.db.execute
        for k, v in pairs:
            if execute("SELECT v FROM t WHERE k = ?", (k,)).fetchone()[0] != v:
                raise RuntimeError("wrong value")

    def items(self):
        n = 0
        for k, v in self.db.execute("SELECT k, v FROM t"):
            n += 1
        return n

    def keys(self):
        n = 0
        for (k,) in self.db.execute("SELECT k FROM t"):
            n += 1
        return n

    def close(self):
        self.db.close()


MAKERS = {"kesh": Kesh, "kesh-twofile": KeshTwoFile, "tkrzw": Tkrzw,
          "kyotocabinet": Kyoto, "lmdb": Lmdb, "sqlite3": Sqlite}


def child(engine, n, seed, work, build):
    """One engine's run; prints its figures as one JSON line."""
    inserts, fetches = workload(n, seed)
    try:
        db = MAKERS[engine](work, n, build)
    except ImportError as e:
        print(json.dumps({"engine": engine, "missing": str(e)}))
        return
    out = {"engine": engine, "config": db.config, "ns": {}}
    clock = time.perf_counter_ns
    for phase in PHASES:
        start = clock()
        if phase == "insert":
            db.insert(inserts)
        elif phase == "fetch":
            db.fetch(fetches)
        else:
            count = getattr(db, phase)()
            if count != n:
                raise RuntimeError("%s counted %d of %d records" % (phase, count, n))
        out["ns"][phase] = (clock() - start) / n
        if phase == "insert":
            out["bytes"] = sum(os.stat(f).st_size for f in db.files if os.path.exists(f))
    db.close()
    out["peak_rss_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(out))


def run_engine(engine, args, work):
    os.makedirs(work)
    try:
        p = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", engine,
                            "--records", str(args.records), "--seed", str(args.seed),
                            "--work", work, args.build],
                           capture_output=True, text=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if p.returncode != 0:
        return {"engine": engine, "failed": (p.stderr.strip().splitlines() or ["exit %d" % p.returncode])[-1]}
    return json.loads(p.stdout.strip().splitlines()[-1])


def fmt(ns):
    return "{:,.0f}".format(ns) if ns >= 100 else "{:.1f}".format(ns)


def report(results, args):
    print("N = {:,}, seed {}, best of {} round(s); {} {}".format(
        args.records, args.seed, args.rounds, os.path.basename(sys.executable),
        sys.version.split()[0]))
    # kesh's iterators read ahead on a worker thread, which runs beside the
    # loop only with a second processor: the run says how many it had, and
    # how busy the machine was at its end.
    print("processors: {} of {}; load average {:.2f} {:.2f} {:.2f}".format(
        len(os.sched_getaffinity(0)), os.cpu_count(), *os.getloadavg()))
    print()
    print("| engine | " + " | ".join(PHASES) + " | MiB after insert | peak RSS MiB |")
    print("|---|" + "---:|" * (len(PHASES) + 2))
    for engine, r in results.items():
        if "missing" in r:
            print("| %s | not installed: %s |" % (engine, r["missing"]))
            continue
        if "failed" in r:
            print("| %s | failed: %s |" % (engine, r["failed"]))
            continue
        cells = [fmt(r["ns"][p]) for p in PHASES]
        print("| %s | %s | %.1f | %.0f |" % (engine, " | ".join(cells), r["bytes"] / 2**20,
                                            r["peak_rss_kib"] / 1024))
    kesh = results.get("kesh", {})
    peers = {e: r for e, r in results.items() if e not in NOT_PEERS and "ns" in r}
    if "ns" in kesh and peers:
        ratios, best = [], []
        for p in PHASES:
            name, r = min(peers.items(), key=lambda er: er[1]["ns"][p])
            ratios.append("**%.2f**" % (kesh["ns"][p] / r["ns"][p]))
            best.append(name)
        print("| **kesh / best peer** | " + " | ".join(ratios) + " | | |")
        print("| best peer | " + " | ".join(best) + " | | |")
    print()
    for engine, r in results.items():
        if "config" in r:
            print("- %s: %s" % (engine, r["config"]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build")
    ap.add_argument("--records", type=int, default=1000000)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--seed", type=int, default=20261222)
    ap.add_argument("--json")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.child:
        child(args.child, args.records, args.seed, args.work, args.build)
        return 0
    engines = args.engines.split(",")
    unknown = [e for e in engines if e not in MAKERS]
    if unknown:
        ap.error("unknown engine(s) %s; known: %s" % (", ".join(unknown), ", ".join(ENGINES)))
    work_root = os.path.join(args.build, "bench", "python-work")
    shutil.rmtree(work_root, ignore_errors=True)
    best, rounds = {}, []
    for rnd in range(args.rounds):
        for engine in engines:
            r = run_engine(engine, args, os.path.join(work_root, engine))
            rounds.append(dict(r, round=rnd))
            old = best.get(engine)
            if old is None or "ns" not in old or "ns" not in r:
                best[engine] = r if old is None or "ns" in r else old
            else:
                for p in PHASES:
                    old["ns"][p] = min(old["ns"][p], r["ns"][p])
            print("round %d %s: %s" % (rnd + 1, engine,
                  " ".join("%s %s" % (p, fmt(r["ns"][p])) for p in PHASES) if "ns" in r
                  else r.get("missing") or r.get("failed")), file=sys.stderr, flush=True)
    shutil.rmtree(work_root, ignore_errors=True)
    report(best, args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"records": args.records, "seed": args.seed, "rounds": rounds,
                       "best": best}, f, indent=1)
    return 1 if any("failed" in r for r in best.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
