// tkrzw's HashDBM, through its C++ interface.
//
// Promise: the default file class maps the file and writes records in place
// (UPDATE_IN_PLACE), so a change is in the operating system when the call
// returns. Sync: Synchronize(hard) after each change, which flushes the map
// and the file (tkrzw has no cheaper per-change flush).
// Tuning, as its documentation advises: num_buckets larger than the record
// count (2N here); the other parameters keep their defaults.
#include <tkrzw_dbm_hash.h>

#include <cstdio>

#include "engine.h"

namespace kesh_bench {
namespace {

class TkrzwEngine final : public Engine {
 public:
  std::string Name() const override { return "tkrzw HashDBM"; }
  std::string Setting() const override {
    return "MemoryMapParallelFile (default), UPDATE_IN_PLACE, num_buckets=2N; "
           "sync: Synchronize(hard=true) after each change";
  }

  bool Open(const EngineOptions &options) override {
    sync_ = options.sync;
    tkrzw::HashDBM::TuningParameters tuning;
    tuning.update_mode = tkrzw::HashDBM::UPDATE_IN_PLACE;
    tuning.num_buckets = int64_t(options.records) * 2;
    return Check(db_.OpenAdvanced(options.dir + "/db.tkh", true, tkrzw::File::OPEN_TRUNCATE,
                                  tuning));
  }
  bool Close() override { return Check(db_.Close()); }
  bool Insert(std::string_view key, std::string_view value) override {
    return Check(db_.Set(key, value, false)) && Flush();
  }
  bool Replace(std::string_view key, std::string_view value) override {
    return Check(db_.Set(key, value, true)) && Flush();
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    tkrzw::Status status = db_.Get(key, &value_);
    if (status == tkrzw::Status::NOT_FOUND_ERROR) return Found::kNo;
    if (!Check(status)) return Found::kError;
    return Compare(value_.data(), value_.size(), expect);
  }
  bool Delete(std::string_view key) override { return Check(db_.Remove(key)) && Flush(); }
  bool Walk(WalkTotals *totals) override { return WalkWith(totals, false); }
  bool WalkContents(WalkTotals *totals) override { return WalkWith(totals, true); }
  std::string WalkNote() const override {
    return "ProcessEach(): the library's sequential scan of the file, handing each key and "
           "content; keys: the same scan, the content left unread";
  }
  bool Compact(bool *offered) override {
    *offered = true;
    return Check(db_.Rebuild());
  }

 private:
  bool WalkWith(WalkTotals *totals, bool contents) {
    struct Counter final : tkrzw::DBM::RecordProcessor {
      WalkTotals *totals;
      bool contents;
      std::string_view ProcessFull(std::string_view key, std::string_view value) override {
        totals->Add(key.data(), key.size());
        if (contents) totals->AddContent(value.data(), value.size());
        return NOOP;
      }
    } counter;
    counter.totals = totals;
    counter.contents = contents;
    return Check(db_.ProcessEach(&counter, false));
  }
  bool Flush() { return !sync_ || Check(db_.Synchronize(true)); }
  static bool Check(const tkrzw::Status &status) {
    if (status.IsOK()) return true;
    fprintf(stderr, "tkrzw: %s\n", status.GetMessage().c_str());
    return false;
  }

  tkrzw::HashDBM db_;
  std::string value_;  // fetched content, reused
  bool sync_ = false;
};

}  // namespace

std::unique_ptr<Engine> MakeTkrzw() { return std::make_unique<TkrzwEngine>(); }

}  // namespace kesh_bench
