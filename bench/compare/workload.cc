// kesh_compare: runs the comparison workload on one engine and prints one
// JSON object with its results on stdout. compare.py runs it once per engine,
// each in a process of its own, and builds the table.
//
//   kesh_compare --list
//   kesh_compare --engine ID --dir DIR --records N [--content-size S] [--seed S]
//   kesh_compare --engine ID --dir DIR --sync N [--content-size S] [--seed S]
//   kesh_compare --engine ID --dir DIR --compact N [--content-size S] [--seed S]
//   kesh_compare --floor --dir DIR --sync N
//
// The workload, on N distinct 16-byte keys with contents of S bytes (100
// unless --content-size says otherwise; both made from a seeded mix,
// records.h, so no table of them is held in memory):
//   insert         every key, in a random order, into a new file
//   fetch          every key, in another random order, checking each content
//   absent         N keys that were never stored
//   replace        every content, in another random order
//   walk           every record, checking the count and the keys seen; the
//                  contents need not be read
//   walk_contents  every record again, reading each key and every cache
//                  line of its content, checking the contents' fold too
//   delete         every key, in another random order
// --phase-stats adds a line on stderr for each phase: its start and end, its
// CPU time in user code and in the kernel, its page faults and waits, and the
// machine's dirty and write-back pages before and after.
// Each phase is timed alone; ns/op is its time over N, and phase_spans_ns
// gives each phase's start and end on CLOCK_MONOTONIC, so that a profiler
// recording on the same clock (bench/profile) can tell the phases' samples
// apart. Every answer is
// checked, so no engine can skip work, and a failed check ends the run with
// status 1; an engine that refuses to grow past the largest file its format
// holds ends it with status 3 ("too large for this format"). The file size
// is read after insert and after replace.
//
// The compaction run inserts and replaces N records, then has the engine
// rewrite its file compactly and reads the size before and after.
//
// The sync run stores N keys with the engine's sync setting, each insert
// paired with one round of the floor: one 4 KiB pwrite and one fdatasync on
// a file in DIR, the cheapest durable change the disk allows. The floor run
// times that and two dearer kinds of flush, interleaved (FlushProbe).
#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine.h"
#include "measure.h"

namespace kesh_bench {
namespace {

void Floor(const std::string &dir, uint64_t n) {
  FlushProbe probe(dir);
  uint64_t one = 0, three = 0, append = 0;
  for (uint64_t i = 0; i < n; ++i) {
    one += probe.One();
    three += probe.Three();
    append += probe.Append();
  }
  printf("{\"engine\":\"floor\",\"name\":\"4 KiB pwrite + fdatasync\",\"records\":%" PRIu64
         ",\"sync\":true,\"ns_per_op\":{\"insert\":%.1f,\"scattered3\":%.1f,\"append\":%.1f}}\n",
         n, double(one) / double(n), double(three) / double(n), double(append) / double(n));
}

struct Phase {
  const char *name;
  uint64_t ns = 0;
  uint64_t start = 0;  // CLOCK_MONOTONIC, ns
};

// What a phase cost beyond its wall time, for --phase-stats: the process's
// CPU time in user code and in the kernel, its page faults and waits, and
// the machine's dirty and write-back pages (/proc/vmstat, in pages).
struct PhaseCost {
  double user_s = 0, system_s = 0;
  long minor_faults = 0, major_faults = 0, waits = 0, preempted = 0;
  long long dirty = 0, writeback = 0, written = 0;

  static PhaseCost Now() {
    PhaseCost c;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    c.user_s = double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
    c.system_s = double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
    c.minor_faults = u.ru_minflt;
    c.major_faults = u.ru_majflt;
    c.waits = u.ru_nvcsw;
    c.preempted = u.ru_nivcsw;
    std::ifstream in("/proc/vmstat");
    std::string name;
    long long value;
    while (in >> name >> value) {
      if (name == "nr_dirty") c.dirty = value;
      else if (name == "nr_writeback") c.writeback = value;
      else if (name == "nr_written") c.written = value;
    }
    return c;
  }
  // One line on stderr: the phase's start and end (CLOCK_MONOTONIC, in s:
  // perf record -k CLOCK_MONOTONIC and perf report --time cut a profile
  // there), its wall time and what went on in it, per operation where that
  // is how it is read. start and ns in ns.
  static void Print(const char *name, uint64_t n, uint64_t start, uint64_t ns, const PhaseCost &a,
                    const PhaseCost &b) {
    const double per = 1e9 / double(n);
    fprintf(stderr,
            "phase %-13s at %.6f,%.6f wall %8.1f ns/op  user %8.1f  sys %8.1f  off-cpu %8.1f  "
            "minflt/op %.3f  majflt %ld  waits %ld  preempted %ld  "
            "dirty %lld->%lld  writeback %lld->%lld  written %lld pages\n",
            name, double(start) / 1e9, double(start + ns) / 1e9, double(ns) / double(n),
            (b.user_s - a.user_s) * per,
            (b.system_s - a.system_s) * per,
            double(ns) / double(n) - (b.user_s - a.user_s + b.system_s - a.system_s) * per,
            double(b.minor_faults - a.minor_faults) / double(n), b.major_faults - a.major_faults,
            b.waits - a.waits, b.preempted - a.preempted, a.dirty, b.dirty, a.writeback,
            b.writeback, b.written - a.written);
  }
};

class Run {
 public:
  Run(Engine *engine, std::string id, std::string dir, uint64_t n, uint64_t seed,
      size_t value_size, bool phase_stats)
      : engine_(engine),
        id_(std::move(id)),
        dir_(std::move(dir)),
        n_(n),
        gen_{seed, value_size},
        value_(value_size),
        phase_stats_(phase_stats) {}

