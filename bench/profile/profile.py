#!/usr/bin/env python3
"""The profile of each phase of the comparison's kesh driver, two trees side by side.

    bench/profile/profile.py BUILD [--before REV | --before-build DIR] [--records N]
                             [--rounds R] [--freq HZ] [--out DIR] [--svg PATH]
                             [--work DIR]
    bench/profile/profile.py --replot PROFILE_JSON [--out DIR] [--svg PATH]

"after" is the tree of BUILD (its kesh_compare is built first). "before" is
either a build directory (--before-build) or a git revision (--before,
default ac5fae1, the last tree of format 1): the revision's files are taken
with `git archive` into $TMPDIR/kesh-profile-REV, this tree's
bench/compare/workload.cc is put over its own (the workload is the same; this
one also prints when each phase starts and ends), and kesh_compare is built
there as the Makefile builds (RelWithDebInfo, -O2 -g). A tree already built
there is reused.

Each round runs, for each tree in turn, the comparison's kesh driver
(`kesh_compare --engine kesh --records N`, 16-byte keys, 100-byte contents)
twice on a new file in the work directory (BUILD/bench/profile-work, on the
build's file system, removed afterwards):
  - once alone, for the time of each phase (ns per operation; each phase
    keeps its best round, as bench/compare/compare.py does);
  - once under `perf record -e cpu-clock -g -k mono -F HZ`, for where that
    time goes. The driver prints each phase's start and end on
    CLOCK_MONOTONIC, the clock perf stamps the samples with (-k mono), so
    every sample is put in its phase.
The driver runs on the first CPU this process may use and perf on the
second (taskset beforehand picks them), so that perf's own work does not
land on the driver's CPU.

The samples of a phase are grouped into the parts of PARTS below by their
leaf symbol (the sampled function itself: the library is built without frame
pointers, so the user-space callers perf walks are not to be trusted),
except that a sample taken in the kernel is grouped by its kernel call chain,
which is exact. ns per part = the phase's ns per operation (unprofiled) x the
part's share of the phase's samples (pooled over the rounds).

Writes into --out (default BUILD/bench/profile-results): profile.json
(every figure, the rules, the symbols of each part and phase with their
sample counts, so a rule can be checked), tables.md (the tables as Markdown,
as docs/performance.md keeps them) and profile.svg (stacked bars: ns per
operation split into the parts, a pair of bars, before and after, per phase;
plain SVG written here, no plotting tool); --svg also copies the chart.
--replot rebuilds tables.md and the chart from an earlier profile.json.
"""
import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

PHASES = ["insert", "fetch", "absent", "replace", "walk", "walk_contents", "delete"]
PHASE_TITLES = {"walk": "walk (keys)", "walk_contents": "walk + contents"}

# The parts, in the order they are stacked, each with its chart colour.
PARTS = [
    ("lookup", "finding the bucket and row: directory, bucket cache, row scan, hash", "#4e79a7"),
    ("record", "the record's bytes: decoding, encoding, key compare in place", "#f28e2b"),
    ("journal", "the journal: building its record, ring, seal, apply in place", "#e15759"),
    ("checksum", "the journal's checksum (CRC32C, or Sum64 before it)", "#8c1d18"),
    ("header fields", "the header fields a change journals: encoding, finding the changed ones",
     "#f4b6b6"),
    ("free space", "free space: allocating and releasing extents", "#76b7b2"),
    ("growth", "growth and splits, in the library: split, new buckets, Grow", "#59a14f"),
    ("readers", "the readers' protocol: change counters, read attempts, header read", "#edc948"),
    ("walk", "the walk: cursor and scan", "#b07aa1"),
    ("alloc/copy", "allocation and copy out (libc malloc, free, memcpy/memmove)", "#ff9da7"),
    ("kernel: faults+growth", "kernel: page faults, fallocate, madvise, mmap, msync", "#9c755f"),
    ("entry points", "the driver, the C API, Database's and Reader's entry points (Store, Remove, "
     "FetchIn: their own code, what they call inline), errno, TLS", "#d4d4d4"),
    ("other", "the kernel's interrupts, timers and other calls; anything no rule names", "#bab0ac"),
]
PART_NAMES = [p[0] for p in PARTS]

