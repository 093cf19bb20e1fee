// LMDB in the sharing benchmark, as its documentation advises for readers
// beside a writer across processes: each process opens an environment of its
// own after fork (an environment is never inherited), each reading thread
// keeps one read transaction that it resets after a fetch and renews before
// the next, so every fetch sees the latest commit (as a kesh fetch does) and
// no reader holds old pages for long. The writer commits each store in a
// write transaction of its own with MDB_NOSYNC, as in the comparison.
// Map size 1 KiB x N, room for the writer's inserts.
#include <lmdb.h>

#include <cstdio>

#include "store.h"

namespace kesh_bench {
namespace {

bool Check(int rc, const char *what) {
  if (rc != 0) fprintf(stderr, "lmdb: %s: %s\n", what, mdb_strerror(rc));
  return rc == 0;
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char *>(s.data())}; }

class LmdbReader final : public Reader {
 public:
  LmdbReader(MDB_txn *txn, MDB_dbi dbi) : txn_(txn), dbi_(dbi) {}
  ~LmdbReader() override { mdb_txn_abort(txn_); }
  Found Fetch(std::string_view key, Expect *expect) override {
    if (!Check(mdb_txn_renew(txn_), "mdb_txn_renew")) return Found::kError;
    MDB_val k = Val(key), v;
    int rc = mdb_get(txn_, dbi_, &k, &v);
    Found found = Found::kError;
    if (rc == MDB_NOTFOUND)
      found = Found::kNo;
    else if (Check(rc, "mdb_get"))
      found = expect->Matches(v.mv_data, v.mv_size) ? Found::kYes : Found::kWrong;
    mdb_txn_reset(txn_);
    return found;
  }

 private:
  MDB_txn *txn_;
  MDB_dbi dbi_;
};

class LmdbHandle final : public Handle {
 public:
  LmdbHandle(MDB_env *env, MDB_dbi dbi) : env_(env), dbi_(dbi) {}
  ~LmdbHandle() override { mdb_env_close(env_); }
  std::unique_ptr<Reader> NewReader() override {
    MDB_txn *txn = nullptr;
    if (!Check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin")) return nullptr;
    mdb_txn_reset(txn);
    return std::make_unique<LmdbReader>(txn, dbi_);
  }
  bool Store(std::string_view key, std::string_view value, bool insert) override {
    MDB_txn *txn = nullptr;
    MDB_val k = Val(key), v = Val(value);
    if (!Check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin")) return false;
    if (!Check(mdb_put(txn, dbi_, &k, &v, insert ? MDB_NOOVERWRITE : 0), "mdb_put")) {
      mdb_txn_abort(txn);
      return false;
    }
    return Check(mdb_txn_commit(txn), "mdb_txn_commit");
  }

 private:
  MDB_env *env_;
  MDB_dbi dbi_;
};

class SharedLmdb final : public SharedStore {
 public:
  std::string Name() const override { return "LMDB"; }
  std::string Setting() const override {
    return "an environment per process (MDB_RDONLY for readers), MDB_NORDAHEAD, one read "
           "transaction per reading thread reset after each fetch and renewed before the next; "
           "writer: one write transaction per store, MDB_NOSYNC; mapsize 1 KiB x N";
  }
  bool Processes() const override { return true; }
  bool Threads() const override { return false; }
  bool ThreadSafeHandle() const override { return true; }

  bool Load(const std::string &dir, const Generator &gen, uint64_t n) override {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    if (!OpenEnv(dir, false, n, &env, &dbi)) return false;
    char key[kKeySize], value[kDefaultValueSize];
    bool ok = true;
    // Loading is not measured: many inserts a transaction.
    for (uint64_t at = 0; ok && at < n; at += 10000) {
      MDB_txn *txn = nullptr;
      ok = Check(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin");
      for (uint64_t i = at; ok && i < n && i < at + 10000; ++i) {
        gen.Key(i, key);
        gen.Value(i, 0, value);
        MDB_val k{kKeySize, key}, v{gen.value_size, value};
        ok = Check(mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE), "mdb_put");
      }
      if (ok)
        ok = Check(mdb_txn_commit(txn), "mdb_txn_commit");
      else if (txn)
        mdb_txn_abort(txn);
    }
    mdb_env_close(env);
    return ok;
  }
  OpenOutcome Open(const std::string &dir, bool writer, uint64_t n, std::unique_ptr<Handle> *handle,
                   std::string *why) override {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    if (!OpenEnv(dir, !writer, n, &env, &dbi)) {
      *why = "mdb_env_open failed";
      return OpenOutcome::kFailed;
    }
    *handle = std::make_unique<LmdbHandle>(env, dbi);
    return OpenOutcome::kOpened;
  }

 private:
  static bool OpenEnv(const std::string &dir, bool read_only, uint64_t n, MDB_env **env,
                      MDB_dbi *dbi) {
    size_t map = size_t(n) * 1024;
    if (map < (size_t(64) << 20)) map = size_t(64) << 20;
    unsigned flags = MDB_NORDAHEAD | MDB_NOSYNC | (read_only ? MDB_RDONLY : 0);
    MDB_txn *txn = nullptr;
    bool ok = Check(mdb_env_create(env), "mdb_env_create") &&
              Check(mdb_env_set_mapsize(*env, map), "mdb_env_set_mapsize") &&
              Check(mdb_env_set_maxreaders(*env, 126), "mdb_env_set_maxreaders") &&
              Check(mdb_env_open(*env, dir.c_str(), flags, 0644), "mdb_env_open") &&
              Check(mdb_txn_begin(*env, nullptr, read_only ? MDB_RDONLY : 0, &txn),
                    "mdb_txn_begin") &&
              Check(mdb_dbi_open(txn, nullptr, 0, dbi), "mdb_dbi_open") &&
              Check(mdb_txn_commit(txn), "mdb_txn_commit");
    if (!ok && *env) {
      mdb_env_close(*env);
      *env = nullptr;
    }
    return ok;
  }
};

}  // namespace

std::unique_ptr<SharedStore> MakeSharedLmdb() { return std::make_unique<SharedLmdb>(); }

}  // namespace kesh_bench
