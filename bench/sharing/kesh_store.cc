// kesh in the sharing benchmark: reader processes each with a handle of
// their own opened read-only (KESH_OPEN_READ) beside one writer process
// (KESH_OPEN_CREATE), and threads on one handle.
//
// Today a reader's open beside a writer fails with KESH_ERR_LOCKED, which is
// reported as not available; whether one handle is safe under threads is not
// something the library can be asked, so it is the --kesh-threads switch of
// kesh_sharing (sharing.py passes it through).
#include <kesh/kesh.h>

#include <cstdio>
#include <cstdlib>

#include "store.h"

namespace kesh_bench {
namespace {

// Borrows the view's bytes without copying, so they must outlive the call that uses the datum. The
// cast is there because dptr is not const.
datum Datum(std::string_view s) { return datum{const_cast<char *>(s.data()), int(s.size())}; }

// Borrows the database from the KeshHandle that made it and never closes it, so a reader must not
// be used once that handle is gone.
class KeshReader final : public Reader {
 public:
  explicit KeshReader(kesh_db db) : db_(db) {}
  Found Fetch(std::string_view key, Expect *expect) override {
    datum got = kesh_fetch(db_, Datum(key));
    if (got.dptr == nullptr) {
      // A null dptr stands for both an absent key and a failure; only kesh_errno tells them apart.
      if (kesh_errno == KESH_ERR_NOT_FOUND) return Found::kNo;
      fprintf(stderr, "kesh_fetch: %s\n", kesh_strerror(kesh_errno));
      return Found::kError;
    }
    // The content is compared before its block is freed, and only the verdict leaves this method.
    Found found = expect->Matches(got.dptr, size_t(got.dsize)) ? Found::kYes : Found::kWrong;
    free(got.dptr);
    return found;
  }

 private:
  kesh_db db_;
};

// Owns the open database and closes it on destruction. Its readers all work through this same
// kesh_db, so threads that each take a reader still share one handle.
class KeshHandle final : public Handle {
 public:
  explicit KeshHandle(kesh_db db) : db_(db) {}
  ~KeshHandle() override { kesh_close(db_); }
  std::unique_ptr<Reader> NewReader() override { return std::make_unique<KeshReader>(db_); }
  bool Store(std::string_view key, std::string_view value, bool insert) override {
    // Insert mode is for keys expected to be new, replace mode for overwriting; either way a
    // nonzero result is printed and becomes false.
    if (kesh_store(db_, Datum(key), Datum(value), insert ? KESH_STORE_INSERT : KESH_STORE_REPLACE) ==
        0)
      return true;
    fprintf(stderr, "kesh_store: %s\n", kesh_strerror(kesh_errno));
    return false;
  }

 private:
  kesh_db db_;
};

// Load builds the file and closes it, then Open hands out handles on that same file, each with a
// database of its own.
class SharedKesh final : public SharedStore {
 public:
  explicit SharedKesh(bool thread_safe) : thread_safe_(thread_safe) {}
  std::string Name() const override { return "kesh native"; }
  std::string Setting() const override {
    return "readers: kesh_open KESH_OPEN_READ, one handle per process; writer: "
           "KESH_OPEN_CREATE, no sync flag; threads share one handle only with --kesh-threads";
  }
  bool Processes() const override { return true; }
  bool Threads() const override { return true; }
  bool ThreadSafeHandle() const override { return thread_safe_; }

  bool Load(const std::string &dir, const Generator &gen, uint64_t n) override {
    // This handle is closed on every path out, so no later Open finds it still holding the file.
    kesh_db db = kesh_open(Path(dir).c_str(), 0, KESH_OPEN_NEW, 0644, nullptr);
    if (!db) return Report("kesh_open");
    char key[kKeySize], value[kDefaultValueSize];
    for (uint64_t i = 0; i < n; ++i) {
      gen.Key(i, key);
      gen.Value(i, 0, value);
      if (kesh_store(db, datum{key, int(kKeySize)}, datum{value, int(gen.value_size)},
                     KESH_STORE_INSERT) != 0) {
        kesh_close(db);
        return Report("kesh_store");
      }
    }
    kesh_close(db);
    return true;
  }
  // Opens for writing or reading and sorts the result three ways: opened, unavailable when the
  // file is locked, failed for anything else. The handle is set only on success, and why only
  // otherwise.
  OpenOutcome Open(const std::string &dir, bool writer, uint64_t, std::unique_ptr<Handle> *handle,
                   std::string *why) override {
    kesh_db db = kesh_open(Path(dir).c_str(), 0, writer ? KESH_OPEN_CREATE : KESH_OPEN_READ, 0644,
                           nullptr);
    if (db) {
      *handle = std::make_unique<KeshHandle>(db);
      return OpenOutcome::kOpened;
    }
    *why = std::string(writer ? "a writer's" : "a reader's") + " open failed: " +
           kesh_strerror(kesh_errno);
    // A lock conflict replaces the general message and counts as unavailable rather than as an
    // error.
    if (kesh_errno == KESH_ERR_LOCKED) {
      *why = std::string(writer ? "a writer" : "a reader") +
             " cannot open beside another handle's writer or readers in this build "
             "(KESH_ERR_LOCKED)";
      return OpenOutcome::kUnavailable;
    }
    return OpenOutcome::kFailed;
  }

 private:
  // Load and Open both build the name here, so they reach the same file: "/tmp/x" gives
  // "/tmp/x/db.kesh".
  static std::string Path(const std::string &dir) { return dir + "/db.kesh"; }
  // Returns false so that Load can print the error and fail in one statement.
  static bool Report(const char *what) {
    fprintf(stderr, "%s: %s\n", what, kesh_strerror(kesh_errno));
    return false;
  }
  bool thread_safe_;
};

}  // namespace

// The classes above are local to this file, so callers get a store only through this function.
std::unique_ptr<SharedStore> MakeSharedKesh(bool thread_safe) {
  return std::make_unique<SharedKesh>(thread_safe);
}

}  // namespace kesh_bench