# Leaf symbol rules: (phases or None for every phase, symbol regex, part).
# The first rule that matches wins; a symbol no rule matches is "other"
# (profile.json lists each part's symbols, "other" included).
USER_RULES = [
    # A key compare while walking is the next-key step's (format 1).
    (("walk", "walk_contents"), r"^__memcmp|^memcmp", "walk"),
    (None, r"^__memcmp|^memcmp", "record"),
    (None, r"^(__)?(memmove|memcpy|memset|__pi_memset)|^__mem(move|cpy|set)|^(memcpy|memmove|memset)@plt|"
           r"^malloc|^_int_(free|malloc)|^cfree|^free|^__libc_(malloc|free)|^tcache|"
           r"MallocSink|\(anonymous namespace\)::Copy$|^operator (new|delete)", "alloc/copy"),
    # Format 2's walk: stretches of records in file order (Reader::Take,
    # FillIn, NextInto, SlotNext), the chain of extents (ChainStep) and the
    # check that a stretch holds no bucket (StructureIndex, which free space
    # asks too, of each free extent it reads).
    (("walk", "walk_contents"), r"StructureIndex::(BucketsOverlap|Overlaps)", "walk"),
    (None, r"StructureIndex::(BucketsOverlap|Overlaps)", "free space"),
    (None, r"Walk::|ScanFrom|Cursor|::NextKey|::FirstKey|Reader::Walk|WalkFrom|WalkKeys|"
           r"WalkStretch|::Visit|Reader::(Take|FillIn|Fill|NextInto|SlotNext|Next)$|ChainStep", "walk"),
    (None, r"ChangeCounters|Attempt::|Reader::(Current|HoldSlot|FollowThisThread)|SharedArea|"
           r"ReadHeader|::Publish|ReadFile|Snapshot|pthread_mutex|pthread_self", "readers"),
    # Change::ReadU32 is the change's read of an extent's words (a free
    # neighbour's tag and links, the previous-free bit): free space's loads.
    (None, r"FreeSpace|AllocateRecord|Release|::Unlink|ReadFree|FreeExtent|Avail|Bin[A-Z]|"
           r"Extent::|EncodeFree|DecodeFree|Spill|Change::ReadU32", "free space"),
    (None, r"Splitter|SplitBucket|InitBucket|Storage::Grow|::Grow|LayOut|Populate|Directory::Double|"
           r"File::(Allocate|CheckSizeLimit)|PrefaultForWrite|^__madvise|^posix_fallocate|^__getrlimit|"
           r"^__sysconf|^__getpagesize", "growth"),
    (None, r"Crc32c|HardLanes|HardWord|HardUpdate|HardByte|Lanes<|TableWord|TableByte|Sum64",
     "checksum"),
    (None, r"EncodeHot|EncodeHeader|PutHeader", "header fields"),
    (None, r"Journal|Change::|ChangeRecord|Checkpoint|Seal|ApplyJournal|CopyPieces|Batch::|"
           r"StructureIndex::ApplyStaged", "journal"),
    (None, r"DecodeRecord|EncodeRecord|RecordSize|WriteRecord|WriteExtent|Record::|KeyEquals|"
           r"SameKey|RecordBytes|RecordHead", "record"),
    (None, r"Lookup::|CheckBucket|FindKey|BucketMemo|Hash64|RowHash|PlaceRow|LoadBucket|"
           r"BucketHead|Bucket::|Header::dir_|DirEntry|IsValidBlockSize", "lookup"),
    (None, r"^main$|^kesh_bench::|^kesh_|^_kesh_|^__tls_get_addr|@plt$|Database::|Datum|"
           r"^kesh::api::|Reader::Fetch|Guard|StructureIndex::|^\(anonymous namespace\)::Answer|"
           r"^std::vector<unsigned int", "entry points"),
]
# A kernel sample's part, by any frame of its kernel chain.
KERNEL_FAULT = re.compile(r"exc_page_fault|do_user_addr_fault|handle_mm_fault|fallocate|"
                          r"madvise|sys_mmap|sys_munmap|sys_mremap|msync|ftruncate|fdatasync|fsync")
