#!/usr/bin/env python3
"""Side-by-side comparison of kesh with the peer key/value libraries.

    bench/compare/compare.py BUILD_DIR [--records N] [--sync N] [--twofile-records N]
                             [--engines a,b,...] [--rounds R] [--scaling] [--out DIR]
                             [--svg PATH]
    bench/compare/compare.py BUILD_DIR --replot RESULTS_JSON [--out DIR] [--svg PATH]

Runs build/bench/kesh_compare once per engine, one engine after another,
each in a process of its own on a new file in one work directory (below
BUILD_DIR/bench/compare-work, on the build's file system), then:
  - the full workload at N records (default 1,000,000), every phase timed;
    with --rounds R, R rounds over all engines in turn, each phase's best
    round kept (the machine's other load makes single runs drift);
  - the compaction run, where the engine offers one;
  - the floor: one 4 KiB pwrite plus fdatasync, and the sync run of every
    engine that has a sync setting (default 2,000 inserts);
  - kesh native at 100,000 and 1,000,000 records, and 10,000,000 with
    --scaling; Kyoto Cabinet's HashDB beside it as the reference, since much
    of the growth with N is the memory hierarchy's and not the engine's.
It prints the tables, and writes into --out (default BUILD_DIR/bench/compare-results):
results.json (everything measured), tables.md (the tables as Markdown, as
docs/performance.md keeps them) and chart.svg (ns per operation by phase and
engine, made with gnuplot when it is installed; --svg also copies it).

--replot rebuilds tables.md and chart.svg from an earlier results.json
without running anything.

An engine that fails a check or its time limit is shown as failed with the
reason, and the others still run. Exit status: 0, or 1 when an engine failed.
"""
import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import time

PHASES = ["insert", "fetch", "absent", "replace", "walk", "delete"]
KESH = "kesh"
# Not peers: kesh's own engines and the in-memory ceiling.
NOT_PEERS = {"kesh", "kesh-twofile", "memory"}
# What the table marks beside an engine's name.
MARKS = {
    "tokyo": "Debian's build yields the CPU every few hundred branches (race-testing "
             "switch); several times slower than the same release built plainly",
    "memory": "in memory, no file, no promise: the ceiling",
    "lmdb-writemap": "the file is extended to the whole map size at open; its allocated "
                     "size is the real one",
    "tdb": "TDB_NOLOCK: the handle is the file's only user, as with kesh",
    "sqlite": "locking_mode=EXCLUSIVE: the connection is the file's only user, as with kesh",
}
LIMIT_S = 1800  # per engine run
# Bar colours of the chart, one per engine in table order, all distinct.
COLORS = ["#1f3f99", "#6baed6", "#e6550d", "#fdae6b", "#31a354", "#a1d99b", "#756bb1",
          "#bcbddc", "#d62728", "#636363", "#bcbd22", "#8c564b"]


