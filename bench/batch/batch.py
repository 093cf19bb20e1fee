#!/usr/bin/env python3
"""Inserts committed in batches: kesh beside the peers' transactions.

    bench/batch/batch.py BUILD_DIR [--quick] [--inserts N] [--sizes B,B,...]
                         [--sync-commits C] [--sync-max N] [--engines a,b,...] [--rounds R]
                         [--no-strace] [--work DIR] [--out DIR]
    bench/batch/batch.py BUILD_DIR --replot RESULTS_JSON [--out DIR]

Runs BUILD_DIR/bench/kesh_batch once per engine, batch size and mode, each in
a process of its own on a new file in one work directory (below
BUILD_DIR/bench/batch-work unless --work names another), in one run:
  - os mode: N inserts (default 1,000,000; --quick 100,000) of 16-byte keys
    and 100-byte contents into a new file, in batches of each size (default
    1, 10, 100, 1,000 and 10,000): Begin, B inserts, Commit. Every commit is
    in the operating system when it returns;
  - sync mode: every commit on stable storage; C commits of each size
    (default 200; --quick 20), at most --sync-max inserts (default 200,000;
    --quick 20,000), so small batches run fewer inserts and large ones fewer
    commits. Each batch is paired with one round of the floor (one
    4 KiB overwrite and fdatasync of a file beside it) just before it, as
    compare.py pairs its sync inserts;
  - kesh with every change its own commit (no batch calls), in both modes:
    the row to hold the batches against, and today's only kesh figure until
    kesh_begin, kesh_commit and kesh_abort exist (the build checks kesh.h; its
    batch rows say "not available in this build" until then);
  - the flushes per batch: each run again, small, under strace -c (flush
    calls: fsync, fdatasync, msync, sync_file_range, syncfs), with 4 and with
    12 batches (100 and 300 for single changes and batches under 10, 1 and 2
    from 1,000 up), the difference over the batches between, so that open
    and close do not count.
The sync batches are held against the floor plus the same batch in os mode
at the sync run's count of inserts (a run of its own where that count differs
from N, since a change's cost grows with the file).
    --no-strace leaves it out; without strace installed it is left out.

Engines (ids of kesh_batch --list): kesh, lmdb, sqlite, kyoto by default;
lmdb-writemap also offers batches.

Writes results.json, tables.md and chart.svg (ns per change against the batch
size, os and sync side by side, made with gnuplot) into --out (default
BUILD_DIR/bench/batch-results). --replot rebuilds the tables and the chart
from a results.json. Exit status: 0, or 1 when a run failed.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "compare"))
from compare import COLORS, fmt_ns, fmt_ratio, machine, table  # noqa: E402

ENGINES = ["kesh", "lmdb", "sqlite", "kyoto"]
SIZES = [1, 10, 100, 1000, 10000]
FLUSH_CALLS = "fsync,fdatasync,msync,sync_file_range,syncfs"
# The row of kesh with every change its own commit, beside its batch rows.
SINGLE = "kesh-single"
LIMIT_S = 1800
# The two strace runs, in batches: small batches more of them, so that a flush
# that comes once in many commits (a checkpoint) shows as a fraction.
def count_batches(batch):
    if batch >= 1000:
        return (1, 2)
    return (4, 12) if batch >= 10 else (100, 300)
NOTES = {
    "lmdb": "LMDB also writes its meta page through a descriptor opened with O_DSYNC: one "
            "more flush per commit in sync mode that is a write, not a flush call",
    "kyoto": "Kyoto Cabinet's hard transaction (begin_transaction(true)) flushes its log of "
             "before-images with an fsync for every change in the transaction, and the map at "
             "commit; a soft one (false) would flush nothing and keep no promise through a "
             "power cut",
}


def run(args, timeout=LIMIT_S):
    try:
        proc = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"no result within {timeout} s"
    if proc.returncode != 0:
        return None, "; ".join(proc.stderr.strip().splitlines() or [f"exit {proc.returncode}"])
    return json.loads(proc.stdout), None


def one(binary, work, engine, batch, inserts, sync, seed, extra=()):
    directory = tempfile.mkdtemp(prefix=f"{engine}-{batch}-", dir=work)
    try:
        args = [binary, "--engine", engine, "--dir", directory, "--inserts", str(inserts),
                "--batch", str(batch), "--seed", str(seed)] + (["--sync"] if sync else [])
        return run(args + list(extra))
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def count_flushes(binary, work, engine, batch, sync, seed):
    """Flush calls per batch, by call, from two runs under strace -c; None
    when strace is missing or a run failed."""
    strace = shutil.which("strace")
    if not strace:
        return None
    counts = []
    runs = count_batches(batch)
    for batches in runs:
        directory = tempfile.mkdtemp(prefix=f"strace-{engine}-", dir=work)
        out = os.path.join(directory, "strace.txt")
        db = os.path.join(directory, "db")
        os.makedirs(db)
        args = [strace, "-f", "-c", "-U", "calls,name", "-e", f"trace={FLUSH_CALLS}",
                "--seccomp-bpf", "-o", out, binary, "--engine", engine, "--dir", db,
                "--inserts", str(max(batch, 1) * batches), "--batch", str(batch),
                "--seed", str(seed), "--no-floor"] + (["--sync"] if sync else [])
        proc = subprocess.run(args, capture_output=True, text=True, timeout=LIMIT_S)
        calls = {}
        if proc.returncode == 0 and os.path.exists(out):
            with open(out) as f:
                for line in f:
                    m = re.match(r"\s*(\d+)\s+(\w+)\s*$", line)
                    if m and m.group(2) != "total":
                        calls[m.group(2)] = int(m.group(1))
        shutil.rmtree(directory, ignore_errors=True)
        if proc.returncode != 0:
            return None
        counts.append(calls)
    span = runs[1] - runs[0]
    names = sorted(set(counts[0]) | set(counts[1]))
    per = {n: (counts[1].get(n, 0) - counts[0].get(n, 0)) / span for n in names}
    return {n: v for n, v in per.items() if v > 0}


def fmt_flushes(per):
    if per is None:
        return "-"
    if not per:
        return "0"
    return " + ".join(f"{v:g} {n}" for n, v in sorted(per.items()))


def build_tables(data):
    m = data["machine"]
    parts = [f"Run of {m['date']} on {m['nproc']} cores ({m['cpu']}), {m['memory_gib']} GiB, "
             f"{m['filesystem']}, Linux {m['kernel']}, tree {m.get('commit', 'unknown')}, load "
             f"average {m.get('load_average', '?')} at the start; 16-byte keys, 100-byte "
             f"contents, new keys in a random order into a new file; os mode "
             f"{data['inserts']:,} inserts at every batch size, sync mode "
             f"{data['sync_commits']:,} commits of each size (at most "
             f"{data.get('sync_max', data['inserts']):,} inserts); each figure the best of "
             f"{data['rounds']} round(s); {data.get('wall_s', '?')} s in all."]
    sizes = data["sizes"]
    res = data["results"]

    def cell(r, key="ns_per_change"):
        if r is None:
            return "-"
        if "error" in r:
            return "failed: " + r["error"]
        if not r.get("available", True):
            return "not available in this build" if r["engine"] == "kesh" else "no batches"
        return fmt_ns(r[key])

    for mode in ["os", "sync"]:
        rows = []
        for e in data["rows"]:
            by = res.get(mode, {}).get(e, {})
            name = data["names"].get(e, e)
            if e == SINGLE:
                single = by.get("0")
                rows.append([name + ", every change its own commit", cell(single)]
                            + ["no batches"] * (len(sizes) - 1))
                continue
            rows.append([name] + [cell(by.get(str(b))) for b in sizes])
        head = ["engine"] + [f"batch of {b:,}" for b in sizes]
        what = ("every commit in the operating system when it returns" if mode == "os" else
                "every commit on stable storage when it returns")
        parts.append(f"### {mode} mode: ns per change ({what})\n\n" + table(head, rows))

    # Sync: per batch, the floor, the flushes and the target's ratio.
    rows = []
    for e in data["rows"]:
        by = res.get("sync", {}).get(e, {})
        os_by = res.get("os", {}).get(e, {})
        name = data["names"].get(e, e)
        batch_sizes = [0] if e == SINGLE else sizes
        if e != SINGLE and all(by.get(str(b)) and not by[str(b)].get("available", True)
                               for b in sizes):
            rows.append([name, "all", cell(by[str(sizes[0])])] + [""] * 5)
            continue
        for b in batch_sizes:
            r = by.get(str(b))
            label = name + (", every change its own commit" if e == SINGLE else "")
            shown = 1 if b == 0 else b
            if r is None or "error" in r or not r.get("available", True):
                rows.append([label, f"{shown:,}", cell(r)] + [""] * 5)
                continue
            o = res.get("os_ref", {}).get(e, {}).get(str(b)) or os_by.get(str(b))
            ratio = None
            if o and o.get("available") and "error" not in o and r.get("floor_ns"):
                ratio = r["ns_per_batch"] / (r["floor_ns"] + o["ns_per_batch"])
            flushes = data["flushes"].get("sync", {}).get(e, {}).get(str(b))
            rows.append([label, f"{shown:,}", f"{r['inserts']:,}", fmt_ns(r["ns_per_batch"]),
                         fmt_ns(r["ns_per_change"]), fmt_ns(r.get("floor_ns")),
                         fmt_ratio(ratio), fmt_flushes(flushes)])
    parts.append("### sync mode: cost of a batch against the floor\n\n"
                 "\"x (floor + os batch)\" divides the sync batch's time by one round of the "
                 "floor (4 KiB overwrite + fdatasync, measured just before each batch) plus the "
                 "same batch's time in os mode; the target for kesh is at most 1.2 at a batch of "
                 "1,000. Flush calls per batch are counted by strace -c in runs of their own.\n\n" +
                 table(["engine", "batch", "inserts", "ns per batch", "ns per change",
                        "floor ns", "x (floor + os batch)", "flush calls per batch"], rows))

    rows = []
    for e in data["rows"]:
        by = data["flushes"].get("os", {}).get(e, {})
        name = data["names"].get(e, e)
        batch_sizes = [0] if e == SINGLE else sizes
        cells = [fmt_flushes(by.get(str(b))) if str(b) in by else "-" for b in batch_sizes]
        if e == SINGLE:
            cells += ["no batches"] * (len(sizes) - 1)
        rows.append([name + (", every change its own commit" if e == SINGLE else "")] + cells)
    if any(data["flushes"].get("os", {}).values()):
        parts.append("### os mode: flush calls per batch\n\n" +
                     table(["engine"] + [f"batch of {b:,}" for b in sizes], rows))

    notes = [f"- {data['names'].get(e, e)}: {t}" for e, t in NOTES.items() if e in data["rows"]]
    settings = [f"- {data['names'].get(e, e)}: {data['batch_notes'][e]}; {data['settings'][e]}"
                for e in data["rows"] if e in data["settings"]]
    parts.append("### Configurations\n\n" + "\n".join(settings + notes))
    return "\n\n".join(parts) + "\n"


def chart(data, out_dir):
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("batch: gnuplot not found, no chart (bench/install-peers installs it)")
        return None
    dat = os.path.join(out_dir, "chart.dat")
    series = []
    with open(dat, "w") as f:
        for mode in ["os", "sync"]:
            for e in data["rows"]:
                by = data["results"].get(mode, {}).get(e, {})
                points = []
                for b in ([0] if e == SINGLE else data["sizes"]):
                    r = by.get(str(b))
                    if r and r.get("available") and "error" not in r:
                        points.append((max(b, 1), r["ns_per_change"]))
                if not points:
                    continue
                f.write(f"# {mode} {e}\n" + "".join(f"{x} {y:.1f}\n" for x, y in points) + "\n\n")
                series.append((mode, e, len(points)))
    if not series:
        return None
    svg = os.path.join(out_dir, "chart.svg")
    panels = []
    for mode in ["os", "sync"]:
        lines = []
        for index, (m, e, count) in enumerate(series):
            if m != mode:
                continue
            j = data["rows"].index(e)
            style = "points pt 7 ps 1.5" if count == 1 else "linespoints lw 2"
            title = data["names"].get(e, e) + (", each change its own commit" if e == SINGLE else "")
            lines.append(f'"{dat}" index {index} using 1:2 with {style} '
                         f'lc rgb "{COLORS[j % len(COLORS)]}" title "{title}"')
        if lines:
            panels.append(f'set title "{mode} mode"\nplot ' + ", ".join(lines))
    script = f"""