  void Full() {
    if (!engine_->Open(Options(false))) Fail(id_, "open failed");
    std::vector<uint32_t> order(n_);
    for (uint64_t i = 0; i < n_; ++i) order[i] = uint32_t(i);

    Reorder(&order, 1);
    Time("insert", [&] {
      uint64_t done = 0;
      for (uint32_t i : order) {
        if (!engine_->Insert(KeyOf(i), ValueOf(i, 0)))
          Fail(id_, "insert failed after " + std::to_string(done) + " of " +
                        std::to_string(n_) + " records", engine_->TooLarge() ? 3 : 1);
        ++done;
      }
    });
    size_insert_ = DirectorySize(dir_);

    Reorder(&order, 2);
    Time("fetch", [&] {
      engine_->BeginReads();
      for (uint32_t i : order)
        if (engine_->Fetch(KeyOf(i), ValueOf(i, 0)) != Found::kYes)
          Fail(id_, "fetch did not return the stored content");
      engine_->EndReads();
    });

    Time("absent", [&] {
      engine_->BeginReads();
      for (uint64_t i = n_; i < 2 * n_; ++i)
        if (engine_->Fetch(KeyOf(i), ValueOf(i, 0)) != Found::kNo)
          Fail(id_, "fetch of an absent key did not answer none");
      engine_->EndReads();
    });

    Reorder(&order, 3);
    Time("replace", [&] {
      for (uint32_t i : order)
        if (!engine_->Replace(KeyOf(i), ValueOf(i, 1))) Fail(id_, "replace failed");
    });
    size_replace_ = DirectorySize(dir_);
    // Untimed: every eighth key must show its new content.
    engine_->BeginReads();
    for (uint64_t i = 0; i < n_; i += 8)
      if (engine_->Fetch(KeyOf(i), ValueOf(i, 1)) != Found::kYes)
        Fail(id_, "replace did not take effect");
    engine_->EndReads();

    uint64_t expect_xor = 0, expect_sum = 0;
    for (uint64_t i = 0; i < n_; ++i) {
      uint64_t head;
      memcpy(&head, KeyOf(i).data(), 8);
      expect_xor ^= head;
      std::string_view content = ValueOf(i, 1);
      expect_sum += FoldContent(content.data(), content.size());
    }
    Time("walk", [&] {
      WalkTotals totals;
      if (!engine_->Walk(&totals)) Fail(id_, "walk failed");
      if (totals.count != n_ || totals.key_xor != expect_xor)
        Fail(id_, "walk saw " + std::to_string(totals.count) + " records, not the " +
                      std::to_string(n_) + " stored");
    });
    Time("walk_contents", [&] {
      WalkTotals totals;
      if (!engine_->WalkContents(&totals)) Fail(id_, "walk with contents failed");
      if (totals.count != n_ || totals.key_xor != expect_xor)
        Fail(id_, "walk with contents saw " + std::to_string(totals.count) +
                      " records, not the " + std::to_string(n_) + " stored");
      if (totals.content_sum != expect_sum)
        Fail(id_, "walk with contents did not hand over the stored contents");
    });

    Reorder(&order, 4);
    Time("delete", [&] {
      for (uint32_t i : order)
        if (!engine_->Delete(KeyOf(i))) Fail(id_, "delete failed");
    });
    WalkTotals left;
    if (!engine_->Walk(&left) || left.count != 0) Fail(id_, "records left after delete");
    uint64_t start = NowNs();
    if (!engine_->Close()) Fail(id_, "close failed");
    close_ns_ = NowNs() - start;
    Print(false);
  }

