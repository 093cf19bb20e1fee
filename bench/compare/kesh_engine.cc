// kesh itself: the native engine through <kesh/kesh.h>, and the two-file
// engine through the ndbm-style interface <kesh/ndbm.h>.
//
// Promise: the library's own, with no setting needed: every completed change
// is in the operating system when the call returns; KESH_OPEN_SYNC adds the
// flush. The ndbm-style interface has no sync setting, so the two-file form
// takes no part in the sync run.
//
// Batches: kesh_begin/kesh_commit/kesh_abort, when include/kesh/kesh.h
// declares them (CMakeLists.txt checks and defines KESH_BENCH_HAVE_BATCH);
// until then the driver offers none, and the batch benchmark reports kesh's
// batches as not available in this build.
#include <fcntl.h>
#include <kesh/kesh.h>
#include <kesh/ndbm.h>

#include <cstdio>
#include <cstdlib>

#include "engine.h"

namespace kesh_bench {
namespace {

datum Datum(std::string_view s) { return datum{const_cast<char *>(s.data()), int(s.size())}; }

class KeshNativeEngine final : public Engine {
 public:
  ~KeshNativeEngine() override {
    if (db_) kesh_close(db_);
  }
  std::string Name() const override { return "kesh native"; }
  std::string Setting() const override {
    return "default block size and cache; walk of keys by kesh_walk_keys; of keys and contents "
           "by kesh_walk; sync: KESH_OPEN_SYNC";
  }

  bool Open(const EngineOptions &options) override {
    std::string path = options.dir + "/db.kesh";
    int flags = KESH_OPEN_NEW | (options.sync ? KESH_OPEN_SYNC : 0);
    db_ = kesh_open(path.c_str(), 0, flags, 0644, nullptr);
    return db_ != nullptr || Report("kesh_open");
  }
  bool Close() override {
    kesh_close(db_);
    db_ = nullptr;
    return true;
  }
  bool Insert(std::string_view key, std::string_view value) override {
    return kesh_store(db_, Datum(key), Datum(value), KESH_STORE_INSERT) == 0 ||
           Report("kesh_store insert");
  }
  bool Replace(std::string_view key, std::string_view value) override {
    return kesh_store(db_, Datum(key), Datum(value), KESH_STORE_REPLACE) == 0 ||
           Report("kesh_store replace");
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    kesh_errno = KESH_NO_ERROR;
    datum got = kesh_fetch(db_, Datum(key));
    if (got.dptr == nullptr) {
      // "Not stored" must be told apart from a failure.
      if (kesh_errno == KESH_NO_ERROR || kesh_errno == KESH_ERR_NOT_FOUND) return Found::kNo;
      Report("kesh_fetch");
      return Found::kError;
    }
    Found found = Compare(got.dptr, size_t(got.dsize), expect);
    free(got.dptr);
    return found;
  }
  bool Delete(std::string_view key) override {
    return kesh_delete(db_, Datum(key)) == 0 || Report("kesh_delete");
  }
  // Keys alone in one pass: kesh_walk_keys hands each key to the callback
  // without an allocation and reads no content, as the peers' cursors
  // leave the content unread.
  bool Walk(WalkTotals *totals) override {
    kesh_errno = KESH_NO_ERROR;
    auto visit = [](void *arg, datum key, datum) {
      static_cast<WalkTotals *>(arg)->Add(key.dptr, size_t(key.dsize));
      return 0;
    };
    return kesh_walk_keys(db_, visit, totals) == 0 || Report("kesh_walk_keys");
  }
  // Keys and contents in one pass: kesh_walk hands each record to the
  // callback without an allocation, as the peers' cursors do.
  bool WalkContents(WalkTotals *totals) override {
    kesh_errno = KESH_NO_ERROR;
    auto visit = [](void *arg, datum key, datum content) {
      auto *t = static_cast<WalkTotals *>(arg);
      t->Add(key.dptr, size_t(key.dsize));
      t->AddContent(content.dptr, size_t(content.dsize));
      return 0;
    };
    return kesh_walk(db_, visit, totals) == 0 || Report("kesh_walk");
  }
  std::string WalkNote() const override {
    return "keys: kesh_walk_keys in file order, each key handed to a callback from the walk's "
           "copy, no content read; contents: kesh_walk, each record handed to a callback from "
           "the walk's copy";
  }
  bool Compact(bool *offered) override {
    *offered = true;
    return kesh_reorganize(db_) == 0 || Report("kesh_reorganize");
  }
#ifdef KESH_BENCH_HAVE_BATCH
  bool CanBatch() const override { return true; }
  std::string BatchNote() const override {
    return "kesh_begin, the stores, kesh_commit; sync: KESH_OPEN_SYNC";
  }
  bool Begin() override { return kesh_begin(db_) == 0 || Report("kesh_begin"); }
  bool Commit() override { return kesh_commit(db_) == 0 || Report("kesh_commit"); }
  bool Abort() override { return kesh_abort(db_) == 0 || Report("kesh_abort"); }
#endif
  bool TooLarge() const override { return too_large_; }

