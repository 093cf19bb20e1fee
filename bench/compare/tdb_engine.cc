// Samba's TDB, through its C interface.
//
// Promise: outside a transaction a store is written to the mapped file when
// the call returns (in the operating system). Sync: each change in its own
// transaction, whose commit flushes the file (TDB flushes its recovery area
// and its data, two flushes per change: its natural setting).
// Tuning, as its documentation advises: a hash size (chain count) of about
// the record count, a prime; TDB_INCOMPATIBLE_HASH for the better hash of
// new files. TDB_NOLOCK, since the handle is the file's only user, as a kesh
// handle is (kesh locks the file once at open).
#include <fcntl.h>
#include <tdb.h>

#include <cstdio>

#include "engine.h"

namespace kesh_bench {
namespace {

bool IsPrime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

class TdbEngine final : public Engine {
 public:
  std::string Name() const override { return "Samba TDB"; }
  std::string Setting() const override {
    return "hash_size=prime >= N, TDB_NOLOCK | TDB_INCOMPATIBLE_HASH, mmap; "
           "sync: one transaction per change";
  }

  bool Open(const EngineOptions &options) override {
    sync_ = options.sync;
    uint64_t size = options.records | 1;
    while (!IsPrime(size)) size += 2;
    std::string path = options.dir + "/db.tdb";
    db_ = tdb_open(path.c_str(), int(size), TDB_NOLOCK | TDB_INCOMPATIBLE_HASH,
                   O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (!db_) perror("tdb_open");
    return db_ != nullptr;
  }
  bool Close() override {
    int rc = tdb_close(db_);
    db_ = nullptr;
    return rc == 0;
  }
  bool Insert(std::string_view key, std::string_view value) override {
    return Change([&] { return tdb_store(db_, Data(key), Data(value), TDB_INSERT); });
  }
  bool Replace(std::string_view key, std::string_view value) override {
    return Change([&] { return tdb_store(db_, Data(key), Data(value), TDB_MODIFY); });
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    // tdb_parse_record hands the content over in place, without a copy.
    struct Probe {
      std::string_view expect;
      Found found;
    } probe{expect, Found::kNo};
    auto parse = [](TDB_DATA key, TDB_DATA data, void *p) -> int {
      (void)key;
      auto *probe = static_cast<Probe *>(p);
      probe->found = Compare(data.dptr, data.dsize, probe->expect);
      return 0;
    };
    if (tdb_parse_record(db_, Data(key), parse, &probe) != 0) {
      if (tdb_error(db_) == TDB_ERR_NOEXIST) return Found::kNo;
      Report();
      return Found::kError;
    }
    return probe.found;
  }
  bool Delete(std::string_view key) override {
    return Change([&] { return tdb_delete(db_, Data(key)); });
  }
  bool Walk(WalkTotals *totals) override {
    auto visit = [](TDB_CONTEXT *, TDB_DATA key, TDB_DATA, void *p) -> int {
      static_cast<WalkTotals *>(p)->Add(key.dptr, key.dsize);
      return 0;
    };
    return tdb_traverse_read(db_, visit, totals) >= 0;
  }
  bool WalkContents(WalkTotals *totals) override {
    auto visit = [](TDB_CONTEXT *, TDB_DATA key, TDB_DATA data, void *p) -> int {
      static_cast<WalkTotals *>(p)->Add(key.dptr, key.dsize);
      static_cast<WalkTotals *>(p)->AddContent(data.dptr, data.dsize);
      return 0;
    };
    return tdb_traverse_read(db_, visit, totals) >= 0;
  }
  std::string WalkNote() const override {
    return "tdb_traverse_read(): chain by chain, key and content in the map; keys: the same, "
           "the content left unread";
  }
  bool Compact(bool *offered) override {
    *offered = true;
    return tdb_repack(db_) == 0 || Report();
  }

 private:
  static TDB_DATA Data(std::string_view s) {
    return TDB_DATA{reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())), s.size()};
  }
  template <class F>
  bool Change(F change) {
    if (sync_ && tdb_transaction_start(db_) != 0) return Report();
    if (change() != 0) {
      if (sync_) tdb_transaction_cancel(db_);
      return Report();
    }
    if (sync_ && tdb_transaction_commit(db_) != 0) return Report();
    return true;
  }
  bool Report() {
    fprintf(stderr, "tdb: %s\n", tdb_errorstr(db_));
    return false;
  }

  TDB_CONTEXT *db_ = nullptr;
  bool sync_ = false;
};

}  // namespace

std::unique_ptr<Engine> MakeTdb() { return std::make_unique<TdbEngine>(); }

}  // namespace kesh_bench
