#!/usr/bin/env python3
"""Readers beside a writer: kesh beside LMDB's reader processes and tkrzw's threads.

    bench/sharing/sharing.py BUILD_DIR [--quick] [--records N] [--seconds T]
                             [--readers 1,2,4,8] [--engines a,b,...] [--cores LIST]
                             [--rounds R] [--kesh-threads] [--work DIR] [--out DIR]
    bench/sharing/sharing.py BUILD_DIR --replot RESULTS_JSON [--out DIR]

For each engine (kesh, lmdb, tkrzw by default), makes one database of N
records (default 1,000,000; --quick 200,000; 16-byte keys, 100-byte
contents) and then, each measurement on a fresh copy of it, in one run:
  - processes (kesh, LMDB): 1, 2, 4 and 8 reader processes, each with a
    handle (LMDB: an environment and read transactions) of its own, alone and
    beside one writer process; the writer alone;
  - threads (kesh, tkrzw): 1, 2, 4 and 8 threads on one handle, alone and
    beside one writer thread on the same handle; the writer alone.
Each measurement runs T seconds (default 3; --quick 1). Readers fetch
random stored keys and check every content; the writer stores at full speed,
nine replaces to one insert. Every process or thread is pinned to a core of
its own (sched_setaffinity): readers to the first eight of --cores, the
writer to the ninth; --cores defaults to the first nine CPUs this process may
run on ("0-8", "4,5,6-12": Linux CPU lists) and the output names them.

Reported: aggregate fetches per second, a reader's ns per fetch, the
writer's stores per second; and against the targets: reader scaling (8
readers over 1, at least 6x), a reader's fetch with the writer running over
alone (at most 1.5x) and the writer slowed by 8 readers (at most 10%).

kesh's handle is safe under threads (docs/concurrency.md), but whether a
build's handle is cannot be asked of the library, so kesh's threads run
only one at a time until --kesh-threads (or KESH_BENCH_KESH_THREADS=1 in
the environment) turns them on; pass it for this tree. A mode an engine
refuses shows as "not available in this build".

Writes results.json, tables.md and chart.svg (aggregate fetches per second
against the readers, made with gnuplot) into --out (default
BUILD_DIR/bench/sharing-results). Exit status: 0, or 1 when a run failed.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "compare"))
from compare import COLORS, fmt_ns, fmt_ratio, machine, table  # noqa: E402

ENGINES = ["kesh", "lmdb", "tkrzw"]
READERS = [1, 2, 4, 8]
LIMIT_S = 600
TARGETS = {"scaling": 6.0, "fetch_with_writer": 1.5, "writer_slowdown": 0.10}


def cpu_list(text):
    cores = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        cores += list(range(int(a), int(b) + 1)) if b else [int(a)]
    return cores


def run(args, timeout=LIMIT_S):
    try:
        proc = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"no result within {timeout} s"
    if proc.returncode != 0:
        return None, "; ".join(proc.stderr.strip().splitlines() or [f"exit {proc.returncode}"])
    return (json.loads(proc.stdout) if proc.stdout.strip() else {}), None


def copy_database(pristine, work):
    """A fresh copy for one measurement; LMDB's lock file is made anew."""
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(pristine, work, ignore=shutil.ignore_patterns("lock.mdb"))


def targets(by, top):
    """Figures against the targets from one engine-and-mode's results."""
    def get(writer, n, field):
        r = by.get(f"{'writer' if writer else 'alone'}|{n}")
        return r.get(field) if r and r.get("available") and "error" not in r else None
    one, many = get(False, 1, "fetches_per_s"), get(False, top, "fetches_per_s")
    ns1, ns1w = get(False, 1, "ns_per_fetch"), get(True, 1, "ns_per_fetch")
    nsn, nsnw = get(False, top, "ns_per_fetch"), get(True, top, "ns_per_fetch")
    w0, wn = get(True, 0, "stores_per_s"), get(True, top, "stores_per_s")
    return {
        "scaling": None if not one or not many else many / one,
        "fetch_with_writer_1": None if not ns1 or not ns1w else ns1w / ns1,
        "fetch_with_writer_top": None if not nsn or not nsnw else nsnw / nsn,
        "writer_slowdown": None if not w0 or not wn else 1 - wn / w0,
    }


