// tkrzw's HashDBM in the sharing benchmark: threads on one handle, with the
// library's own locking (HashDBM is safe under threads: record locks by
// bucket slot, a shared lock for reads). The writer is one more thread on the
// same handle, since a process of its own could not open the file beside it.
// Tuning as in the comparison: UPDATE_IN_PLACE, num_buckets = 2N.
#include <tkrzw_dbm_hash.h>

#include <cstdio>

#include "store.h"

namespace kesh_bench {
namespace {

bool Check(const tkrzw::Status &status, const char *what) {
  if (status.IsOK()) return true;
  fprintf(stderr, "tkrzw: %s: %s\n", what, status.GetMessage().c_str());
  return false;
}

class TkrzwReader final : public Reader {
 public:
  explicit TkrzwReader(tkrzw::HashDBM *db) : db_(db) {}
  Found Fetch(std::string_view key, Expect *expect) override {
    tkrzw::Status status = db_->Get(key, &value_);
    if (status == tkrzw::Status::NOT_FOUND_ERROR) return Found::kNo;
    if (!Check(status, "Get")) return Found::kError;
    return expect->Matches(value_.data(), value_.size()) ? Found::kYes : Found::kWrong;
  }

 private:
  tkrzw::HashDBM *db_;
  std::string value_;  // this thread's fetched content, reused
};

class TkrzwHandle final : public Handle {
 public:
  explicit TkrzwHandle(std::unique_ptr<tkrzw::HashDBM> db) : db_(std::move(db)) {}
  ~TkrzwHandle() override { db_->Close(); }
  std::unique_ptr<Reader> NewReader() override { return std::make_unique<TkrzwReader>(db_.get()); }
  bool Store(std::string_view key, std::string_view value, bool insert) override {
    return Check(db_->Set(key, value, !insert), "Set");
  }

 private:
  std::unique_ptr<tkrzw::HashDBM> db_;
};

class SharedTkrzw final : public SharedStore {
 public:
  std::string Name() const override { return "tkrzw HashDBM"; }
  std::string Setting() const override {
    return "one handle shared by every thread, the library's own locking; MemoryMapParallelFile "
           "(default), UPDATE_IN_PLACE, num_buckets=2N; the writer a thread on the same handle";
  }
  bool Processes() const override { return false; }
  bool Threads() const override { return true; }
  bool ThreadSafeHandle() const override { return true; }

  bool Load(const std::string &dir, const Generator &gen, uint64_t n) override {
    tkrzw::HashDBM db;
    if (!Check(db.OpenAdvanced(Path(dir), true, tkrzw::File::OPEN_TRUNCATE, Tuning(n)), "open"))
      return false;
    char key[kKeySize], value[kDefaultValueSize];
    for (uint64_t i = 0; i < n; ++i) {
      gen.Key(i, key);
      gen.Value(i, 0, value);
      if (!Check(db.Set({key, kKeySize}, {value, gen.value_size}, false), "Set")) return false;
    }
    return Check(db.Close(), "Close");
  }
  OpenOutcome Open(const std::string &dir, bool writer, uint64_t n, std::unique_ptr<Handle> *handle,
                   std::string *why) override {
    auto db = std::make_unique<tkrzw::HashDBM>();
    // OPEN_NO_WAIT: a lock held elsewhere fails the open instead of waiting.
    if (!Check(db->OpenAdvanced(Path(dir), writer, tkrzw::File::OPEN_NO_WAIT, Tuning(n)), "open")) {
      *why = "open failed";
      return OpenOutcome::kFailed;
    }
    *handle = std::make_unique<TkrzwHandle>(std::move(db));
    return OpenOutcome::kOpened;
  }

 private:
  static std::string Path(const std::string &dir) { return dir + "/db.tkh"; }
  static tkrzw::HashDBM::TuningParameters Tuning(uint64_t n) {
    tkrzw::HashDBM::TuningParameters tuning;
    tuning.update_mode = tkrzw::HashDBM::UPDATE_IN_PLACE;
    tuning.num_buckets = int64_t(n) * 2;
    return tuning;
  }
};

}  // namespace

std::unique_ptr<SharedStore> MakeSharedTkrzw() { return std::make_unique<SharedTkrzw>(); }

}  // namespace kesh_bench
