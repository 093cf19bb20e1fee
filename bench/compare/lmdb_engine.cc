// LMDB, through its C interface, with and without MDB_WRITEMAP.
//
// Promise: each change is a write transaction of its own. MDB_NOSYNC leaves
// a committed transaction in the operating system (written, or in the shared
// map with MDB_WRITEMAP) without a flush; sync drops MDB_NOSYNC, so each
// commit flushes the data pages and then the meta page (two flushes, its
// natural setting). Reads of one phase share one read transaction, as the
// documentation advises for a run of reads with no writer in between.
// Batches: one write transaction holds the batch's changes; its commit is
// the batch's (with sync, its two flushes).
// Tuning: a map size well above what the file grows to (512 B x N at the
// 100-byte contents, 4 x (content + 28) B x N and at least 256 B x N at
// other sizes, at least 64 MiB). With MDB_WRITEMAP the file is extended to the whole map size at
// open, so its apparent size is the map size; the allocated size is real.
#include <lmdb.h>
#include <sys/stat.h>

#include <cstdio>

#include "engine.h"

namespace kesh_bench {
namespace {

class LmdbEngine final : public Engine {
 public:
  explicit LmdbEngine(bool writemap) : writemap_(writemap) {}
  ~LmdbEngine() override {
    if (env_) mdb_env_close(env_);
  }
  std::string Name() const override { return writemap_ ? "LMDB (writemap)" : "LMDB"; }
  std::string Setting() const override {
    return std::string(writemap_ ? "MDB_WRITEMAP | " : "") +
           "MDB_NOSYNC, one write transaction per change, one read transaction per phase, "
           "mapsize=4 x (content + 28) B x N (512 B x N at 100-byte contents; at least 64 MiB); "
           "sync: without MDB_NOSYNC (two flushes per commit)";
  }

  bool Open(const EngineOptions &options) override {
    unsigned flags = MDB_NORDAHEAD;
    if (writemap_) flags |= MDB_WRITEMAP;
    if (!options.sync) flags |= MDB_NOSYNC;
    size_t per_record = 4 * (options.value_size + 28);
    if (per_record < 256) per_record = 256;
    size_t map = options.records * per_record;
    if (map < (size_t(64) << 20)) map = size_t(64) << 20;
    MDB_txn *txn = nullptr;
    return Check(mdb_env_create(&env_)) && Check(mdb_env_set_mapsize(env_, map)) &&
           Check(mdb_env_open(env_, options.dir.c_str(), flags, 0644)) &&
           Check(mdb_txn_begin(env_, nullptr, 0, &txn)) &&
           Check(mdb_dbi_open(txn, nullptr, 0, &dbi_)) && Check(mdb_txn_commit(txn));
  }
  bool Close() override {
    mdb_env_close(env_);
    env_ = nullptr;
    return true;
  }
  bool Insert(std::string_view key, std::string_view value) override {
    return Put(key, value, MDB_NOOVERWRITE);
  }
  bool Replace(std::string_view key, std::string_view value) override {
    return Put(key, value, 0);
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    MDB_val k = Val(key), v;
    int rc = mdb_get(read_, dbi_, &k, &v);
    if (rc == MDB_NOTFOUND) return Found::kNo;
    if (!Check(rc)) return Found::kError;
    return Compare(v.mv_data, v.mv_size, expect);
  }
  bool Delete(std::string_view key) override {
    MDB_val k = Val(key);
    return InTransaction([&](MDB_txn *txn) { return mdb_del(txn, dbi_, &k, nullptr); });
  }
  bool Walk(WalkTotals *totals) override { return WalkWith(totals, false); }
  bool WalkContents(WalkTotals *totals) override { return WalkWith(totals, true); }
  std::string WalkNote() const override {
    return "a cursor of one read transaction, MDB_FIRST then MDB_NEXT, in key order through the "
           "leaf pages, key and content in place; keys: the same, the content (an overflow page "
           "when large) left unread";
  }
  bool CanBatch() const override { return true; }
  std::string BatchNote() const override {
    return "mdb_txn_begin, the stores, mdb_txn_commit; sync: without MDB_NOSYNC";
  }
  bool Begin() override { return Check(mdb_txn_begin(env_, nullptr, 0, &batch_)); }
  bool Commit() override {
    MDB_txn *txn = batch_;
    batch_ = nullptr;
    return Check(mdb_txn_commit(txn));
  }
  bool Abort() override {
    mdb_txn_abort(batch_);
    batch_ = nullptr;
    return true;
  }
  void BeginReads() override {
    if (!Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_))) read_ = nullptr;
  }
  void EndReads() override {
    if (read_) mdb_txn_abort(read_);
    read_ = nullptr;
  }

 private:
  static MDB_val Val(std::string_view s) {
    return MDB_val{s.size(), const_cast<char *>(s.data())};
  }
  bool Put(std::string_view key, std::string_view value, unsigned flags) {
    MDB_val k = Val(key), v = Val(value);
    return InTransaction([&](MDB_txn *txn) { return mdb_put(txn, dbi_, &k, &v, flags); });
  }
  // Runs one change in the open batch, or in a write transaction of its own.
  template <class F>
  bool InTransaction(F change) {
    if (batch_) return Check(change(batch_));
    MDB_txn *txn = nullptr;
    if (!Check(mdb_txn_begin(env_, nullptr, 0, &txn))) return false;
    if (!Check(change(txn))) {
      mdb_txn_abort(txn);
      return false;
    }
    return Check(mdb_txn_commit(txn));
  }
  bool WalkWith(WalkTotals *totals, bool contents) {
    BeginReads();
    MDB_cursor *cursor = nullptr;
    if (!Check(mdb_cursor_open(read_, dbi_, &cursor))) return false;
    MDB_val k, v;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    while (rc == 0) {
      totals->Add(k.mv_data, k.mv_size);
      if (contents) totals->AddContent(v.mv_data, v.mv_size);
      rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    }
    mdb_cursor_close(cursor);
    EndReads();
    return rc == MDB_NOTFOUND || Check(rc);
  }
  static bool Check(int rc) {
    if (rc != 0) fprintf(stderr, "lmdb: %s\n", mdb_strerror(rc));
    return rc == 0;
  }

  bool writemap_;
  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn *read_ = nullptr;
  MDB_txn *batch_ = nullptr;  // the open batch's write transaction
};

}  // namespace

std::unique_ptr<Engine> MakeLmdb() { return std::make_unique<LmdbEngine>(false); }
std::unique_ptr<Engine> MakeLmdbWritemap() { return std::make_unique<LmdbEngine>(true); }

}  // namespace kesh_bench