def run_engine(binary, work, engine, mode, count, seed):
    """Runs one engine in a new directory; returns (result dict, error text)."""
    directory = os.path.join(work, f"{engine}-{mode}-{count}")
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    args = [binary, "--dir", directory, "--seed", str(seed)]
    if engine == "floor":
        args += ["--floor", "--sync", str(count)]
    else:
        args += ["--engine", engine, f"--{mode}", str(count)]
    started = time.monotonic()
    try:
        proc = subprocess.run(args, capture_output=True, text=True, timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        return None, f"no result within {LIMIT_S} s"
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    if proc.returncode != 0:
        return None, (proc.stderr.strip().splitlines() or [f"exit {proc.returncode}"])[-1]
    result = json.loads(proc.stdout)
    result["wall_s"] = round(time.monotonic() - started, 2)
    return result, None


def fmt_ns(v):
    if v is None:
        return "-"
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def fmt_ratio(v):
    return "-" if v is None else f"{v:.2f}"


def table(header, rows):
    """A Markdown table; the first column is left-aligned, the others right."""
    out = ["| " + " | ".join(header) + " |",
           "|" + "---|" + "---:|" * (len(header) - 1)]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


def machine(work):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    fs = subprocess.run(["df", "-T", work], capture_output=True, text=True).stdout.split("\n")
    fstype = fs[1].split()[1] if len(fs) > 1 and fs[1].split() else "unknown"
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") // (1 << 30)
    here = os.path.dirname(os.path.abspath(__file__))
    commit = subprocess.run(["git", "-C", here, "describe", "--always", "--dirty"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    return {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), "commit": commit,
            "nproc": os.cpu_count(), "cpu": cpu, "memory_gib": mem, "filesystem": fstype,
            "kernel": platform.release(),
            "load_average": round(os.getloadavg()[0], 1)}


def build_tables(data):
    """The report as Markdown: one section per table."""
    full = data["full"]
    parts = []
    m = data["machine"]
    parts.append(f"Run of {m['date']} on {m['nproc']} cores ({m['cpu']}), {m['memory_gib']} GiB, "
                 f"{m['filesystem']}, Linux {m['kernel']}, tree {m.get('commit', 'unknown')}, "
                 f"load average {m.get('load_average', '?')} at the start; "
                 f"N = {data['records']:,} "
                 f"(the two-file form at {data['twofile_records']:,}), seed {data['seed']}; "
                 f"each phase the best of {data['rounds']} round(s).")

    # ns per operation.
    rows = []
    for engine, r in full.items():
        label = r.get("name", engine) + (" *" if engine in MARKS else "")
        if "error" in r:
            rows.append([label] + ["failed: " + r["error"]] + [""] * (len(PHASES) - 1))
            continue
        n = r["records"]
        if engine == "kesh-twofile" and n != data["records"]:
            label += f" (N = {n:,})"
        rows.append([label] + [fmt_ns(r["ns_per_op"].get(p)) for p in PHASES])
    ratio = ["**kesh / best peer**"]
    best_row = ["best peer"]
    for p in PHASES:
        peers = [(r["ns_per_op"][p], e) for e, r in full.items()
                 if e not in NOT_PEERS and "error" not in r]
        kesh = full.get(KESH, {})
        if peers and "error" not in kesh and KESH in full:
            best, who = min(peers)
            ratio.append(f"**{fmt_ratio(kesh['ns_per_op'][p] / best)}**")
            best_row.append(full[who]["name"])
        else:
            ratio.append("-")
            best_row.append("-")
    rows.append(ratio)
    rows.append(best_row)
    parts.append("### ns per operation (lower is better)\n\n" + table(["engine"] + PHASES, rows))

    # Sizes and memory.
    rows = []
    for engine, r in full.items():
        if "error" in r or engine == "memory":
            continue
        pay = r["payload_bytes"]
        fi, fr = r["file_bytes"]["insert"], r["file_bytes"]["replace"]
        di, dr = r["disk_bytes"]["insert"], r["disk_bytes"]["replace"]
        compact = data["compact"].get(engine)
        after = "-"
        if compact and compact.get("compact"):
            c = compact["compact"]
            after = f"{c['file_bytes_after'] / c['payload_bytes']:.2f}"
        rows.append([r["name"], f"{fi / 2**20:,.1f}", f"{fi / pay:.2f}", f"{fr / pay:.2f}",
                     f"{di / pay:.2f} / {dr / pay:.2f}", after,
                     f"{r['peak_rss_kib'] / 1024:,.1f}", f"{r['peak_anon_kib'] / 1024:,.1f}"])
    parts.append("### File size and memory\n\nSizes are the files' st_size over the payload "
                 "(keys plus contents); \"allocated\" counts the blocks on disk. \"compacted\" "
                 "is the size after the engine's own compaction of the replaced file "
                 "(kesh_reorganize for kesh). Peak RSS includes mapped file pages; anon is the "
                 "largest RssAnon seen at the end of a phase.\n\n" +
                 table(["engine", "MiB after insert", "x payload (insert)", "x payload (replace)",
                        "allocated x payload (insert / replace)", "compacted x payload",
                        "peak RSS MiB", "peak anon MiB"], rows))

    # Sync.
    floor = data["sync"].get("floor")
    rows = []
    if floor and "error" not in floor:
        f = floor["ns_per_op"]
        rows.append(["floor: 4 KiB overwrite + fdatasync", fmt_ns(f["insert"]), "1.00", ""])
        rows.append(["three 4 KiB overwrites 1 MiB apart + one fdatasync",
                     fmt_ns(f["scattered3"]), fmt_ratio(f["scattered3"] / f["insert"]), ""])
        rows.append(["4 KiB append + fdatasync", fmt_ns(f["append"]),
                     fmt_ratio(f["append"] / f["insert"]), ""])
    for engine, r in data["sync"].items():
        if engine == "floor":
            continue
        if "error" in r:
            rows.append([engine, "failed: " + r["error"], "", ""])
            continue
        ns = r["ns_per_op"]["insert"]
        rows.append([r["name"] + (" *" if engine in MARKS else ""), fmt_ns(ns),
                     fmt_ratio(ns / r["floor_ns"]), fmt_ns(r["floor_ns"])])
    parts.append(f"### Sync mode: {data['sync_count']:,} inserts, every change on stable storage\n\n"
                 "Each insert of an engine's run is paired with one round of the floor (one "
                 "4 KiB overwrite and one fdatasync of a file beside it) just before it, and "
                 "\"x floor\" divides by that engine's own floor. The first rows are the floor "
                 "and two dearer kinds of flush, interleaved round by round in one run of "
                 "their own.\n\n"
                 + table(["engine", "ns per insert", "x floor", "floor ns"], rows))

    # Scaling.
    rows = []
    for engine, sizes in data["scaling"].items():
        base = sizes.get(str(100000))
        for n, r in sorted(sizes.items(), key=lambda kv: int(kv[0])):
            name = full.get(engine, {}).get("name", engine)
            if "error" in r:
                rows.append([name, f"{int(n):,}", "failed: " + r["error"]] + [""] * len(PHASES))
                continue
            cells = [fmt_ns(r["ns_per_op"][p]) for p in PHASES]
            worst = None
            if base and "error" not in base:
                worst = max(r["ns_per_op"][p] / base["ns_per_op"][p] for p in PHASES)
            rows.append([name, f"{int(n):,}"] + cells + [fmt_ratio(worst)])
    parts.append("### Scaling, ns per operation\n\n" +
                 table(["engine", "N"] + PHASES + ["worst x N=100,000"], rows))

    marks = [f"- {full[e]['name'] if e in full and 'name' in full[e] else e}: {t}"
             for e, t in MARKS.items() if e in full]
    parts.append("Marked \\* in the tables:\n\n" + "\n".join(marks))
    settings = [f"- {r['name']}: {r['setting']}" for r in full.values() if "setting" in r]
    parts.append("### Configurations\n\n" + "\n".join(settings))
    return "\n\n".join(parts) + "\n"


def chart(data, out_dir):
    """chart.svg: clustered bars, ns per operation by phase, log scale."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        print("compare: gnuplot not found, no chart (bench/install-peers installs it)")
        return None
    engines = [e for e, r in data["full"].items() if "error" not in r]
    dat = os.path.join(out_dir, "chart.dat")
    with open(dat, "w") as f:
        f.write("phase " + " ".join(f'"{data["full"][e]["name"]}"' for e in engines) + "\n")
        for p in PHASES:
            f.write(p + " " + " ".join(f"{data['full'][e]['ns_per_op'][p]:.1f}"
                                       for e in engines) + "\n")
    svg = os.path.join(out_dir, "chart.svg")
    script = f"""
set terminal svg size 1100,520 dynamic noenhanced font "sans,12" background rgb "white"
set output "{svg}"
set title "ns per operation, N = {data['records']:,}, 16-byte keys, 100-byte contents (lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set logscale y
set ylabel "ns per operation (log scale)"
set grid ytics
set key outside right top vertical
set yrange [10:*]
colors = "{' '.join(COLORS)}"
plot for [i=2:{len(engines) + 1}] "{dat}" using i:xtic(1) title columnheader(i) \\
     lc rgb word(colors, 1 + (i - 2) % words(colors))
"""
    proc = subprocess.run([gnuplot], input=script, capture_output=True, text=True)
    if proc.returncode != 0:
        print("compare: gnuplot failed: " + proc.stderr.strip())
        return None
    return svg


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--twofile-records", type=int, default=None,
                        help="N for the two-file form (default: --records)")
    parser.add_argument("--sync", type=int, default=2000)
    parser.add_argument("--engines", default=None, help="comma-separated ids (default: all built)")
    parser.add_argument("--scaling", action="store_true", help="add N = 10,000,000")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--seed", type=int, default=20261222)
    parser.add_argument("--out", default=None)
    parser.add_argument("--svg", default=None, help="also copy the chart here")
    parser.add_argument("--replot", metavar="RESULTS_JSON",
                        help="only rebuild tables.md and chart.svg from a results.json")
    args = parser.parse_args()
    if args.replot:
        with open(args.replot) as f:
            data = json.load(f)
        out_dir = os.path.abspath(args.out or os.path.dirname(os.path.abspath(args.replot)))
        os.makedirs(out_dir, exist_ok=True)
        text = build_tables(data)
        with open(os.path.join(out_dir, "tables.md"), "w") as f:
            f.write(text)
        print(text)
        svg = chart(data, out_dir)
        if svg and args.svg:
            shutil.copyfile(svg, os.path.abspath(args.svg))
        return 0
    if args.records < 1 or args.sync < 1 or args.rounds < 1:
        parser.error("counts must be positive")

    binary = os.path.abspath(os.path.join(args.build, "bench", "kesh_compare"))
    if not os.access(binary, os.X_OK):
        print(f"compare: {binary} is not built", file=sys.stderr)
        return 1
    listing = subprocess.run([binary, "--list"], capture_output=True, text=True).stdout.split("\n")
    built = [l.split()[1] for l in listing if l.startswith("built ")]
    syncable = {l.split()[1] for l in listing if l.startswith("built ") and l.endswith(" sync")}
    missing = [l.split()[1] for l in listing if l.startswith("missing ")]
    if missing:
        print("compare: left out, library not found at build time: " + ", ".join(missing)
              + " (bench/install-peers installs them)")
    engines = built
    if args.engines:
        wanted = args.engines.split(",")
        unknown = [e for e in wanted if e not in built]
        if unknown:
            print("compare: not in this build: " + ", ".join(unknown), file=sys.stderr)
            return 2
        engines = [e for e in built if e in wanted]

    out_dir = os.path.abspath(args.out or os.path.join(args.build, "bench", "compare-results"))
    work = os.path.join(os.path.abspath(args.build), "bench", "compare-work")
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    twofile_n = args.twofile_records or args.records
    data = {"machine": machine(work), "records": args.records, "twofile_records": twofile_n,
            "sync_count": args.sync, "seed": args.seed, "rounds": args.rounds,
            "missing": missing,
            "full": {}, "compact": {}, "sync": {}, "scaling": {}}
    failed = False

    def record(section, key, result, error, what):
        nonlocal failed
        if error:
            failed = True
            data[section][key] = {"engine": key, "error": error}
            print(f"  {what}: FAILED: {error}", flush=True)
        else:
            data[section][key] = result
            print(f"  {what}: done in {result.get('wall_s', 0)} s", flush=True)

    print(f"compare: full workload, N = {args.records:,}", flush=True)
    for round_ in range(args.rounds):
        for e in engines:
            if round_ and "error" in data["full"].get(e, {}):
                continue
            n = twofile_n if e == "kesh-twofile" else args.records
            result, error = run_engine(binary, work, e, "records", n, args.seed)
            if round_ and result:
                # Keep each phase's best round; every round is in "rounds".
                kept = data["full"][e]
                kept["rounds"].append(result["ns_per_op"])
                for p in PHASES:
                    kept["ns_per_op"][p] = min(kept["ns_per_op"][p], result["ns_per_op"][p])
                print(f"  {e}: round {round_ + 1} done", flush=True)
                continue
            if result:
                result["rounds"] = [dict(result["ns_per_op"])]
            record("full", e, result, error, e)
    print("compare: compaction", flush=True)
    for e in engines:
        if e == "memory":
            continue
        n = twofile_n if e == "kesh-twofile" else args.records
        result, error = run_engine(binary, work, e, "compact", n, args.seed)
        if result and result.get("compact") is None:
            continue
        record("compact", e, result, error, e)
    print(f"compare: sync mode, {args.sync:,} inserts", flush=True)
    result, error = run_engine(binary, work, "floor", "sync", args.sync, args.seed)
    record("sync", "floor", result, error, "floor")
    for e in engines:
        if e in syncable:
            result, error = run_engine(binary, work, e, "sync", args.sync, args.seed)
            record("sync", e, result, error, e)
    sizes = [100_000, 1_000_000] + ([10_000_000] if args.scaling else [])
    scaled = [e for e in [KESH, "kyoto"] if e in engines]
    if scaled:
        print("compare: scaling, " + " and ".join(scaled), flush=True)
    for e in scaled:
        data["scaling"][e] = {}
        if args.records in sizes and "error" not in data["full"].get(e, {"error": 1}):
            data["scaling"][e][str(args.records)] = data["full"][e]
    # Rounds as in the full workload, all sizes and engines in turn.
    for round_ in range(args.rounds):
        for n in sizes:
            for e in scaled:
                kept = data["scaling"][e].get(str(n))
                if kept is not None and (kept is data["full"].get(e) or "error" in kept):
                    continue
                result, error = run_engine(binary, work, e, "records", n, args.seed)
                print(f"  {e} at {n:,}, round {round_ + 1}: "
                      + (f"FAILED: {error}" if error else "done"), flush=True)
                if error:
                    failed = True
                    data["scaling"][e][str(n)] = {"engine": e, "error": error}
                elif kept is None:
                    result["rounds"] = [dict(result["ns_per_op"])]
                    data["scaling"][e][str(n)] = result
                else:
                    kept["rounds"].append(result["ns_per_op"])
                    for p in PHASES:
                        kept["ns_per_op"][p] = min(kept["ns_per_op"][p], result["ns_per_op"][p])
    shutil.rmtree(work, ignore_errors=True)

    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump(data, f, indent=1)
    text = build_tables(data)
    with open(os.path.join(out_dir, "tables.md"), "w") as f:
        f.write(text)
    print()
    print(text)
    svg = chart(data, out_dir)
    if svg and args.svg:
        shutil.copyfile(svg, os.path.abspath(args.svg))
    print(f"compare: results in {out_dir} (results.json, tables.md"
          + (", chart.svg)" if svg else ")"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