  // Insert and replace as in the full run, then compact the file, time that
  // and read the size; every content is checked afterwards.
  void Compaction() {
    if (!engine_->Open(Options(false))) Fail(id_, "open failed");
    for (uint64_t i = 0; i < n_; ++i)
      if (!engine_->Insert(KeyOf(i), ValueOf(i, 0)))
        Fail(id_, "insert failed", engine_->TooLarge() ? 3 : 1);
    for (uint64_t i = 0; i < n_; ++i)
      if (!engine_->Replace(KeyOf(i), ValueOf(i, 1))) Fail(id_, "replace failed");
    size_insert_ = DirectorySize(dir_);
    bool offered = true;
    Time("compact", [&] {
      if (!engine_->Compact(&offered) && offered) Fail(id_, "compaction failed");
    });
    if (!offered) {
      engine_->Close();
      printf("{\"engine\":%s,\"compact\":null}\n", Quote(id_).c_str());
      return;
    }
    size_replace_ = DirectorySize(dir_);
    engine_->BeginReads();
    for (uint64_t i = 0; i < n_; ++i)
      if (engine_->Fetch(KeyOf(i), ValueOf(i, 1)) != Found::kYes)
        Fail(id_, "content lost in compaction");
    engine_->EndReads();
    if (!engine_->Close()) Fail(id_, "close failed");
    printf("{\"engine\":%s,\"records\":%" PRIu64 ",\"compact\":{\"ns\":%" PRIu64
           ",\"payload_bytes\":%" PRIu64 ",\"file_bytes_before\":%" PRIu64
           ",\"file_bytes_after\":%" PRIu64 "}}\n",
           Quote(id_).c_str(), n_, phases_.back().ns, n_ * (kKeySize + gen_.value_size),
           size_insert_.apparent, size_replace_.apparent);
  }

  void Sync() {
    if (!engine_->CanSync()) Fail(id_, "no sync setting");
    if (!engine_->Open(Options(true))) Fail(id_, "open failed");
    std::vector<uint32_t> order(n_);
    for (uint64_t i = 0; i < n_; ++i) order[i] = uint32_t(i);
    Reorder(&order, 5);
    // Each insert is paired with one round of the floor just before it, in
    // the same directory, so both see the disk in the same state.
    uint64_t floor = 0, insert = 0;
    {
      FlushProbe probe(dir_);
      for (uint32_t i : order) {
        floor += probe.One();
        uint64_t start = NowNs();
        if (!engine_->Insert(KeyOf(i), ValueOf(i, 0))) Fail(id_, "insert failed");
        insert += NowNs() - start;
      }
    }
    phases_.push_back({"insert", insert, 0});
    floor_ns_ = double(floor) / double(n_);
    peak_anon_kib_ = StatusKib("RssAnon");
    size_insert_ = DirectorySize(dir_);
    WalkTotals totals;
    if (!engine_->Walk(&totals) || totals.count != n_) Fail(id_, "walk after sync inserts");
    if (!engine_->Close()) Fail(id_, "close failed");
    Print(true);
  }

 private:
  EngineOptions Options(bool sync) const {
    EngineOptions options{dir_, n_, sync};
    options.value_size = gen_.value_size;
    return options;
  }
  std::string_view KeyOf(uint64_t i) {
    gen_.Key(i, key_);
    return {key_, kKeySize};
  }
  std::string_view ValueOf(uint64_t i, uint64_t version) {
    gen_.Value(i, version, value_.data());
    return {value_.data(), value_.size()};
  }
  void Reorder(std::vector<uint32_t> *order, uint64_t round) {
    Shuffle(order, Mix(gen_.seed + round));
  }
  template <class F>
  void Time(const char *name, F body) {
    const PhaseCost before = phase_stats_ ? PhaseCost::Now() : PhaseCost{};
    uint64_t start = NowNs();
    body();
    phases_.push_back({name, NowNs() - start, start});
    if (phase_stats_) PhaseCost::Print(name, n_, start, phases_.back().ns, before, PhaseCost::Now());
    uint64_t anon = StatusKib("RssAnon");
    if (anon > peak_anon_kib_) peak_anon_kib_ = anon;
  }