COMPILED_RULES = [(set(p) if p else None, re.compile(r), part) for p, r, part in USER_RULES]


def part_of(phase, frames):
    """frames: [(symbol, is_kernel)], leaf first."""
    if not frames:
        return "other"
    if frames[0][1]:
        kernel = [s for s, k in frames if k]
        return "kernel: faults+growth" if any(KERNEL_FAULT.search(s) for s in kernel) else "other"
    sym = frames[0][0]
    for phases, rx, part in COMPILED_RULES:
        if (phases is None or phase in phases) and rx.search(sym):
            return part
    return "other"


def sh(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def build_before(rev, repo):
    """The tree of rev in $TMPDIR/kesh-profile-REV with this tree's driver, built."""
    rev_id = subprocess.run(["git", "-C", repo, "rev-parse", "--short", rev], check=True,
                            capture_output=True, text=True).stdout.strip()
    src = os.path.join(tempfile.gettempdir(), f"kesh-profile-{rev_id}")
    if not os.path.isdir(src):
        os.makedirs(src)
        archive = subprocess.Popen(["git", "-C", repo, "archive", rev_id], stdout=subprocess.PIPE)
        sh(["tar", "-x", "-C", src], stdin=archive.stdout)
        if archive.wait() != 0:
            sys.exit(f"git archive {rev} failed")
    shutil.copy(os.path.join(repo, "bench/compare/workload.cc"),
                os.path.join(src, "bench/compare/workload.cc"))
    build = os.path.join(src, "build")
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        sh(["cmake", "-S", src, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
           stdout=subprocess.DEVNULL)
    return build, rev_id


def build_driver(build):
    jobs = str(max(1, len(os.sched_getaffinity(0))))
    sh(["cmake", "--build", build, "-j", jobs, "--target", "kesh_compare"], stdout=subprocess.DEVNULL)
    return os.path.join(build, "bench", "kesh_compare")


def tree_id(path):
    r = subprocess.run(["git", "-C", path, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    if r.returncode != 0:
        return "?"
    # Only changes to what the driver is built from count.
    dirty = subprocess.run(["git", "-C", path, "status", "--porcelain", "--untracked-files=no", "--",
                            "lib", "include", "bench/compare", "CMakeLists.txt"],
                           capture_output=True, text=True).stdout.strip()
    return r.stdout.strip() + ("+changes" if dirty else "")


def fresh(work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)


def run_plain(binary, work, n, cpu):
    fresh(work)
    out = sh(["taskset", "-c", str(cpu), binary, "--engine", "kesh", "--dir", work,
              "--records", str(n)], capture_output=True, text=True).stdout
    return json.loads(out)


def read_samples(data):
    """Yields (time_ns, [(symbol, is_kernel)]) from perf script's output."""
    proc = subprocess.Popen(["perf", "script", "-i", data, "-F", "time,ip,sym,dso", "--ns"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    t, frames = None, []
    for line in proc.stdout:
        if line[0] not in " \t\n":
            if t is not None:
                yield t, frames
            stamp = line.split(":", 1)[0].strip().split()[-1]
            sec, _, frac = stamp.partition(".")
            t, frames = int(sec) * 10**9 + int(frac.ljust(9, "0")[:9]), []
        elif line.strip():
            fields = line.strip().split(" ", 1)
            rest = fields[1] if len(fields) > 1 else "[unknown]"
            sym, _, dso = rest.rpartition(" (")
            frames.append((sym or rest, "kernel.kallsyms" in dso or fields[0].startswith("ffffffff")))
    if t is not None:
        yield t, frames
    proc.wait()


def run_profiled(binary, work, n, cpus, freq):
    fresh(work)
    data = os.path.join(work, "perf.data")
    out = sh(["taskset", "-c", str(cpus[1]), "perf", "record", "-q", "-k", "mono", "-e", "cpu-clock",
              "-g", "-F", str(freq), "-o", data, "--", "taskset", "-c", str(cpus[0]), binary,
              "--engine", "kesh", "--dir", work, "--records", str(n)],
             capture_output=True, text=True).stdout
    result = json.loads(out)
    spans = sorted((v[0], v[1], k) for k, v in result["phase_spans_ns"].items())
    counts = {p: collections.Counter() for p in PHASES}
    symbols = {p: collections.Counter() for p in PHASES}
    for t, frames in read_samples(data):
        for a, b, phase in spans:
            if a <= t < b:
                part = part_of(phase, frames)
                counts[phase][part] += 1
                leaf = frames[0][0] if frames else "?"
                if frames and frames[0][1]:
                    leaf = "[kernel] " + leaf
                symbols[phase][(part, leaf)] += 1
                break
    os.remove(data)
    return result, counts, symbols


def machine():
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    return {"load_average_start": load, "cpus": sorted(os.sched_getaffinity(0)),
            "kernel": os.uname().release}


def measure(args):
    repo = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse",
                           "--show-toplevel"], check=True, capture_output=True, text=True).stdout.strip()
    if args.before_build:
        before_build, before_id = args.before_build, tree_id(args.before_build)
    else:
        before_build, before_id = build_before(args.before, repo)
    trees = [("before", before_build, before_id), ("after", args.build, tree_id(repo))]
    binaries = {name: build_driver(b) for name, b, _ in trees}
    cpus = sorted(os.sched_getaffinity(0))
    cpus = (cpus[0], cpus[1] if len(cpus) > 1 else cpus[0])
    work = args.work or os.path.join(args.build, "bench", "profile-work")
    data = {"records": args.records, "content_size": 100, "rounds": args.rounds, "freq_hz": args.freq,
            "machine": machine(), "driver_cpu": cpus[0], "perf_cpu": cpus[1],
            "trees": {}}
    data.update(rules_json())
    pooled = {name: ({p: collections.Counter() for p in PHASES},
                     {p: collections.Counter() for p in PHASES}) for name, _, _ in trees}
    runs = {name: {"plain": [], "profiled": []} for name, _, _ in trees}
    try:
        for r in range(args.rounds):
            for name, _, _ in trees:
                print(f"round {r + 1}/{args.rounds}: {name}", file=sys.stderr, flush=True)
                runs[name]["plain"].append(run_plain(binaries[name], work, args.records, cpus[0])["ns_per_op"])
                result, counts, symbols = run_profiled(binaries[name], work, args.records, cpus, args.freq)
                runs[name]["profiled"].append(result["ns_per_op"])
                for p in PHASES:
                    pooled[name][0][p].update(counts[p])
                    pooled[name][1][p].update(symbols[p])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    data["machine"]["load_average_end"] = machine()["load_average_start"]
    for name, build, tid in trees:
        counts, symbols = pooled[name]
        ns = {p: min(run[p] for run in runs[name]["plain"]) for p in PHASES}
        tree = {"tree": tid, "build": os.path.abspath(build), "ns_per_op": ns, "runs": runs[name],
                "samples": {}, "ns_per_part": {}, "symbols": {}}
        split(data, tree, counts)
        for p in PHASES:
            tree["symbols"][p] = [{"part": part, "symbol": sym, "samples": c}
                                  for (part, sym), c in symbols[p].most_common()]
        data["trees"][name] = tree
    return data


def split(data, tree, counts):
    """ns per part from the samples per part of each phase."""
    for p in PHASES:
        total = sum(counts[p].values())
        ns = tree["ns_per_op"][p]
        tree["samples"][p] = {part: counts[p][part] for part in PART_NAMES if counts[p][part]}
        tree["ns_per_part"][p] = {part: round(ns * counts[p][part] / total, 1)
                                  for part in PART_NAMES if total and counts[p][part]}


def rules_json():
    return {"parts": [{"name": n, "what": w} for n, w, _ in PARTS],
            "rules": [{"phases": list(p) if p else None, "symbols": r, "part": part}
                      for p, r, part in USER_RULES],
            "kernel_rule": {"frames": KERNEL_FAULT.pattern, "part": "kernel: faults+growth",
                            "else": "other"}}


def regroup(data):
    """Groups a profile.json's leaf symbols again by the rules above (a
    kernel sample keeps the part its chain gave it)."""
    data.update(rules_json())
    for tree in data["trees"].values():
        counts = {p: collections.Counter() for p in PHASES}
        for p in PHASES:
            for e in tree["symbols"][p]:
                if not e["symbol"].startswith("[kernel] "):
                    e["part"] = part_of(p, [(e["symbol"], False)])
                elif e["part"] not in PART_NAMES:
                    e["part"] = "other"
                counts[p][e["part"]] += e["samples"]
        split(data, tree, counts)


def fmt(v):
    if v is None or v == 0:
        return "-"
    return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"


def tables(data):
    b, a = data["trees"]["before"], data["trees"]["after"]
    m = data["machine"]
    out = [f"{data['records']:,} records, 16-byte keys, {data['content_size']}-byte contents; "
           f"before = {b['tree']}, after = {a['tree']}; {data['rounds']} rounds, each phase's best "
           f"unprofiled round; samples at {data['freq_hz']:,} Hz pooled over the rounds; driver on CPU "
           f"{data['driver_cpu']}, perf on CPU {data['perf_cpu']}; load average "
           f"{' '.join(m['load_average_start'])} at the start, {' '.join(m['load_average_end'])} at "
           "the end.\n"]
    used = [p for p in PART_NAMES
            if any(t["ns_per_part"][ph].get(p) for t in (b, a) for ph in PHASES)]
    head = ["phase", "tree", "ns/op"] + used + ["samples"]
    out.append("| " + " | ".join(head) + " |")
    out.append("|---|---|" + "---:|" * (len(head) - 2))
    for ph in PHASES:
        for name, t in (("before", b), ("after", a)):
            row = [PHASE_TITLES.get(ph, ph), name, fmt(t["ns_per_op"][ph])]
            row += [fmt(t["ns_per_part"][ph].get(p)) for p in used]
            row.append(f"{sum(t['samples'][ph].values()):,}")
            out.append("| " + " | ".join(row) + " |")
    return "\n".join(out) + "\n"


def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def chart(data):
    """Stacked bars, ns per operation split into parts, before and after per phase."""
    b, a = data["trees"]["before"], data["trees"]["after"]
    used = [p for p in PARTS if any(t["ns_per_part"][ph].get(p[0]) for t in (b, a) for ph in PHASES)]
    top = max(t["ns_per_op"][ph] for t in (b, a) for ph in PHASES)
    step = next(s for s in (50, 100, 200, 250, 500, 1000, 2000, 5000, 10000) if top / s <= 8)
    ymax = step * (int(top / step) + 1)
    width, height = 1100, 560
    left, right, top_m, bottom = 70, 250, 50, 70
    plot_w, plot_h = width - left - right, height - top_m - bottom
    group = plot_w / len(PHASES)
    bar = group * 0.32
    y = lambda v: top_m + plot_h * (1 - v / ymax)
    s = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
         f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
         f'<rect width="{width}" height="{height}" fill="white"/>',
         f'<text x="{left}" y="22" font-size="15">ns per operation by part, before ({esc(b["tree"])}) '
         f'and after ({esc(a["tree"])}); {data["records"]:,} records, 16+{data["content_size"]} bytes</text>']
    for i in range(int(ymax / step) + 1):
        v = i * step
        s.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{y(v):.1f}" y2="{y(v):.1f}" '
                 f'stroke="#e0e0e0"/>')
        s.append(f'<text x="{left - 6}" y="{y(v) + 4:.1f}" text-anchor="end">{v:,}</text>')
    s.append(f'<text x="18" y="{top_m + plot_h / 2:.0f}" transform="rotate(-90 18 {top_m + plot_h / 2:.0f})" '
             'text-anchor="middle">ns per operation</text>')
    for gi, ph in enumerate(PHASES):
        x0 = left + gi * group + group * 0.15
        for bi, (name, t) in enumerate((("before", b), ("after", a))):
            x = x0 + bi * (bar + group * 0.06)
            acc = 0.0
            for part, what, colour in used:
                v = t["ns_per_part"][ph].get(part, 0)
                if not v:
                    continue
                s.append(f'<rect x="{x:.1f}" y="{y(acc + v):.1f}" width="{bar:.1f}" '
                         f'height="{y(acc) - y(acc + v):.1f}" fill="{colour}">'
                         f'<title>{esc(ph)} {name}: {esc(part)} {v:,.1f} ns</title></rect>')
                acc += v
            s.append(f'<text x="{x + bar / 2:.1f}" y="{y(acc) - 4:.1f}" text-anchor="middle" '
                     f'font-size="10">{fmt(t["ns_per_op"][ph])}</text>')
            s.append(f'<text x="{x + bar / 2:.1f}" y="{top_m + plot_h + 14}" text-anchor="middle" '
                     f'font-size="10">{"before" if bi == 0 else "after"}</text>')
        s.append(f'<text x="{left + gi * group + group / 2:.1f}" y="{top_m + plot_h + 32}" '
                 f'text-anchor="middle">{esc(PHASE_TITLES.get(ph, ph))}</text>')
    s.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{y(0):.1f}" y2="{y(0):.1f}" stroke="black"/>')
    lx = left + plot_w + 20
    for i, (part, what, colour) in enumerate(reversed(used)):
        ly = top_m + 10 + i * 22
        s.append(f'<rect x="{lx}" y="{ly - 10}" width="14" height="14" fill="{colour}"/>')
        s.append(f'<text x="{lx + 20}" y="{ly + 1}">{esc(part)}</text>')
    s.append(f'<text x="{left}" y="{height - 12}" font-size="11">Each bar: the phase\'s ns per operation '
             '(best unprofiled round) split by the share of its perf cpu-clock samples in each part '
             '(bench/profile/profile.py).</text>')
    s.append("</svg>")
    return "\n".join(s) + "\n"


def write(data, out_dir, svg_copy):
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "profile.json"), "w") as f:
        json.dump(data, f, indent=1)
    md = tables(data)
    with open(os.path.join(out_dir, "tables.md"), "w") as f:
        f.write(md)
    svg = os.path.join(out_dir, "profile.svg")
    with open(svg, "w") as f:
        f.write(chart(data))
    if svg_copy:
        shutil.copy(svg, svg_copy)
    print(md)
    print(f"wrote {out_dir}/profile.json, tables.md, profile.svg", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", help="the build directory of the tree profiled as after")
    parser.add_argument("--before", default="ac5fae1", help="git revision profiled as before")
    parser.add_argument("--before-build", help="a build directory to profile as before instead")
    parser.add_argument("--records", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--freq", type=int, default=10000, help="perf samples per second")
    parser.add_argument("--work", help="work directory (default BUILD/bench/profile-work)")
    parser.add_argument("--out", help="output directory (default BUILD/bench/profile-results)")
    parser.add_argument("--svg", help="also copy the chart here")
    parser.add_argument("--replot", help="rebuild tables.md and the chart from this profile.json")
    args = parser.parse_args()
    if args.replot:
        with open(args.replot) as f:
            data = json.load(f)
        regroup(data)
        write(data, args.out or os.path.dirname(os.path.abspath(args.replot)), args.svg)
        return
    if not args.build:
        parser.error("a build directory is needed")
    if shutil.which("perf") is None:
        sys.exit("perf is not installed")
    data = measure(args)
    write(data, args.out or os.path.join(args.build, "bench", "profile-results"), args.svg)


if __name__ == "__main__":
    main()
