// One engine as the sharing benchmark (sharing.cc) drives it: a file made
// once with N records, then handles opened on it by reader and writer
// processes, or one handle used by many threads.
//
// Records are the comparison's (bench/compare/records.h): 16-byte keys,
// 100-byte contents. The writer replaces contents with version 0 or 1 of
// the same key and inserts keys from N up; readers fetch keys below N, so
// every content a reader may see is version 0 or 1 of its key.
#ifndef KESH_BENCH_SHARING_STORE_H
#define KESH_BENCH_SHARING_STORE_H

#include <memory>
#include <string>
#include <string_view>

#include "engine.h"

namespace kesh_bench {

// The contents a fetch of key i may return: version 0 or version 1, made
// lazily (most fetches match the first).
class Expect {
 public:
  explicit Expect(const Generator &gen) : gen_(gen) {}
  void Set(uint64_t i) { i_ = i; }
  bool Matches(const void *got, size_t size) {
    if (size != gen_.value_size) return false;
    for (uint64_t version = 0; version < 2; ++version) {
      gen_.Value(i_, version, buf_);
      if (memcmp(got, buf_, size) == 0) return true;
    }
    return false;
  }

 private:
  const Generator &gen_;
  uint64_t i_ = 0;
  char buf_[kDefaultValueSize];
};

// Fetches of one thread.
class Reader {
 public:
  virtual ~Reader() = default;
  // kYes when the key's content is one `expect` allows.
  virtual Found Fetch(std::string_view key, Expect *expect) = 0;
};

// An open handle of one process.
class Handle {
 public:
  virtual ~Handle() = default;
  // A reader for the calling thread; null with a line on stderr on failure.
  virtual std::unique_ptr<Reader> NewReader() = 0;
  // Stores one record (insert: the key is new); false on failure.
  virtual bool Store(std::string_view key, std::string_view value, bool insert) = 0;
};

// Why an open gave no handle.
enum class OpenOutcome { kOpened, kUnavailable, kFailed };

class SharedStore {
 public:
  virtual ~SharedStore() = default;
  virtual std::string Name() const = 0;
  // The configuration, for the report.
  virtual std::string Setting() const = 0;
  // Which of the two sharing models the benchmark runs on this engine:
  // reader processes beside a writer process, threads on one handle.
  virtual bool Processes() const = 0;
  virtual bool Threads() const = 0;
  // Whether one handle may be used from several threads at once.
  virtual bool ThreadSafeHandle() const = 0;
  // Makes the database in `dir` with records 0..n-1 at version 0.
  virtual bool Load(const std::string &dir, const Generator &gen, uint64_t n) = 0;
  // Opens the database in `dir`, for writing or for reading only. When the
  // engine refuses the open because of another handle (the model this build
  // does not offer), returns kUnavailable with the reason in *why.
  virtual OpenOutcome Open(const std::string &dir, bool writer, uint64_t n,
                           std::unique_ptr<Handle> *handle, std::string *why) = 0;
};

std::unique_ptr<SharedStore> MakeSharedKesh(bool thread_safe);
std::unique_ptr<SharedStore> MakeSharedLmdb();
std::unique_ptr<SharedStore> MakeSharedTkrzw();

}  // namespace kesh_bench

#endif  // KESH_BENCH_SHARING_STORE_H