def build_tables(data):
    m = data["machine"]
    readers = data["readers"]
    top = max(readers)
    parts = [f"Run of {m['date']} on {m['nproc']} cores ({m['cpu']}), {m['memory_gib']} GiB, "
             f"{m['filesystem']}, Linux {m['kernel']}, tree {m.get('commit', 'unknown')}, load "
             f"average {m.get('load_average', '?')} at the start; N = {data['records']:,} "
             f"(16-byte keys, 100-byte contents), {data['seconds']:g} s a measurement, each the "
             f"best of {data['rounds']} round(s), every measurement on a fresh copy of the "
             f"database; readers pinned to cores {', '.join(map(str, data['reader_cores']))}, "
             f"the writer to core {data['writer_core']}; kesh threads "
             f"{'on' if data['kesh_threads'] else 'off'} (--kesh-threads); "
             f"{data.get('wall_s', '?')} s in all."]

    def cell(r, field, fmt):
        if r is None:
            return "-"
        if "error" in r:
            return "failed: " + r["error"]
        if not r.get("available"):
            return "not available in this build"
        return fmt(r[field])

    rows_tp, rows_ns, rows_w = [], [], []
    for e in data["engines"]:
        for mode in ["processes", "threads"]:
            by = data["results"].get(e, {}).get(mode)
            if by is None:
                continue
            name = data["names"].get(e, e)
            unit = "reader processes" if mode == "processes" else "threads on one handle"
            for writer in [False, True]:
                label = [name, unit, "with a writer" if writer else "alone"]
                rs = [by.get(f"{'writer' if writer else 'alone'}|{n}") for n in readers]
                rows_tp.append(label + [cell(r, "fetches_per_s", lambda v: f"{v / 1e6:,.2f}")
                                        for r in rs])
                rows_ns.append(label + [cell(r, "ns_per_fetch", fmt_ns) for r in rs])
            w0 = by.get("writer|0")
            wn = by.get(f"writer|{top}")
            rows_w.append([name, unit, cell(w0, "stores_per_s", lambda v: f"{v / 1e3:,.0f}"),
                           cell(wn, "stores_per_s", lambda v: f"{v / 1e3:,.0f}")])
    head = ["engine", "readers", "writer"] + [f"{n}" for n in readers]
    parts.append("### Aggregate fetches, millions per second (higher is better)\n\n" +
                 table(head, rows_tp, left=3))
    parts.append("### A reader's ns per fetch (lower is better)\n\n" + table(head, rows_ns, left=3))
    parts.append("### The writer's stores, thousands per second\n\n"
                 "Nine replaces of a random stored key to one insert of a new key, each its own "
                 "commit.\n\n" +
                 table(["engine", "readers", "writer alone", f"beside {top} readers"], rows_w,
                       left=2))

    rows = []
    for e in data["engines"]:
        for mode in ["processes", "threads"]:
            by = data["results"].get(e, {}).get(mode)
            if by is None:
                continue
            t = targets(by, top)
            rows.append([data["names"].get(e, e), mode,
                         fmt_ratio(t["scaling"]) + ("" if t["scaling"] is None else " x"),
                         fmt_ratio(t["fetch_with_writer_1"]), fmt_ratio(t["fetch_with_writer_top"]),
                         "-" if t["writer_slowdown"] is None
                         else f"{100 * t['writer_slowdown']:.1f}%"])
    parts.append(f"### Against the targets\n\nTargets: {top} readers at least "
                 f"{TARGETS['scaling']:g}x the fetches of one; a reader's fetch with the writer "
                 f"running at most {TARGETS['fetch_with_writer']:g}x its cost alone; the writer "
                 f"slowed by at most {100 * TARGETS['writer_slowdown']:.0f}% by {top} readers. "
                 "\"-\" where a figure is not available in this build.\n\n" +
                 table(["engine", "readers", f"{top} readers / 1 (alone)",
                        "fetch with writer / alone (1 reader)",
                        f"fetch with writer / alone ({top} readers)",
                        f"writer slowed by {top} readers"], rows, left=2))
    settings = [f"- {data['names'].get(e, e)}: {s}" for e, s in data["settings"].items()]
    parts.append("### Configurations\n\n" + "\n".join(settings))
    return "\n\n".join(parts) + "\n"