set terminal svg size 1200,520 dynamic noenhanced font "sans,11" background rgb "white"
set output "{svg}"
set multiplot layout 1,{len(panels)} title "ns per change against the batch size (lower is better)"
set logscale xy
set grid
set xlabel "changes per batch (log scale)"
set ylabel "ns per change (log scale)"
set key top right font ",9"
""" + "\n".join(panels) + "\nunset multiplot\n"
    proc = subprocess.run([gnuplot], input=script, capture_output=True, text=True)
    if proc.returncode != 0:
        print("batch: gnuplot failed: " + proc.stderr.strip())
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
    print(f"batch: results in {out_dir} (results.json, tables.md" + (", chart.svg)" if svg else ")"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true",
                        help="100,000 inserts, 100 sync commits of each size")
    parser.add_argument("--inserts", type=int, default=None, help="os-mode inserts (1,000,000)")
    parser.add_argument("--sync-commits", type=int, default=None,
                        help="sync-mode commits of each size (200)")
    parser.add_argument("--sync-max", type=int, default=None,
                        help="sync-mode inserts at most (200,000)")
    parser.add_argument("--sizes", default=",".join(str(b) for b in SIZES))
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--no-strace", action="store_true")
    parser.add_argument("--work", default=None)
    parser.add_argument("--out", default=None)
    parser.add_argument("--replot", metavar="RESULTS_JSON")
    args = parser.parse_args()
    if args.replot:
        with open(args.replot) as f:
            data = json.load(f)
        write(data, os.path.abspath(args.out or os.path.dirname(os.path.abspath(args.replot))))
        return 0

    binary = os.path.abspath(os.path.join(args.build, "bench", "kesh_batch"))
    if not os.access(binary, os.X_OK):
        print(f"batch: {binary} is not built", file=sys.stderr)
        return 1
    listing = subprocess.run([binary, "--list"], capture_output=True, text=True).stdout.split()
    built = set(listing[1::3])
    wanted = [e for e in args.engines.split(",") if e]
    unknown = [e for e in wanted if e not in built]
    if unknown:
        print("batch: not in this build: " + ", ".join(unknown), file=sys.stderr)
        return 2
    inserts = args.inserts or (100_000 if args.quick else 1_000_000)
    commits = args.sync_commits or (20 if args.quick else 200)
    sync_max = args.sync_max or (20_000 if args.quick else 200_000)
    sizes = [int(b) for b in args.sizes.split(",")]
    if inserts < 1 or commits < 1 or args.rounds < 1 or any(b < 1 for b in sizes):
        parser.error("counts must be positive")
    out_dir = os.path.abspath(args.out or os.path.join(args.build, "bench", "batch-results"))
    work = os.path.abspath(args.work or os.path.join(args.build, "bench", "batch-work"))
    os.makedirs(work, exist_ok=True)

    rows = []
    for e in wanted:
        if e == "kesh":
            rows += ["kesh", SINGLE]
        else:
            rows.append(e)
    data = {"machine": machine(work), "inserts": inserts, "sync_commits": commits,
            "sync_max": sync_max,
            "sizes": sizes, "rounds": args.rounds, "seed": args.seed, "rows": rows,
            "names": {}, "settings": {}, "batch_notes": {}, "results": {}, "flushes": {}}
    failed = False
    strace = not args.no_strace and shutil.which("strace")
    if not args.no_strace and not strace:
        print("batch: strace not found, flushes not counted (bench/install-peers installs it)")

    plan = []  # (mode, row, engine id, batch, inserts)
    for mode in ["os", "sync", "os_ref"]:
        for row in rows:
            engine = "kesh" if row == SINGLE else row
            for b in ([0] if row == SINGLE else sizes):
                n = inserts if mode == "os" else min(sync_max, max(b, 1) * commits)
                if mode != "os_ref" or n != inserts:
                    plan.append((mode, row, engine, b, n))
    print(f"batch: {len(plan)} runs of {', '.join(wanted)}; batches of "
          + ", ".join(f"{b:,}" for b in sizes), flush=True)
    started = time.monotonic()
    for round_ in range(args.rounds):
        for mode, row, engine, b, n in plan:
            by = data["results"].setdefault(mode, {}).setdefault(row, {})
            kept = by.get(str(b))
            if kept is not None and ("error" in kept or not kept.get("available")):
                continue
            if mode == "os_ref" and not data["results"]["sync"][row].get(str(b), {}).get(
                    "available"):
                continue
            result, error = one(binary, work, engine, b, n, mode == "sync", args.seed)
            what = f"{mode} {row} batch {b:,} ({n:,} inserts)"
            if error:
                failed = True
                by[str(b)] = {"engine": engine, "error": error}
                print(f"  {what}: FAILED: {error}", flush=True)
                continue
            data["names"].setdefault(row, result["name"])
            if not result["available"]:
                by[str(b)] = result
                print(f"  {what}: {result['reason']}", flush=True)
                continue
            data["settings"].setdefault(row, result["setting"])
            data["batch_notes"].setdefault(row, result["batch_note"] if b else
                                           "every change its own commit")
            if kept is None:
                by[str(b)] = result
            elif result["ns"] < kept["ns"]:
                by[str(b)] = result
            print(f"  {what}: {result['ns_per_change']:,.0f} ns per change", flush=True)
    if strace:
        print("batch: flush calls per batch (strace -c)", flush=True)
        for mode, row, engine, b, n in plan:
            if mode == "os_ref":
                continue
            r = data["results"][mode][row].get(str(b))
            if not r or "error" in r or not r.get("available"):
                continue
            per = count_flushes(binary, work, engine, b, mode == "sync", args.seed)
            data["flushes"].setdefault(mode, {}).setdefault(row, {})[str(b)] = per
            print(f"  {mode} {row} batch {b:,}: {fmt_flushes(per)}", flush=True)
    data["wall_s"] = round(time.monotonic() - started, 1)
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    write(data, out_dir)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
