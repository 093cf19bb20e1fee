#!/usr/bin/env python3
"""Side-by-side comparison of kesh with the peer key/value libraries.

    bench/compare/compare.py BUILD_DIR [--records N] [--content-size S] [--sync N]
                             [--twofile-records N] [--engines a,b,...] [--rounds R]
                             [--scaling] [--sweeps quick|full] [--sizes N,N,...]
                             [--content-sizes S,S@N,...] [--sweep-records N]
                             [--sweep-engines a,b,...] [--max-disk-gib G] [--work DIR]
                             [--out DIR] [--svg PATH]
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
    of the growth with N is the memory hierarchy's and not the engine's;
  - with --sweeps (or --sizes / --content-sizes), the sweeps, in the same run:
    the full workload of each sweep engine (default kesh, kyoto, tkrzw, lmdb)
    at every N of --sizes with 16+S-byte records (S = --content-size), and at
    every content size of --content-sizes (S, or S@N for another N than
    --sweep-records); sizes past 10,000,000 run Kyoto Cabinet, tkrzw and kesh
    only. Before each run the free space of the work directory's file system
    is read (statvfs); a run that may not fit, or that would pass
    --max-disk-gib, is skipped and the output says so. A run that the engine
    refuses because the file would pass the largest its format holds is shown
    as "too large for this format" and is not a failure.
      --sweeps quick  sizes 100,000 and 1,000,000; contents 8, 100, 1000 and
                      4000 bytes at 100,000 records
      --sweeps full   sizes 100,000, 1,000,000, 10,000,000 and 30,000,000;
                      contents 8, 100, 1000 and 4000 bytes at 1,000,000
                      records, and 4000 bytes at 400,000
Figures the runs share are measured once: the main run's engines at its N
and S serve the sweeps too.
It prints the tables, and writes into --out (default BUILD_DIR/bench/compare-results):
results.json (everything measured), tables.md (the tables as Markdown, as
docs/performance.md keeps them) and chart.svg (ns per operation by phase and
engine, made with gnuplot when it is installed; --svg also copies it), and
with the sweeps sizes.svg and contents.svg (ns per operation against N and
against the content size, one panel per phase). The work directory is
BUILD_DIR/bench/compare-work unless --work names another.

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

PHASES = ["insert", "fetch", "absent", "replace", "walk", "walk_contents", "delete"]
# Column heads of the phases in the tables.
HEADS = {"walk": "walk (keys)", "walk_contents": "walk (keys + contents)"}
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
# The sweeps' engines unless --sweep-engines says otherwise, and the only ones
# run past BIG_N records.
SWEEP_ENGINES = ["kesh", "kyoto", "tkrzw", "lmdb"]
BIG_ENGINES = {"kesh", "kyoto", "tkrzw"}
BIG_N = 10_000_000
PRESETS = {
    "quick": {"sizes": [100_000, 1_000_000], "contents": ["8", "100", "1000", "4000"],
              "sweep_records": 100_000},
    "full": {"sizes": [100_000, 1_000_000, 10_000_000, 30_000_000],
             "contents": ["8", "100", "1000", "4000", "4000@400000"],
             "sweep_records": 1_000_000},
}
# The exit status by which kesh_compare says the engine refused to grow past
# the largest file of its format.
TOO_LARGE = 3
# Bar colours of the chart, one per engine in table order, all distinct.
COLORS = ["#1f3f99", "#6baed6", "#e6550d", "#fdae6b", "#31a354", "#a1d99b", "#756bb1",
          "#bcbddc", "#d62728", "#636363", "#bcbd22", "#8c564b"]


def run_engine(binary, work, engine, mode, count, seed, content_size=100):
    """Runs one engine in a new directory; returns (result dict, error text).

    A refusal to grow past the format's largest file comes back as a result
    {"error": text, "refused": True} with no error text, so that it is shown
    but is not a failure."""
    directory = os.path.join(work, f"{engine}-{mode}-{count}-{content_size}")
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    args = [binary, "--dir", directory, "--seed", str(seed)]
    if engine == "floor":
        args += ["--floor", "--sync", str(count)]
    else:
        args += ["--engine", engine, f"--{mode}", str(count)]
        if content_size != 100:
            args += ["--content-size", str(content_size)]
    started = time.monotonic()
    try:
        proc = subprocess.run(args, capture_output=True, text=True, timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        return None, f"no result within {LIMIT_S} s"
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    if proc.returncode != 0:
        lines = proc.stderr.strip().splitlines() or [f"exit {proc.returncode}"]
        if proc.returncode == TOO_LARGE:
            text = "; ".join(lines)
            if "too large for this format" not in text:
                text = "too large for this format: " + text
            return {"engine": engine, "refused": True, "error": text}, None
        return None, "; ".join(lines)
    result = json.loads(proc.stdout)
    result["wall_s"] = round(time.monotonic() - started, 2)
    return result, None


def fmt_ns(v):
    if v is None:
        return "-"
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def fmt_ratio(v):
    return "-" if v is None else f"{v:.2f}"


def heads(phases):
    return [HEADS.get(p, p) for p in phases]


def ratio_of(a, b):
    """a / b, or None when either is missing."""
    return None if a is None or b is None or b == 0 else a / b


def failed_cell(r):
    return ("" if r.get("refused") else "failed: ") + r["error"]


def table(header, rows, left=1):
    """A Markdown table; the first `left` columns are left-aligned, the others
    right."""
    out = ["| " + " | ".join(header) + " |",
           "|" + "---|" * left + "---:|" * (len(header) - left)]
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
                 f"(the two-file form at {data['twofile_records']:,}), 16-byte keys and "
                 f"{data.get('content_size', 100):,}-byte contents, seed {data['seed']}; "
                 f"each phase the best of {data['rounds']} round(s).")

    # ns per operation.
    rows = []
    for engine, r in full.items():
        label = r.get("name", engine) + (" *" if engine in MARKS else "")
        if "error" in r:
            rows.append([label] + [failed_cell(r)] + [""] * (len(PHASES) - 1))
            continue
        n = r["records"]
        if engine == "kesh-twofile" and n != data["records"]:
            label += f" (N = {n:,})"
        rows.append([label] + [fmt_ns(r["ns_per_op"].get(p)) for p in PHASES])
    ratio = ["**kesh / best peer**"]
    best_row = ["best peer"]
    for p in PHASES:
        peers = [(r["ns_per_op"][p], e) for e, r in full.items()
                 if e not in NOT_PEERS and "error" not in r and p in r["ns_per_op"]]
        kesh = full.get(KESH, {})
        if peers and "error" not in kesh and KESH in full and p in kesh["ns_per_op"]:
            best, who = min(peers)
            ratio.append(f"**{fmt_ratio(kesh['ns_per_op'][p] / best)}**")
            best_row.append(full[who]["name"])
        else:
            ratio.append("-")
            best_row.append("-")
    rows.append(ratio)
    rows.append(best_row)
    parts.append("### ns per operation (lower is better)\n\n" +
                 table(["engine"] + heads(PHASES), rows))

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
            rows.append([engine, failed_cell(r), "", ""])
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
                rows.append([name, f"{int(n):,}", failed_cell(r)] + [""] * len(PHASES))
                continue
            cells = [fmt_ns(r["ns_per_op"].get(p)) for p in PHASES]
            worst = None
            if base and "error" not in base:
                # Over the phases this column has always covered, so that it
                # stays comparable with earlier runs.
                worst = max(r["ns_per_op"][p] / base["ns_per_op"][p] for p in PHASES
                            if p != "walk_contents" and p in r["ns_per_op"]
                            and p in base["ns_per_op"])
            rows.append([name, f"{int(n):,}"] + cells + [fmt_ratio(worst)])
    if rows:
        parts.append("### Scaling, ns per operation\n\n" +
                     table(["engine", "N"] + heads(PHASES) + ["worst x N=100,000"], rows))
    parts += sweep_tables(data)

    marks = [f"- {full[e]['name'] if e in full and 'name' in full[e] else e}: {t}"
             for e, t in MARKS.items() if e in full]
    if marks:
        parts.append("Marked \\* in the tables:\n\n" + "\n".join(marks))
    settings = [f"- {r['name']}: {r['setting']}" for r in full.values() if "setting" in r]
    parts.append("### Configurations\n\n" + "\n".join(settings))
    walks = [f"- {r['name']}: {r['walk_note']}" for r in full.values() if "walk_note" in r]
    if walks:
        parts.append("### What each walk reads\n\n" + "\n".join(walks))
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
            if any(p not in data["full"][e]["ns_per_op"] for e in engines):
                continue
            f.write(f'"{HEADS.get(p, p)}" ' +
                    " ".join(f"{data['full'][e]['ns_per_op'][p]:.1f}" for e in engines) + "\n")
    svg = os.path.join(out_dir, "chart.svg")
    script = f"""
