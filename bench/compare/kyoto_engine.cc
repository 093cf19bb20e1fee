// Kyoto Cabinet's HashDB, through its C++ interface.
//
// Promise: without OAUTOTRAN a change is written to the mapped region or the
// file when the call returns (in the operating system), though a kill in the
// middle of one can leave the file needing repair. Sync: OAUTOSYNC, its
// flush after every change.
// Tuning, as its documentation advises: bnum about twice the record count,
// and a mapped region (msiz) as large as the file will grow.
#include <kchashdb.h>

#include <cstdio>

#include "engine.h"

namespace kesh_bench {
namespace {

class KyotoEngine final : public Engine {
 public:
  std::string Name() const override { return "Kyoto Cabinet HashDB"; }
  std::string Setting() const override {
    return "bnum=2N, msiz=256 B x N (at least 64 MiB), apow/fpow default, no OAUTOTRAN; "
           "sync: OAUTOSYNC";
  }

  bool Open(const EngineOptions &options) override {
    db_.tune_buckets(int64_t(options.records) * 2);
    int64_t map = int64_t(options.records) * 256;
    db_.tune_map(map < (64 << 20) ? (64 << 20) : map);
    uint32_t mode = kyotocabinet::HashDB::OWRITER | kyotocabinet::HashDB::OCREATE |
                    kyotocabinet::HashDB::OTRUNCATE;
    if (options.sync) mode |= kyotocabinet::HashDB::OAUTOSYNC;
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
    int32_t size = db_.get(key.data(), key.size(), value_, sizeof value_);
    if (size < 0) {
      if (db_.error().code() == kyotocabinet::BasicDB::Error::NOREC) return Found::kNo;
      Check(false);
      return Found::kError;
    }
    return Compare(value_, size_t(size), expect);
  }
  bool Delete(std::string_view key) override { return Check(db_.remove(key.data(), key.size())); }
  bool Walk(WalkTotals *totals) override {
    struct Counter final : kyotocabinet::DB::Visitor {
      WalkTotals *totals;
      const char *visit_full(const char *key, size_t size, const char *, size_t,
                             size_t *) override {
        totals->Add(key, size);
        return NOP;
      }
    } counter;
    counter.totals = totals;
    return Check(db_.iterate(&counter, false));
  }
  bool Compact(bool *offered) override {
    *offered = true;
    return Check(db_.defrag(0));  // 0: the whole file
  }

 private:
  bool Check(bool ok) {
    if (!ok) fprintf(stderr, "kyotocabinet: %s\n", db_.error().message());
    return ok;
  }

  kyotocabinet::HashDB db_;
  char value_[1024];  // fetched content; the workload's are 100 bytes
};

}  // namespace

std::unique_ptr<Engine> MakeKyoto() { return std::make_unique<KyotoEngine>(); }

}  // namespace kesh_bench