 private:
  bool Report(const char *what) {
    if (kesh_errno == KESH_ERR_DB_FULL) {
      too_large_ = true;
      fprintf(stderr, "%s: too large for this format (%s)\n", what, kesh_strerror(kesh_errno));
    } else {
      fprintf(stderr, "%s: %s\n", what, kesh_strerror(kesh_errno));
    }
    return false;
  }

  kesh_db db_ = nullptr;
  bool too_large_ = false;
};

class KeshTwoFileEngine final : public Engine {
 public:
  ~KeshTwoFileEngine() override {
    if (db_) dbm_close(db_);
  }
  std::string Name() const override { return "kesh two-file (ndbm-style)"; }
  std::string Setting() const override {
    return "dbm_open O_RDWR|O_CREAT|O_TRUNC; pages of the two-file form; no sync setting";
  }
  bool CanSync() const override { return false; }

  bool Open(const EngineOptions &options) override {
    std::string path = options.dir + "/db";
    db_ = dbm_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (!db_) perror("dbm_open");
    return db_ != nullptr;
  }
  bool Close() override {
    dbm_close(db_);
    db_ = nullptr;
    return true;
  }
  bool Insert(std::string_view key, std::string_view value) override {
    return dbm_store(db_, Datum(key), Datum(value), DBM_INSERT) == 0 || Report("dbm_store");
  }
  bool Replace(std::string_view key, std::string_view value) override {
    return dbm_store(db_, Datum(key), Datum(value), DBM_REPLACE) == 0 || Report("dbm_store");
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    datum got = dbm_fetch(db_, Datum(key));
    if (got.dptr == nullptr) {
      if (dbm_error(db_) == 0) return Found::kNo;
      Report("dbm_fetch");
      return Found::kError;
    }
    return Compare(got.dptr, size_t(got.dsize), expect);
  }
  bool Delete(std::string_view key) override {
    return dbm_delete(db_, Datum(key)) == 0 || Report("dbm_delete");
  }
  bool Walk(WalkTotals *totals) override {
    for (datum key = dbm_firstkey(db_); key.dptr != nullptr; key = dbm_nextkey(db_))
      totals->Add(key.dptr, size_t(key.dsize));
    return dbm_error(db_) == 0 || Report("walk");
  }
  bool WalkContents(WalkTotals *totals) override {
    for (datum key = dbm_firstkey(db_); key.dptr != nullptr; key = dbm_nextkey(db_)) {
      totals->Add(key.dptr, size_t(key.dsize));
      datum got = dbm_fetch(db_, key);
      if (got.dptr == nullptr) return Report("dbm_fetch in the walk");
      totals->AddContent(got.dptr, size_t(got.dsize));
    }
    return dbm_error(db_) == 0 || Report("walk");
  }
  std::string WalkNote() const override {
    return "keys: dbm_firstkey/dbm_nextkey; contents: the same walk and a dbm_fetch of each key";
  }

 private:
  bool Report(const char *what) {
    perror(what);
    dbm_clearerr(db_);
    return false;
  }

  DBM *db_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> MakeKeshNative() { return std::make_unique<KeshNativeEngine>(); }
std::unique_ptr<Engine> MakeKeshTwoFile() { return std::make_unique<KeshTwoFileEngine>(); }

}  // namespace kesh_bench