set terminal svg size 1100,520 dynamic noenhanced font "sans,12" background rgb "white"
set output "{svg}"
set title "ns per operation, N = {data['records']:,}, 16-byte keys, {data.get('content_size', 100):,}-byte contents (lower is better)"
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


def case_key(engine, n, size):
    return f"{engine}|{n}|{size}"


def parse_contents(items, default_n):
    """--content-sizes items, "S" or "S@N", as (S, N) pairs."""
    cases = []
    for item in items:
        size, _, n = item.partition("@")
        cases.append((int(size), int(n) if n else default_n))
    return cases


def estimate_bytes(n, size):
    """A generous bound on the disk one engine's run at n records of 16+size
    bytes takes: twice the payload and 128 bytes of each record's overhead.
    The peers measured here allocate 1.2 to 1.7 times the payload at 100-byte
    contents; small records carry more overhead, which the 128 bytes cover."""
    return n * (2 * (16 + size) + 128)


def disk_verdict(work, n, size, max_disk):
    """None when a run fits, else the reason it is skipped."""
    st = os.statvfs(work)
    free = st.f_bavail * st.f_frsize
    need = estimate_bytes(n, size)
    reserve = 1 << 30  # left free for everything else on the file system
    if need > free - reserve:
        return (f"skipped: needs up to {need / 2**30:.1f} GiB of disk, "
                f"{free / 2**30:.1f} GiB free")
    if max_disk is not None and need > max_disk:
        return (f"skipped: needs up to {need / 2**30:.1f} GiB of disk, "
                f"more than --max-disk-gib {max_disk / 2**30:g}")
    return None


