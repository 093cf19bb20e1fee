// SQLite, a WITHOUT ROWID table driven by prepared statements.
//
// Promise: every statement commits on its own (autocommit). WAL with
// synchronous=OFF leaves a committed change written to the log (in the
// operating system) without a flush; sync: synchronous=FULL, one flush of the
// log per commit. locking_mode=EXCLUSIVE, since the connection is the file's
// only user, as a kesh handle is.
// Batches: BEGIN, the statements, COMMIT (a transaction; with
// synchronous=FULL its commit flushes the log once).
// Tuning, as its documentation advises for a database of this size: a page
// cache that holds the whole file (cache_size) and reads through a map
// (mmap_size): 512 B per record at the 100-byte contents, 4 x (content + 28)
// B and at least 256 B at other sizes.
#include <sqlite3.h>

#include <cstdio>

#include "engine.h"

namespace kesh_bench {
namespace {

class SqliteEngine final : public Engine {
 public:
  ~SqliteEngine() override { Close(); }
  std::string Name() const override { return "SQLite"; }
  std::string Setting() const override {
    return "WITHOUT ROWID table (k BLOB PRIMARY KEY, v BLOB), prepared statements, autocommit, "
           "journal_mode=WAL, synchronous=OFF, locking_mode=EXCLUSIVE, cache_size and "
           "mmap_size 4 x (content + 28) B x N (512 B x N at 100-byte contents); sync: "
           "synchronous=FULL";
  }

  bool Open(const EngineOptions &options) override {
    std::string path = options.dir + "/db.sqlite";
    if (sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return Report();
    long long per_record = 4 * ((long long)options.value_size + 28);
    if (per_record < 256) per_record = 256;
    long long bytes = (long long)options.records * per_record;
    if (bytes < (64 << 20)) bytes = 64 << 20;
    std::string setup =
        "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=" +
        std::string(options.sync ? "FULL" : "OFF") + "; PRAGMA cache_size=-" +
        std::to_string(bytes / 1024) + "; PRAGMA mmap_size=" + std::to_string(bytes) +
        "; CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;";
    if (sqlite3_exec(db_, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return Report();
    return Prepare("INSERT INTO kv(k, v) VALUES(?1, ?2)", &insert_) &&
           Prepare("UPDATE kv SET v = ?2 WHERE k = ?1", &replace_) &&
           Prepare("SELECT v FROM kv WHERE k = ?1", &fetch_) &&
           Prepare("DELETE FROM kv WHERE k = ?1", &delete_) &&
           Prepare("SELECT k FROM kv", &walk_) &&
           Prepare("SELECT k, v FROM kv", &walk_contents_) && Prepare("BEGIN", &begin_) &&
           Prepare("COMMIT", &commit_) && Prepare("ROLLBACK", &rollback_);
  }
  bool Close() override {
    for (sqlite3_stmt **s : {&insert_, &replace_, &fetch_, &delete_, &walk_, &walk_contents_,
                             &begin_, &commit_, &rollback_}) {
      sqlite3_finalize(*s);
      *s = nullptr;
    }
    bool ok = sqlite3_close(db_) == SQLITE_OK;
    db_ = nullptr;
    return ok;
  }
  bool Insert(std::string_view key, std::string_view value) override {
    return Change(insert_, key, &value);
  }
  bool Replace(std::string_view key, std::string_view value) override {
    return Change(replace_, key, &value);
  }
  Found Fetch(std::string_view key, std::string_view expect) override {
    sqlite3_bind_blob(fetch_, 1, key.data(), int(key.size()), SQLITE_STATIC);
    int rc = sqlite3_step(fetch_);
    Found found = Found::kError;
    if (rc == SQLITE_ROW)
      found = Compare(sqlite3_column_blob(fetch_, 0), size_t(sqlite3_column_bytes(fetch_, 0)),
                      expect);
    else if (rc == SQLITE_DONE)
      found = Found::kNo;
    else
      Report();
    sqlite3_reset(fetch_);
    return found;
  }
  bool Delete(std::string_view key) override { return Change(delete_, key, nullptr); }
  bool Walk(WalkTotals *totals) override {
    int rc;
    while ((rc = sqlite3_step(walk_)) == SQLITE_ROW)
      totals->Add(sqlite3_column_blob(walk_, 0), size_t(sqlite3_column_bytes(walk_, 0)));
    sqlite3_reset(walk_);
    return rc == SQLITE_DONE || Report();
  }
  bool WalkContents(WalkTotals *totals) override {
    int rc;
    while ((rc = sqlite3_step(walk_contents_)) == SQLITE_ROW) {
      totals->Add(sqlite3_column_blob(walk_contents_, 0),
                  size_t(sqlite3_column_bytes(walk_contents_, 0)));
      totals->AddContent(sqlite3_column_blob(walk_contents_, 1),
                         size_t(sqlite3_column_bytes(walk_contents_, 1)));
    }
    sqlite3_reset(walk_contents_);
    return rc == SQLITE_DONE || Report();
  }
  std::string WalkNote() const override {
    return "keys: SELECT k FROM kv, in key order through the table's b-tree; contents: SELECT k, "
           "v FROM kv";
  }
  bool CanBatch() const override { return true; }
  std::string BatchNote() const override {
    return "BEGIN, the prepared statements, COMMIT; sync: synchronous=FULL";
  }
  bool Begin() override { return Run(begin_); }
  bool Commit() override { return Run(commit_); }
  bool Abort() override { return Run(rollback_); }
  bool Compact(bool *offered) override {
    *offered = true;
    return sqlite3_exec(db_, "VACUUM; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr,
                        nullptr) == SQLITE_OK ||
           Report();
  }

 private:
  bool Prepare(const char *sql, sqlite3_stmt **stmt) {
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) ==
               SQLITE_OK ||
           Report();
  }
  // Runs a change statement; it must touch exactly one row.
  bool Change(sqlite3_stmt *stmt, std::string_view key, const std::string_view *value) {
    sqlite3_bind_blob(stmt, 1, key.data(), int(key.size()), SQLITE_STATIC);
    if (value) sqlite3_bind_blob(stmt, 2, value->data(), int(value->size()), SQLITE_STATIC);
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return Report();
    if (sqlite3_changes(db_) != 1) {
      fprintf(stderr, "sqlite: the change touched %d rows\n", sqlite3_changes(db_));
      return false;
    }
    return true;
  }
  bool Run(sqlite3_stmt *stmt) {
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE || Report();
  }
  bool Report() {
    fprintf(stderr, "sqlite: %s\n", db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }

  sqlite3 *db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr, *replace_ = nullptr, *fetch_ = nullptr, *delete_ = nullptr,
               *walk_ = nullptr, *walk_contents_ = nullptr, *begin_ = nullptr,
               *commit_ = nullptr, *rollback_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> MakeSqlite() { return std::make_unique<SqliteEngine>(); }

}  // namespace kesh_bench
