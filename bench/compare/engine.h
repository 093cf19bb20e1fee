// One key/value engine as the comparison workload drives it.
//
// Every driver gives the same promise, as far as its engine can: with
// `sync` off, each completed change is in the operating system (a kill of
// the process loses nothing) when the call returns; with `sync` on, it is on
// stable storage as well. Where an engine cannot give that promise cheaply,
// its driver runs it in its natural setting and says so in Setting().
//
// A driver never copies a fetched content only to compare it: Fetch()
// compares what the engine hands back in place, so every engine pays the
// same one comparison and nothing more.
//
// Batches (bench/batch): Begin() opens one, and the changes until Commit()
// become visible and durable together, with the run's promise; Abort() drops
// them. A driver whose engine has no batches keeps the defaults.
#ifndef KESH_BENCH_COMPARE_ENGINE_H
#define KESH_BENCH_COMPARE_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace kesh_bench {

struct EngineOptions {
  std::string dir;     // an empty directory of the engine's own
  uint64_t records;    // how many records the run will hold at most
  bool sync;           // flush every change (or every batch) to stable storage
  size_t value_size = 100;  // bytes of every content (keys are 16 bytes)
  bool batches = false;     // changes come in Begin/Commit batches: a flush per
                            // change is left to Commit
};

// Outcome of one fetch.
enum class Found { kYes, kNo, kWrong, kError };

// Totals of one walk. `key_xor` folds the first eight bytes of every key
// seen, so a walk that skips, repeats or invents keys does not match;
// `content_sum` adds FoldContent() of every content a walk with contents
// hands over, which loads each of its cache lines.
struct WalkTotals {
  uint64_t count = 0;
  uint64_t key_xor = 0;
  uint64_t content_sum = 0;
  void Add(const void *key, size_t size) {
    uint64_t head = 0;
    memcpy(&head, key, size < 8 ? size : 8);
    ++count;
    key_xor ^= head;
  }
  void AddContent(const void *content, size_t size) { content_sum += FoldContent(content, size); }
};

class Engine {
 public:
  virtual ~Engine() = default;

  // A short name of the form "library kind", for the table.
  virtual std::string Name() const = 0;
  // The configuration, written down for the report: flags, tuning, and
  // where the engine's promise differs from the one above.
  virtual std::string Setting() const = 0;
  // Whether the sync promise is given (false: the sync run is skipped).
  virtual bool CanSync() const { return true; }

  // Each returns false on any failure, after writing a line on stderr.
  virtual bool Open(const EngineOptions &options) = 0;
  virtual bool Close() = 0;
  // Stores a key that is not yet stored; refusing nothing is an error.
  virtual bool Insert(std::string_view key, std::string_view value) = 0;
  // Replaces the content of a key that is stored.
  virtual bool Replace(std::string_view key, std::string_view value) = 0;
  // Looks the key up; kYes only when the content equals `expect`.
  virtual Found Fetch(std::string_view key, std::string_view expect) = 0;
  virtual bool Delete(std::string_view key) = 0;
  // Visits every record once, adding each key to `totals`; the contents
  // need not be read.
  virtual bool Walk(WalkTotals *totals) = 0;
  // Visits every record once, adding each key and its content to `totals`.
  virtual bool WalkContents(WalkTotals *totals) = 0;
  // How the two walks reach the records, for the report.
  virtual std::string WalkNote() const = 0;
  // Bracket a phase of fetches, for an engine whose reads run inside a
  // read transaction; nothing changes between the two calls.
  virtual void BeginReads() {}
  virtual void EndReads() {}
  // Rewrites the file compactly, where the engine offers that; false with
  // nothing done when it does not (`*offered` tells which).
  virtual bool Compact(bool *offered) {
    *offered = false;
    return false;
  }
  // Whether Begin/Commit/Abort are offered in this build, and how.
  virtual bool CanBatch() const { return false; }
  virtual std::string BatchNote() const { return "no batches"; }
  virtual bool Begin() { return false; }
  virtual bool Commit() { return false; }
  virtual bool Abort() { return false; }
  // Whether the last failure was the engine refusing to grow past the
  // largest file its format holds (the run then ends with status 3).
  virtual bool TooLarge() const { return false; }
};

inline Found Compare(const void *got, size_t size, std::string_view expect) {
  if (size != expect.size() || memcmp(got, expect.data(), size) != 0)
    return Found::kWrong;
  return Found::kYes;
}

// The registry (engines.cc): every engine built into this program, and the
// ids of those whose library was not found at build time.
struct EngineEntry {
  const char *id;  // command-line name
  std::unique_ptr<Engine> (*make)();
};
const std::vector<EngineEntry> &BuiltEngines();
const std::vector<std::string> &MissingEngines();

// The makers, one per driver file.
std::unique_ptr<Engine> MakeMemory();
std::unique_ptr<Engine> MakeKeshNative();
std::unique_ptr<Engine> MakeKeshTwoFile();
std::unique_ptr<Engine> MakeTkrzw();
std::unique_ptr<Engine> MakeKyoto();
std::unique_ptr<Engine> MakeTokyo();
std::unique_ptr<Engine> MakeTdb();
std::unique_ptr<Engine> MakeLmdb();
std::unique_ptr<Engine> MakeLmdbWritemap();
std::unique_ptr<Engine> MakeSqlite();

}  // namespace kesh_bench

#endif  // KESH_BENCH_COMPARE_ENGINE_H