def sweep_cases(sweeps):
    """Every (engine, N, S) the sweeps measure, in run order, with the reason
    when one is not run."""
    cases = []
    for n in sweeps["sizes"]:
        for e in sweeps["engines"]:
            cases.append((e, n, sweeps["content_size"]))
    for size, n in sweeps["contents"]:
        for e in sweeps["engines"]:
            cases.append((e, n, size))
    seen, out = set(), []
    for c in cases:
        if c not in seen:
            seen.add(c)
            out.append(c)
    return out


def sweep_tables(data):
    """The sweeps' sections of the report."""
    sweeps = data.get("sweeps")
    if not sweeps:
        return []
    cases, names = sweeps["cases"], sweeps.get("names", {})
    parts = []

    def get(e, n, size):
        return cases.get(case_key(e, n, size))

    def name(e):
        return names.get(e, e)

    base_n = 1_000_000
    size0 = sweeps["content_size"]
    if sweeps["sizes"]:
        rows, ratios, files = [], [], []
        for e in sweeps["engines"]:
            base = get(e, base_n, size0)
            for n in sweeps["sizes"]:
                r = get(e, n, size0)
                if r is None:
                    continue
                label = [name(e), f"{n:,}"]
                if "error" in r or "skipped" in r:
                    text = r.get("skipped") or failed_cell(r)
                    rows.append(label + [text] + [""] * (len(PHASES) - 1))
                    continue
                ns = r["ns_per_op"]
                rows.append(label + [fmt_ns(ns.get(p)) for p in PHASES])
                if base and "ns_per_op" in base:
                    ratios.append(label + [fmt_ratio(ratio_of(ns.get(p), base["ns_per_op"].get(p)))
                                           for p in PHASES])
                pay = r["payload_bytes"]
                files.append(label + [
                    f"{r['file_bytes']['insert'] / n:,.1f}", f"{r['file_bytes']['replace'] / n:,.1f}",
                    f"{r['file_bytes']['insert'] / pay:.2f} / {r['file_bytes']['replace'] / pay:.2f}",
                    f"{r['disk_bytes']['insert'] / pay:.2f} / {r['disk_bytes']['replace'] / pay:.2f}"])
        parts.append(f"### Sizes: ns per operation at each N, 16-byte keys, {size0:,}-byte contents\n\n"
                     f"Sizes past {BIG_N:,} run Kyoto Cabinet, tkrzw and kesh only.\n\n" +
                     table(["engine", "N"] + heads(PHASES), rows))
        if ratios:
            parts.append(f"### Sizes: cost per operation against N = {base_n:,} (x the same "
                         "engine's ns at 1,000,000)\n\n" +
                         table(["engine", "N"] + heads(PHASES), ratios))
        if files:
            parts.append(f"### Sizes: file per record against the payload ({16 + size0:,} bytes a "
                         "record)\n\n\"x payload\" is st_size over keys plus contents, "
                         "\"allocated\" the blocks on disk over the same.\n\n" +
                         table(["engine", "N", "bytes per record (insert)",
                                "bytes per record (replace)", "x payload (insert / replace)",
                                "allocated x payload (insert / replace)"], files))
    if sweeps["contents"]:
        rows, files = [], []
        for size, n in sorted(sweeps["contents"]):
            peers = {}
            for e in sweeps["engines"]:
                r = get(e, n, size)
                if r is None:
                    continue
                label = [f"{size:,}", f"{n:,}", name(e)]
                if "error" in r or "skipped" in r:
                    rows.append(label + [r.get("skipped") or failed_cell(r)] +
                                [""] * (len(PHASES) - 1))
                    continue
                rows.append(label + [fmt_ns(r["ns_per_op"].get(p)) for p in PHASES])
                if e not in NOT_PEERS:
                    peers[e] = r
                pay = r["payload_bytes"]
                files.append(label + [
                    f"{r['file_bytes']['insert'] / n:,.1f}",
                    f"{r['file_bytes']['insert'] / pay:.2f} / {r['file_bytes']['replace'] / pay:.2f}",
                    f"{r['disk_bytes']['insert'] / pay:.2f} / {r['disk_bytes']['replace'] / pay:.2f}"])
            kesh = get(KESH, n, size)
            if peers and kesh and "ns_per_op" in kesh:
                cells = []
                for p in PHASES:
                    best = [x["ns_per_op"][p] for x in peers.values() if p in x["ns_per_op"]]
                    cells.append(f"**{fmt_ratio(ratio_of(min(best), kesh['ns_per_op'].get(p)))}**"
                                 if best else "-")
                rows.append([f"{size:,}", f"{n:,}", "**best peer / kesh**"] + cells)
        parts.append("### Content sizes: ns per operation, 16-byte keys\n\n"
                     "\"best peer / kesh\" above 1 means kesh is faster.\n\n" +
                     table(["content bytes", "N", "engine"] + heads(PHASES), rows, left=3))
        if files:
            parts.append("### Content sizes: file per record against the payload\n\n" +
                         table(["content bytes", "N", "engine", "bytes per record (insert)",
                                "x payload (insert / replace)",
                                "allocated x payload (insert / replace)"], files, left=3))
    notes = [f"- {name(e)} at {int(n):,} records of 16+{int(size):,} bytes: {why}"
             for (e, n, size), why in ((tuple(k.split("|")), v)
                                       for k, v in sweeps.get("not_run", {}).items())]
    if notes:
        parts.append("### Not run in the sweeps\n\n" + "\n".join(notes))
    return parts