def chart(data, out_dir):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("sharing: gnuplot not found, no chart (bench/install-peers installs it)")
        return None
    dat = os.path.join(out_dir, "chart.dat")
    series = []
    with open(dat, "w") as f:
        for e in data["engines"]:
            for mode in ["processes", "threads"]:
                by = data["results"].get(e, {}).get(mode) or {}
                for writer in [False, True]:
                    pts = []
                    for n in data["readers"]:
                        r = by.get(f"{'writer' if writer else 'alone'}|{n}")
                        if r and r.get("available") and "error" not in r:
                            pts.append((n, r["fetches_per_s"] / 1e6))
                    if pts:
                        f.write("".join(f"{x} {y:.3f}\n" for x, y in pts) + "\n\n")
                        series.append((e, mode, writer, len(pts)))
    if not series:
        return None
    svg = os.path.join(out_dir, "chart.svg")
    lines = []
    for index, (e, mode, writer, count) in enumerate(series):
        color = COLORS[(2 * data["engines"].index(e) + (mode == "threads")) % len(COLORS)]
        dash = "dt 2" if writer else "dt 1"
        style = "points pt 7 ps 1.5" if count == 1 else f"linespoints lw 2 {dash}"
        title = (f"{data['names'].get(e, e)}, "
                 f"{'processes' if mode == 'processes' else 'threads'}"
                 f"{', with a writer' if writer else ''}")
        lines.append(f'"{dat}" index {index} using 1:2 with {style} lc rgb "{color}" '
                     f'title "{title}"')
    script = f"""
set terminal svg size 1000,560 dynamic noenhanced font "sans,11" background rgb "white"
set output "{svg}"
set title "Aggregate fetches per second against readers, N = {data['records']:,} (higher is better)"
set xlabel "readers (processes, or threads on one handle)"
set ylabel "million fetches per second"
set xtics ({', '.join(str(n) for n in data['readers'])})
set grid
set key inside top left font ",9"
plot {', '.join(lines)}
"""
    proc = subprocess.run([gnuplot], input=script, capture_output=True, text=True)
    if proc.returncode != 0:
        print("sharing: gnuplot failed: " + proc.stderr.strip())
        return None
    return svg