  void Print(bool sync) {
    printf("{\"engine\":%s,\"name\":%s,\"setting\":%s,\"walk_note\":%s,\"records\":%" PRIu64
           ",\"content_size\":%zu,\"sync\":%s,\"ns_per_op\":{",
           Quote(id_).c_str(), Quote(engine_->Name()).c_str(),
           Quote(engine_->Setting()).c_str(), Quote(engine_->WalkNote()).c_str(), n_,
           gen_.value_size, sync ? "true" : "false");
    for (size_t i = 0; i < phases_.size(); ++i)
      printf("%s\"%s\":%.1f", i ? "," : "", phases_[i].name, double(phases_[i].ns) / double(n_));
    printf("},\"phase_spans_ns\":{");
    for (size_t i = 0; i < phases_.size(); ++i)
      if (phases_[i].start != 0)
        printf("%s\"%s\":[%" PRIu64 ",%" PRIu64 "]", i ? "," : "", phases_[i].name,
               phases_[i].start, phases_[i].start + phases_[i].ns);
    printf("},\"payload_bytes\":%" PRIu64, n_ * (kKeySize + gen_.value_size));
    printf(",\"file_bytes\":{\"insert\":%" PRIu64 ",\"replace\":%" PRIu64 "}",
           size_insert_.apparent, size_replace_.apparent);
    printf(",\"disk_bytes\":{\"insert\":%" PRIu64 ",\"replace\":%" PRIu64 "}",
           size_insert_.allocated, size_replace_.allocated);
    if (sync) printf(",\"floor_ns\":%.1f", floor_ns_);
    printf(",\"close_ns\":%" PRIu64 ",\"peak_rss_kib\":%" PRIu64 ",\"peak_anon_kib\":%" PRIu64
           "}\n",
           close_ns_, StatusKib("VmHWM"), peak_anon_kib_);
  }

  Engine *engine_;
  std::string id_, dir_;
  uint64_t n_;
  Generator gen_;
  char key_[kKeySize];
  std::vector<char> value_;
  std::vector<Phase> phases_;
  Size size_insert_, size_replace_;
  bool phase_stats_;
  uint64_t close_ns_ = 0;
  uint64_t peak_anon_kib_ = 0;
  double floor_ns_ = 0;
};

int Usage() {
  fprintf(stderr,
          "usage: kesh_compare --list\n"
          "       kesh_compare --engine ID --dir DIR (--records N | --sync N | --compact N)\n"
          "                    [--content-size S] [--seed S] [--phase-stats]\n"
          "       kesh_compare --floor --dir DIR --sync N\n");
  return 2;
}

}  // namespace
}  // namespace kesh_bench

int main(int argc, char **argv) {
  using namespace kesh_bench;
  std::string engine_id, dir;
  uint64_t records = 0, sync = 0, compact = 0, seed = 20261222, value_size = kDefaultValueSize;
  bool list = false, floor = false, phase_stats = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--list") {
      list = true;
    } else if (arg == "--floor") {
      floor = true;
    } else if (arg == "--phase-stats") {
      phase_stats = true;
    } else if (arg == "--engine" && has_value) {
      engine_id = argv[++i];
    } else if (arg == "--dir" && has_value) {
      dir = argv[++i];
    } else if (arg == "--records" && has_value) {
      if ((records = Count(argv[++i])) == 0) return Usage();
    } else if (arg == "--sync" && has_value) {
      if ((sync = Count(argv[++i])) == 0) return Usage();
    } else if (arg == "--compact" && has_value) {
      if ((compact = Count(argv[++i])) == 0) return Usage();
    } else if (arg == "--content-size" && has_value) {
      if ((value_size = Count(argv[++i])) == 0 || value_size > (1u << 20)) return Usage();
    } else if (arg == "--seed" && has_value) {
      seed = strtoull(argv[++i], nullptr, 10);
    } else {
      return Usage();
    }
  }
  if (list) {
    for (const auto &e : BuiltEngines()) printf("built %s %s\n", e.id, e.make()->CanSync() ? "sync" : "nosync");
    for (const auto &id : MissingEngines()) printf("missing %s\n", id.c_str());
    return 0;
  }
  if (dir.empty()) return Usage();
  if (floor) {
    if (sync == 0) return Usage();
    Floor(dir, sync);
    return 0;
  }
  if (engine_id.empty() || (records != 0) + (sync != 0) + (compact != 0) != 1) return Usage();
  for (const auto &e : BuiltEngines()) {
    if (engine_id != e.id) continue;
    std::unique_ptr<Engine> engine = e.make();
    Run run(engine.get(), engine_id, dir, records + sync + compact, seed, value_size,
            phase_stats);
    if (records)
      run.Full();
    else if (sync)
      run.Sync();
    else
      run.Compaction();
    return 0;
  }
  fprintf(stderr, "kesh_compare: no engine %s in this build\n", engine_id.c_str());
  return 2;
}
