// kesh_compare: runs the comparison workload on one engine and prints one
// JSON object with its results on stdout. compare.py runs it once per engine,
// each in a process of its own, and builds the table.
//
//   kesh_compare --list
//   kesh_compare --engine ID --dir DIR --records N [--seed S]
//   kesh_compare --engine ID --dir DIR --sync N [--seed S]
//   kesh_compare --engine ID --dir DIR --compact N [--seed S]
//   kesh_compare --floor --dir DIR --sync N
//
// The workload, on N distinct 16-byte keys with 100-byte contents (both made
// from a seeded mix, so no table of them is held in memory):
//   insert   every key, in a random order, into a new file
//   fetch    every key, in another random order, checking each content
//   absent   N keys that were never stored
//   replace  every content, in another random order
//   walk     every record, checking the count and the keys seen
//   delete   every key, in another random order
// Each phase is timed alone; ns/op is its time over N. Every answer is
// checked, so no engine can skip work, and a failed check ends the run with
// status 1. The file size is read after insert and after replace.
//
// The compaction run inserts and replaces N records, then has the engine
// rewrite its file compactly and reads the size before and after.
//
// The sync run stores N keys with the engine's sync setting, each insert
// paired with one round of the floor: one 4 KiB pwrite and one fdatasync on
// a file in DIR, the cheapest durable change the disk allows. The floor run
// times that and two dearer kinds of flush, interleaved (FlushProbe).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine.h"

namespace kesh_bench {
namespace {

constexpr size_t kKeySize = 16;
constexpr size_t kValueSize = 100;

// A bijection on 64-bit words (the splitmix64 finaliser), so distinct inputs
// give distinct keys.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

struct Generator {
  uint64_t seed;

  // Key i: its first word is a bijection of i, so keys 0..2N-1 are all
  // distinct; keys N..2N-1 serve as the absent ones.
  void Key(uint64_t i, char *out) const {
    uint64_t a = Mix(i + seed * 0x9e3779b97f4a7c15ULL);
    uint64_t b = Mix(a ^ seed);
    memcpy(out, &a, 8);
    memcpy(out + 8, &b, 8);
  }

  // Content of key i at a given version (0 when inserted, 1 when replaced).
  void Value(uint64_t i, uint64_t version, char *out) const {
    uint64_t h = Mix((i << 1 | version) ^ ~seed);
    for (size_t at = 0; at + 8 <= kValueSize; at += 8) {
      memcpy(out + at, &h, 8);
      h += 0x9e3779b97f4a7c15ULL;
    }
    memcpy(out + kValueSize - 4, &h, 4);
  }
};

// Fisher-Yates with our own generator, so an order is the same on every
// standard library.
void Shuffle(std::vector<uint32_t> *order, uint64_t seed) {
  uint64_t state = seed;
  for (size_t i = order->size(); i > 1; --i) {
    state += 0x9e3779b97f4a7c15ULL;
    size_t j = Mix(state) % i;
    std::swap((*order)[i - 1], (*order)[j]);
  }
}

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

// Bytes of every file below dir: as st_size says, and as allocated on disk
// (these differ for sparse files, for example a map grown by ftruncate).
struct Size {
  uint64_t apparent = 0;
  uint64_t allocated = 0;
};
Size DirectorySize(const std::string &dir) {
  Size size;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      size.apparent += uint64_t(st.st_size);
      size.allocated += uint64_t(st.st_blocks) * 512;
    }
  }
  return size;
}

// One field of /proc/self/status in KiB ("VmHWM", "RssAnon"), 0 if absent.
uint64_t StatusKib(const char *field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return strtoull(line.c_str() + n + 1, nullptr, 10);
  }
  return 0;
}

// JSON text of a string: quotes, backslashes and control bytes escaped.
std::string Quote(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

[[noreturn]] void Fail(const std::string &engine, const std::string &what) {
  fprintf(stderr, "kesh_compare: %s: %s\n", engine.c_str(), what.c_str());
  exit(1);
}

// The cost of a durable change on this disk, three ways, on a file of its
// own that already holds its blocks:
//   One (the floor): one 4 KiB overwrite at the start of the file, then
//     fdatasync: data only, no size change;
//   Three: three 4 KiB overwrites 1 MiB apart, then one fdatasync, as a
//     change that dirties a bucket, a record block and a header would;
//   Append: one 4 KiB block appended, then fdatasync, which must also commit
//     the file's new size.
// A flush's cost drifts by several times with what else the machine and its
// disk are doing, so measurements that are to be compared are interleaved
// one round at a time rather than run one after another.
class FlushProbe {
 public:
  explicit FlushProbe(const std::string &dir) : path_(dir + "/floor") {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) Fail("floor", "cannot create " + path_);
    memset(block_, 'k', sizeof block_);
    for (off_t at = 0; at <= 2 * kSpread; at += kSpread) Write(at);
    if (fsync(fd_) != 0) Fail("floor", "fsync failed");
  }
  ~FlushProbe() {
    close(fd_);
    unlink(path_.c_str());
  }
  uint64_t One() { return Round(1, false); }
  uint64_t Three() { return Round(3, false); }
  uint64_t Append() { return Round(1, true); }

 private:
  static constexpr off_t kSpread = off_t(1) << 20;
  void Write(off_t at) {
    if (pwrite(fd_, block_, sizeof block_, at) != ssize_t(sizeof block_))
      Fail("floor", "write failed");
  }
  // ns of one round.
  uint64_t Round(int blocks, bool append) {
    block_[round_++ % sizeof block_] ^= 1;  // new bytes every round
    uint64_t start = NowNs();
    for (int b = 0; b < blocks; ++b) Write(append ? end_ : b * kSpread);
    if (append) end_ += off_t(sizeof block_);
    if (fdatasync(fd_) != 0) Fail("floor", "fdatasync failed");
    return NowNs() - start;
  }

  std::string path_;
  int fd_ = -1;
  char block_[4096];
  uint64_t round_ = 0;
  off_t end_ = 3 * kSpread;
};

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
};