def write(data, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(data, f, indent=1)
    text = build_tables(data)
    with open(os.path.join(out_dir, "tables.md"), "w") as f:
        f.write(text)
    print()
    print(text)
    svg = chart(data, out_dir)
    print(f"sharing: results in {out_dir} (results.json, tables.md"
          + (", chart.svg)" if svg else ")"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true", help="N = 200,000, 1 s a measurement")
    parser.add_argument("--records", type=int, default=None)
    parser.add_argument("--seconds", type=float, default=None)
    parser.add_argument("--readers", default=",".join(map(str, READERS)))
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--cores", default=None, help="CPU list; readers first, the writer last")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--kesh-threads", action="store_true",
                        default=os.environ.get("KESH_BENCH_KESH_THREADS") == "1",
                        help="run kesh's threads on one handle (for a build whose handle is "
                             "safe under threads)")
    parser.add_argument("--work", default=None)
    parser.add_argument("--out", default=None)
    parser.add_argument("--replot", metavar="RESULTS_JSON")
    args = parser.parse_args()
    if args.replot:
        with open(args.replot) as f:
            data = json.load(f)
        write(data, os.path.abspath(args.out or os.path.dirname(os.path.abspath(args.replot))))
        return 0

    binary = os.path.abspath(os.path.join(args.build, "bench", "kesh_sharing"))
    if not os.access(binary, os.X_OK):
        print(f"sharing: {binary} is not built", file=sys.stderr)
        return 1
    built = {}
    for line in subprocess.run([binary, "--list"], capture_output=True, text=True).stdout.split("\n"):
        words = line.split()
        if words and words[0] == "built":
            built[words[1]] = words[2:]
    engines = [e for e in args.engines.split(",") if e]
    missing = [e for e in engines if e not in built]
    if missing:
        print("sharing: left out, not in this build: " + ", ".join(missing)
              + " (bench/install-peers installs the peers)")
    engines = [e for e in engines if e in built]
    readers = [int(n) for n in args.readers.split(",")]
    records = args.records or (200_000 if args.quick else 1_000_000)
    seconds = args.seconds or (1.0 if args.quick else 3.0)
    top = max(readers)
    allowed = sorted(os.sched_getaffinity(0))
    cores = cpu_list(args.cores) if args.cores else allowed[:top + 1]
    if len(cores) < top + 1:
        print(f"sharing: warning: {len(cores)} cores for {top} readers and a writer; "
              "some share a core", flush=True)
    reader_cores = cores[:top] if len(cores) > top else cores[:-1] or cores
    writer_core = cores[-1]
    out_dir = os.path.abspath(args.out or os.path.join(args.build, "bench", "sharing-results"))
    work = os.path.abspath(args.work or os.path.join(args.build, "bench", "sharing-work"))
    os.makedirs(work, exist_ok=True)
    data = {"machine": machine(work), "records": records, "seconds": seconds,
            "readers": readers, "rounds": args.rounds, "seed": args.seed, "engines": engines,
            "reader_cores": reader_cores, "writer_core": writer_core,
            "kesh_threads": args.kesh_threads, "names": {}, "settings": {}, "results": {}}
    print(f"sharing: {', '.join(engines)}; N = {records:,}, {seconds:g} s a measurement; "
          f"readers on cores {','.join(map(str, reader_cores))}, the writer on {writer_core}",
          flush=True)
    failed = False
    started = time.monotonic()
    for e in engines:
        pristine = os.path.join(work, f"{e}-pristine")
        copy = os.path.join(work, f"{e}-run")
        shutil.rmtree(pristine, ignore_errors=True)
        os.makedirs(pristine)
        _, error = run([binary, "--engine", e, "--dir", pristine, "--load", str(records),
                        "--seed", str(args.seed)])
        if error:
            failed = True
            print(f"  {e}: load FAILED: {error}", flush=True)
            data["results"][e] = {m: {"alone|1": {"error": error}} for m in built[e]}
            continue
        plan = []
        for mode in built[e]:
            plan += [(mode, False, n) for n in readers]
            plan += [(mode, True, 0)] + [(mode, True, n) for n in readers]
        for round_ in range(args.rounds):
            for mode, writer, n in plan:
                by = data["results"].setdefault(e, {}).setdefault(mode, {})
                slot = f"{'writer' if writer else 'alone'}|{n}"
                kept = by.get(slot)
                if kept is not None and ("error" in kept or not kept.get("available")):
                    continue
                copy_database(pristine, copy)
                cmd = [binary, "--engine", e, "--dir", copy, "--records", str(records),
                       "--mode", mode, "--readers", str(n), "--writer",
                       "yes" if writer else "none", "--seconds", str(seconds),
                       "--reader-cores", ",".join(map(str, reader_cores)),
                       "--writer-core", str(writer_core), "--seed", str(args.seed)]
                if args.kesh_threads:
                    cmd.append("--kesh-threads")
                result, error = run(cmd)
                shutil.rmtree(copy, ignore_errors=True)
                what = f"{e} {mode}, {n} readers" + (", writer" if writer else "")
                if error:
                    failed = True
                    by[slot] = {"error": error}
                    print(f"  {what}: FAILED: {error}", flush=True)
                    continue
                data["names"].setdefault(e, result["name"])
                if not result["available"]:
                    by[slot] = result
                    print(f"  {what}: {result['reason']}", flush=True)
                    continue
                data["settings"].setdefault(e, result["setting"])
                # Best round: most fetches, or most stores for the writer alone.
                score = result["fetches_per_s"] if n else result["stores_per_s"]
                if kept is None or score > (kept["fetches_per_s"] if n else kept["stores_per_s"]):
                    by[slot] = result
                print(f"  {what}: {result['fetches_per_s'] / 1e6:.2f} M fetches/s"
                      + (f", {result['stores_per_s'] / 1e3:,.0f} k stores/s" if writer else ""),
                      flush=True)
        shutil.rmtree(pristine, ignore_errors=True)
    data["wall_s"] = round(time.monotonic() - started, 1)
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    write(data, out_dir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
