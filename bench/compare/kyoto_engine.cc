// Kyoto Cabinet's HashDB, through its C++ interface.
//
// Promise: without OAUTOTRAN a change is written to the mapped region or the
// file when the call returns (in the operating system), though a kill in the
// middle of one can leave the file needing repair. Sync: OAUTOSYNC, its
// flush after every change.
// Batches: begin_transaction/end_transaction, its own transactions (a log of
// before-images in a file beside the database); sync: begin_transaction(hard)
// without OAUTOSYNC, so the flush is the commit's, not every change's.
// Tuning, as its documentation advises: bnum about twice the record count,
// and a mapped region (msiz) as large as the file will grow: 256 B per
// record at the 100-byte contents, 2 x (content + 28) B at other sizes.
#include <kchashdb.h>

#include <cstdio>
#include <vector>

#include "engine.h"

namespace kesh_bench {
namespace {

class KyotoEngine final : public Engine {
 public:
  std::string Name() const override { return "Kyoto Cabinet HashDB"; }
  std::string Setting() const override {
    return "bnum=2N, msiz=2 x (content + 28) B x N (256 B x N at 100-byte contents; at least "
           "64 MiB), apow/fpow default, no OAUTOTRAN; sync: OAUTOSYNC";
  }

  bool Open(const EngineOptions &options) override {
    hard_ = options.sync;
    value_.resize(options.value_size + 1);
    db_.tune_buckets(int64_t(options.records) * 2);
    int64_t map = int64_t(options.records) * 2 * int64_t(options.value_size + 28);
    db_.tune_map(map < (64 << 20) ? (64 << 20) : map);
    uint32_t mode = kyotocabinet::HashDB::OWRITER | kyotocabinet::HashDB::OCREATE |
                    kyotocabinet::HashDB::OTRUNCATE;
    if (options.sync && !options.batches) mode |= kyotocabinet::HashDB::OAUTOSYNC;
    return Check(db_.open(options.dir + "/db.kch", mode));
  }
  bool Close() override { return Check(db_.close()); }
  bool Insert(std::string_view key, std::string_view value) override {
    return Check(db_.add(key.data(), key.size(), value.data(), value.size()));
  }
  bool Replace(std::string_view key, std::string_view value) override {
    return Check(db_.replace(key.data(), key.size(), value.data(), value.size()));
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    int32_t size = db_.get(key.data(), key.size(), value_.data(), value_.size());
    if (size < 0) {
      if (db_.error().code() == kyotocabinet::BasicDB::Error::NOREC) return Found::kNo;
      Check(false);
      return Found::kError;
    }
    if (size_t(size) > value_.size()) return Found::kWrong;
    return Compare(value_.data(), size_t(size), expect);
  }
  bool Delete(std::string_view key) override { return Check(db_.remove(key.data(), key.size())); }
  bool Walk(WalkTotals *totals) override { return WalkWith(totals, false); }
  bool WalkContents(WalkTotals *totals) override { return WalkWith(totals, true); }
  std::string WalkNote() const override {
    return "iterate(): one pass over the file front to back handing each key and content in "
           "place; keys: the same pass, the content left unread";
  }
  bool Compact(bool *offered) override {
    *offered = true;
    return Check(db_.defrag(0));  // 0: the whole file
  }
  bool CanBatch() const override { return true; }
  std::string BatchNote() const override {
    return "begin_transaction(hard = sync), the stores, end_transaction(true); no OAUTOSYNC";
  }
  bool Begin() override { return Check(db_.begin_transaction(hard_)); }
  bool Commit() override { return Check(db_.end_transaction(true)); }
  bool Abort() override { return Check(db_.end_transaction(false)); }

 private:
  bool WalkWith(WalkTotals *totals, bool contents) {
    struct Counter final : kyotocabinet::DB::Visitor {
      WalkTotals *totals;
      bool contents;
      const char *visit_full(const char *key, size_t size, const char *value, size_t value_size,
                             size_t *) override {
        totals->Add(key, size);
        if (contents) totals->AddContent(value, value_size);
        return NOP;
      }
    } counter;
    counter.totals = totals;
    counter.contents = contents;
    return Check(db_.iterate(&counter, false));
  }
  bool Check(bool ok) {
    if (!ok) fprintf(stderr, "kyotocabinet: %s\n", db_.error().message());
    return ok;
  }

  kyotocabinet::HashDB db_;
  std::vector<char> value_;  // fetched content: one byte more than the workload's
  bool hard_ = false;
};

}  // namespace

std::unique_ptr<Engine> MakeKyoto() { return std::make_unique<KyotoEngine>(); }

}  // namespace kesh_bench