def sweep_chart(data, out_dir, axis):
    """sizes.svg or contents.svg: one panel per phase, ns per operation (log)
    against N or the content size (log), a line per engine."""
    sweeps = data.get("sweeps")
    gnuplot = shutil.which("gnuplot")
    if not sweeps or not gnuplot:
        return None
    if axis == "sizes":
        points = [(n, n, sweeps["content_size"]) for n in sweeps["sizes"]]
        xlabel, title = "records (log scale)", (f"ns per operation against N, 16-byte keys, "
                                                 f"{sweeps['content_size']:,}-byte contents")
    else:
        # One N per content size: the first given for it.
        chosen = {}
        for size, n in sweeps["contents"]:
            chosen.setdefault(size, n)
        points = [(size, n, size) for size, n in sorted(chosen.items())]
        xlabel, title = "content bytes (log scale)", "ns per operation against the content size"
    if len(points) < 2:
        return None
    names = sweeps.get("names", {})
    engines = [e for e in sweeps["engines"]
               if any("ns_per_op" in sweeps["cases"].get(case_key(e, n, sz), {})
                      for _, n, sz in points)]
    dat = os.path.join(out_dir, f"{axis}.dat")
    with open(dat, "w") as f:
        for e in engines:
            f.write(f'# {names.get(e, e)}\n')
            for x, n, sz in points:
                r = sweeps["cases"].get(case_key(e, n, sz), {})
                if "ns_per_op" in r:
                    f.write(f"{x} " + " ".join(f"{r['ns_per_op'].get(p, float('nan')):.1f}"
                                               for p in PHASES) + "\n")
            f.write("\n\n")
    svg = os.path.join(out_dir, f"{axis}.svg")
    plots = []
    for i, p in enumerate(PHASES):
        lines = ", ".join(
            f'"{dat}" index {j} using 1:{i + 2} with linespoints lw 2 lc rgb "{COLORS[j % len(COLORS)]}" '
            f'title "{names.get(e, e)}"' for j, e in enumerate(engines))
        # The legend once, in the first panel.
        plots.append(f'set title "{HEADS.get(p, p)}"\n' + ("" if i == 0 else "unset key\n") +
                     f"plot {lines}")
    script = f"""
set terminal svg size 1400,760 dynamic noenhanced font "sans,11" background rgb "white"
set output "{svg}"
set multiplot layout 2,4 title "{title} (lower is better)"
set logscale xy
set grid
set xlabel "{xlabel}"
set ylabel "ns per operation"
set key top left font ",9"
""" + "\n".join(plots) + "\nunset multiplot\n"
    proc = subprocess.run([gnuplot], input=script, capture_output=True, text=True)
    if proc.returncode != 0:
        print("compare: gnuplot failed: " + proc.stderr.strip())
        return None
    return svg


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--content-size", type=int, default=100,
                        help="bytes of every content (keys stay 16 bytes); default 100")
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
    parser.add_argument("--sweeps", choices=sorted(PRESETS),
                        help="run the sweeps after the comparison, as a preset")
    parser.add_argument("--sizes", default=None, help="sweep N, comma-separated")
    parser.add_argument("--content-sizes", default=None,
                        help="sweep content sizes, comma-separated, each S or S@N")
    parser.add_argument("--sweep-records", type=int, default=None,
                        help="N of the content-size sweep (default: the preset's, else --records)")
    parser.add_argument("--sweep-engines", default=",".join(SWEEP_ENGINES),
                        help="engines of the sweeps (default: %(default)s)")
    parser.add_argument("--max-disk-gib", type=float, default=None,
                        help="skip a run that may need more disk than this")
    parser.add_argument("--work", default=None,
                        help="work directory (default BUILD_DIR/bench/compare-work)")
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
        sweep_chart(data, out_dir, "sizes")
        sweep_chart(data, out_dir, "contents")
        return 0
    if args.records < 1 or args.sync < 1 or args.rounds < 1 or args.content_size < 1:
        parser.error("counts must be positive")
    preset = PRESETS.get(args.sweeps, {})
    try:
        sweep_sizes = ([int(x) for x in args.sizes.split(",")] if args.sizes
                       else preset.get("sizes", []))
        sweep_n = args.sweep_records or preset.get("sweep_records") or args.records
        sweep_contents = parse_contents(args.content_sizes.split(",") if args.content_sizes
                                        else preset.get("contents", []), sweep_n)
    except ValueError:
        parser.error("--sizes and --content-sizes take whole numbers (S or S@N)")
    if any(n < 1 for n in sweep_sizes) or any(sz < 1 or n < 1 for sz, n in sweep_contents):
        parser.error("sweep sizes must be positive")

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
    work = os.path.abspath(args.work or os.path.join(args.build, "bench", "compare-work"))
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(work, exist_ok=True)
    twofile_n = args.twofile_records or args.records
    size = args.content_size
    data = {"machine": machine(work), "records": args.records, "twofile_records": twofile_n,
            "content_size": size,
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
        elif result.get("refused"):
            data[section][key] = result
            print(f"  {what}: {result['error']}", flush=True)
        else:
            data[section][key] = result
            print(f"  {what}: done in {result.get('wall_s', 0)} s", flush=True)

    print(f"compare: full workload, N = {args.records:,}, {size:,}-byte contents", flush=True)
    for round_ in range(args.rounds):
        for e in engines:
            if round_ and "error" in data["full"].get(e, {}):
                continue
            n = twofile_n if e == "kesh-twofile" else args.records
            result, error = run_engine(binary, work, e, "records", n, args.seed, size)
            if round_ and result and result.get("refused"):
                continue
            if round_ and result:
                # Keep each phase's best round; every round is in "rounds".
                kept = data["full"][e]
                kept["rounds"].append(result["ns_per_op"])
                for p in PHASES:
                    kept["ns_per_op"][p] = min(kept["ns_per_op"][p], result["ns_per_op"][p])
                print(f"  {e}: round {round_ + 1} done", flush=True)
                continue
            if result and not result.get("refused"):
                result["rounds"] = [dict(result["ns_per_op"])]
            record("full", e, result, error, e)
    print("compare: compaction", flush=True)
    for e in engines:
        if e == "memory":
            continue
        n = twofile_n if e == "kesh-twofile" else args.records
        result, error = run_engine(binary, work, e, "compact", n, args.seed, size)
        if result and result.get("compact") is None and not result.get("refused"):
            continue
        record("compact", e, result, error, e)
    print(f"compare: sync mode, {args.sync:,} inserts", flush=True)
    result, error = run_engine(binary, work, "floor", "sync", args.sync, args.seed)
    record("sync", "floor", result, error, "floor")
    for e in engines:
        if e in syncable:
            result, error = run_engine(binary, work, e, "sync", args.sync, args.seed, size)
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
                result, error = run_engine(binary, work, e, "records", n, args.seed, size)
                print(f"  {e} at {n:,}, round {round_ + 1}: "
                      + (f"FAILED: {error}" if error else
                         result["error"] if result.get("refused") else "done"), flush=True)
                if error:
                    failed = True
                    data["scaling"][e][str(n)] = {"engine": e, "error": error}
                elif result.get("refused"):
                    data["scaling"][e][str(n)] = result
                elif kept is None:
                    result["rounds"] = [dict(result["ns_per_op"])]
                    data["scaling"][e][str(n)] = result
                else:
                    kept["rounds"].append(result["ns_per_op"])
                    for p in PHASES:
                        kept["ns_per_op"][p] = min(kept["ns_per_op"][p], result["ns_per_op"][p])
    if sweep_sizes or sweep_contents:
        failed |= run_sweeps(binary, work, args, data, built, sweep_sizes, sweep_contents)
    if not args.work:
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
    charts = [c for c in [svg, sweep_chart(data, out_dir, "sizes"),
                          sweep_chart(data, out_dir, "contents")] if c]
    print(f"compare: results in {out_dir} (results.json, tables.md"
          + "".join(", " + os.path.basename(c) for c in charts) + ")")
    return 1 if failed else 0


def run_sweeps(binary, work, args, data, built, sizes, contents):
    """The sweeps, into data["sweeps"]; returns True when a run failed."""
    engines = [e for e in args.sweep_engines.split(",") if e]
    sweeps = {"engines": engines, "sizes": sizes, "contents": contents,
              "content_size": args.content_size, "max_disk_gib": args.max_disk_gib,
              "cases": {}, "not_run": {}, "names": {}}
    data["sweeps"] = sweeps
    max_disk = None if args.max_disk_gib is None else int(args.max_disk_gib * 2**30)
    failed = False
    cases = sweep_cases(sweeps)
    for e, r in data["full"].items():
        if "name" in r:
            sweeps["names"][e] = r["name"]
    runnable = []
    for e, n, size in cases:
        key = case_key(e, n, size)
        if e not in built:
            sweeps["not_run"][key] = "not in this build"
        elif n > BIG_N and e not in BIG_ENGINES:
            sweeps["not_run"][key] = (f"sizes past {BIG_N:,} run Kyoto Cabinet, tkrzw and kesh "
                                      "only")
        elif (n == args.records and size == args.content_size and e in data["full"]
              and e != "kesh-twofile"):
            sweeps["cases"][key] = data["full"][e]  # measured in the main run
        else:
            runnable.append((e, n, size))
    print(f"compare: sweeps, {len(runnable)} runs of " + ", ".join(engines)
          + f" (sizes {', '.join(f'{n:,}' for n in sizes) or 'none'}; contents "
          + (", ".join(f"{sz:,}@{n:,}" for sz, n in contents) or "none") + ")", flush=True)
    for round_ in range(args.rounds):
        for e, n, size in runnable:
            key = case_key(e, n, size)
            kept = sweeps["cases"].get(key)
            if kept is not None and ("error" in kept or "skipped" in kept):
                continue
            what = f"{e} at {n:,} x 16+{size:,} bytes" + (f", round {round_ + 1}" if round_ else "")
            skip = disk_verdict(work, n, size, max_disk)
            if skip:
                sweeps["cases"][key] = {"engine": e, "skipped": skip}
                print(f"  {what}: {skip}", flush=True)
                continue
            result, error = run_engine(binary, work, e, "records", n, args.seed, size)
            if error:
                failed = True
                sweeps["cases"][key] = {"engine": e, "error": error}
                print(f"  {what}: FAILED: {error}", flush=True)
            elif result.get("refused"):
                sweeps["cases"][key] = result
                print(f"  {what}: {result['error']}", flush=True)
            elif kept is None:
                result["rounds"] = [dict(result["ns_per_op"])]
                sweeps["cases"][key] = result
                sweeps["names"].setdefault(e, result["name"])
                print(f"  {what}: done in {result['wall_s']} s", flush=True)
            else:
                kept["rounds"].append(result["ns_per_op"])
                for p in PHASES:
                    if p in kept["ns_per_op"] and p in result["ns_per_op"]:
                        kept["ns_per_op"][p] = min(kept["ns_per_op"][p], result["ns_per_op"][p])
                print(f"  {what}: done in {result['wall_s']} s", flush=True)
    return failed


if __name__ == "__main__":
    sys.exit(main())