class Run {
 public:
  Run(Engine *engine, std::string id, std::string dir, uint64_t n, uint64_t seed)
      : engine_(engine), id_(std::move(id)), dir_(std::move(dir)), n_(n), gen_{seed} {}

  void Full() {
    EngineOptions options{dir_, n_, false};
    if (!engine_->Open(options)) Fail(id_, "open failed");
    std::vector<uint32_t> order(n_);
    for (uint64_t i = 0; i < n_; ++i) order[i] = uint32_t(i);

    Reorder(&order, 1);
    Time("insert", [&] {
      for (uint32_t i : order)
        if (!engine_->Insert(KeyOf(i), ValueOf(i, 0))) Fail(id_, "insert failed");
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

    uint64_t expect_xor = 0;
    for (uint64_t i = 0; i < n_; ++i) {
      uint64_t head;
      memcpy(&head, KeyOf(i).data(), 8);
      expect_xor ^= head;
    }
    Time("walk", [&] {
      WalkTotals totals;
      if (!engine_->Walk(&totals)) Fail(id_, "walk failed");
      if (totals.count != n_ || totals.key_xor != expect_xor)
        Fail(id_, "walk saw " + std::to_string(totals.count) + " records, not the " +
                      std::to_string(n_) + " stored");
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
    EngineOptions options{dir_, n_, false};
    if (!engine_->Open(options)) Fail(id_, "open failed");
    for (uint64_t i = 0; i < n_; ++i)
      if (!engine_->Insert(KeyOf(i), ValueOf(i, 0))) Fail(id_, "insert failed");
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
           Quote(id_).c_str(), n_, phases_.back().ns, n_ * (kKeySize + kValueSize),
           size_insert_.apparent, size_replace_.apparent);
  }

  void Sync() {
    if (!engine_->CanSync()) Fail(id_, "no sync setting");
    EngineOptions options{dir_, n_, true};
    if (!engine_->Open(options)) Fail(id_, "open failed");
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
    phases_.push_back({"insert", insert});
    floor_ns_ = double(floor) / double(n_);
    peak_anon_kib_ = StatusKib("RssAnon");
    size_insert_ = DirectorySize(dir_);
    WalkTotals totals;
    if (!engine_->Walk(&totals) || totals.count != n_) Fail(id_, "walk after sync inserts");
    if (!engine_->Close()) Fail(id_, "close failed");
    Print(true);
  }

 private:
  std::string_view KeyOf(uint64_t i) {
    gen_.Key(i, key_);
    return {key_, kKeySize};
  }
  std::string_view ValueOf(uint64_t i, uint64_t version) {
    gen_.Value(i, version, value_);
    return {value_, kValueSize};
  }
  void Reorder(std::vector<uint32_t> *order, uint64_t round) {
    Shuffle(order, Mix(gen_.seed + round));
  }
  template <class F>
  void Time(const char *name, F body) {
    uint64_t start = NowNs();
    body();
    phases_.push_back({name, NowNs() - start});
    uint64_t anon = StatusKib("RssAnon");
    if (anon > peak_anon_kib_) peak_anon_kib_ = anon;
  }

  void Print(bool sync) {
    printf("{\"engine\":%s,\"name\":%s,\"setting\":%s,\"records\":%" PRIu64
           ",\"sync\":%s,\"ns_per_op\":{",
           Quote(id_).c_str(), Quote(engine_->Name()).c_str(),
           Quote(engine_->Setting()).c_str(), n_, sync ? "true" : "false");
    for (size_t i = 0; i < phases_.size(); ++i)
      printf("%s\"%s\":%.1f", i ? "," : "", phases_[i].name, double(phases_[i].ns) / double(n_));
    printf("},\"payload_bytes\":%" PRIu64, n_ * (kKeySize + kValueSize));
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
  char value_[kValueSize];
  std::vector<Phase> phases_;
  Size size_insert_, size_replace_;
  uint64_t close_ns_ = 0;
  uint64_t peak_anon_kib_ = 0;
  double floor_ns_ = 0;
};

int Usage() {
  fprintf(stderr,
          "usage: kesh_compare --list\n"
          "       kesh_compare --engine ID --dir DIR (--records N | --sync N | --compact N)\n"
          "                    [--seed S]\n"
          "       kesh_compare --floor --dir DIR --sync N\n");
  return 2;
}

// A whole positive count, or 0 when the text is not one.
uint64_t Count(const char *text) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > 0xffffffffULL) return 0;
  return v;
}

}  // namespace
}  // namespace kesh_bench

int main(int argc, char **argv) {
  using namespace kesh_bench;
  std::string engine_id, dir;
  uint64_t records = 0, sync = 0, compact = 0, seed = 20261222;
  bool list = false, floor = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--list") {
      list = true;
    } else if (arg == "--floor") {
      floor = true;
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
    Run run(engine.get(), engine_id, dir, records + sync + compact, seed);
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
