// The ndbm-style and dbm-style entry points under failures that the
// allocator and the file system produce. This test program links its own
// stand-ins in place of the C and C++ libraries' functions, so that the
// library's calls reach them; none of this is in the library:
//   operator new   throws std::bad_alloc at the Nth allocation once armed;
//   fdatasync      fails with EIO while armed;
//   ftruncate      fails with EIO at the Nth call once armed.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include <kesh/dbm.h>
#include <kesh/ndbm.h>

#include "support/temp_dir.h"

namespace {

// Allocations counted since ArmAllocations; the one numbered fail_at
// throws (0: none does).
long allocation_fail_at = 0;
long allocations = 0;
bool allocation_failed = false;

void ArmAllocations(long n) {
  allocations = 0;
  allocation_failed = false;
  allocation_fail_at = n;
}
void DisarmAllocations() { allocation_fail_at = 0; }

bool fail_flushes = false;
// Truncations to let through before one fails; negative: none fails.
int truncations_before_failure = -1;

}  // namespace

namespace {
// Out of line, so that the compiler does not see free() meet what
// operator new returned and take it for a mismatch: both are ours.
[[gnu::noinline]] void Release(void *p) noexcept { std::free(p); }
}  // namespace

void *operator new(std::size_t size) {
  if (allocation_fail_at != 0 && ++allocations == allocation_fail_at) {
    allocation_failed = true;
    throw std::bad_alloc();
  }
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void *p) noexcept { Release(p); }
void operator delete[](void *p) noexcept { Release(p); }
void operator delete(void *p, std::size_t) noexcept { Release(p); }
void operator delete[](void *p, std::size_t) noexcept { Release(p); }

extern "C" int fdatasync(int fd) noexcept {
  if (fail_flushes) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
  if (truncations_before_failure == 0) {
    truncations_before_failure = -1;
    errno = EIO;
    return -1;
  }
  if (truncations_before_failure > 0) truncations_before_failure--;
  return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

namespace {

using Records = std::map<std::string, std::string>;

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

// Every record the handle's walk yields, each fetched; "<error>" as a key
// when a call failed.
Records Read(DBM *db) {
  Records r;
  dbm_clearerr(db);
  for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
    std::string key(k.dptr, k.dsize);
    datum v = dbm_fetch(db, k);
    r[key] = v.dptr == nullptr ? "<absent>" : std::string(v.dptr, v.dsize);
  }
  if (dbm_error(db) != 0) r["<error>"] = "";
  return r;
}

// The same through the dbm-style interface's current database.
Records ReadCurrent() {
  Records r;
  for (datum k = firstkey(); k.dptr != nullptr; k = nextkey(k)) {
    std::string key(k.dptr, k.dsize);
    datum v = fetch(k);
    r[key] = v.dptr == nullptr ? "<absent>" : std::string(v.dptr, v.dsize);
  }
  if (dbmerror() != 0) r["<error>"] = "";
  return r;
}

// Keys longer than a string keeps in place, so that copying one allocates.
const std::string k0 = "the-first-key-of-three", k1 = "the-second-key-of-three",
                  k2 = "the-third-key-of-three";
// Two such pairs fill a page: the third needs a split.
const std::string c0(400, '0'), c1(400, '1'), c2(400, '2'), c0_new(300, 'n');

class InterfaceFaultsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    DisarmAllocations();
    dbmclose();
  }
  std::string Name() const { return dir_.File("db"); }
  // A fresh database of k0 and k1, both on page 0.
  void MakeTemplate() {
    std::filesystem::remove(Name() + ".pag");
    std::filesystem::remove(Name() + ".dir");
    DBM *db = dbm_open(Name().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(dbm_store(db, D(k0), D(c0), DBM_REPLACE), 0);
    ASSERT_EQ(dbm_store(db, D(k1), D(c1), DBM_REPLACE), 0);
    dbm_close(db);
  }
  kesh_test::TempDir dir_;
};

const Records kBefore = {{k0, c0}, {k1, c1}};

// Every allocation of every ndbm-style call fails in turn: the call
// answers as a failure (errno ENOMEM, the handle's error flag), changes
// nothing, and the handle goes on working: the same call then succeeds.
TEST_F(InterfaceFaultsTest, AnAllocationFailureIsAnAnswerOfTheNdbmCalls) {
  struct Case {
    const char *what;
    std::function<bool(DBM *)> call;  // true when it did its work
    Records after;
  } cases[] = {
      {"dbm_store that splits", [](DBM *db) { return dbm_store(db, D(k2), D(c2), DBM_REPLACE) == 0; },
       {{k0, c0}, {k1, c1}, {k2, c2}}},
      {"dbm_store that replaces",
       [](DBM *db) { return dbm_store(db, D(k0), D(c0_new), DBM_REPLACE) == 0; },
       {{k0, c0_new}, {k1, c1}}},
      {"dbm_delete", [](DBM *db) { return dbm_delete(db, D(k1)) == 0; }, {{k0, c0}}},
      {"dbm_fetch",
       [](DBM *db) {
         datum v = dbm_fetch(db, D(k0));
         return v.dptr != nullptr && std::string_view(v.dptr, v.dsize) == c0;
       },
       kBefore},
      {"dbm_firstkey and dbm_nextkey",
       [](DBM *db) {
         int n = 0;
         for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) n++;
         return n == 2 && dbm_error(db) == 0;
       },
       kBefore},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (long n = 1;; n++) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      MakeTemplate();
      DBM *db = dbm_open(Name().c_str(), O_RDWR, 0);
      ASSERT_NE(db, nullptr);
      ArmAllocations(n);
      errno = 0;
      bool done = c.call(db);
      const int error = errno;
      DisarmAllocations();
      if (!allocation_failed) {
        EXPECT_TRUE(done);
        EXPECT_EQ(Read(db), c.after);
        dbm_close(db);
        break;
      }
      EXPECT_FALSE(done);
      EXPECT_EQ(error, ENOMEM);
      EXPECT_NE(dbm_error(db), 0);
      EXPECT_EQ(Read(db), kBefore) << "a failed call changed the database";
      EXPECT_TRUE(c.call(db)) << "the handle no longer works";
      EXPECT_EQ(Read(db), c.after);
      dbm_close(db);
      db = dbm_open(Name().c_str(), O_RDONLY, 0);
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(Read(db), c.after);
      dbm_close(db);
    }
  }
  const std::string name = Name();
  for (long n = 1;; n++) {
    SCOPED_TRACE("dbm_open, allocation " + std::to_string(n));
    ArmAllocations(n);
    errno = 0;
    DBM *db = dbm_open(name.c_str(), O_RDWR, 0);
    const int error = errno;
    DisarmAllocations();
    if (!allocation_failed) {
      ASSERT_NE(db, nullptr);
      dbm_close(db);
      break;
    }
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(error, ENOMEM);
    if (db != nullptr) dbm_close(db);
    // Nothing is left holding the lock.
    db = dbm_open(Name().c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    dbm_close(db);
  }
}

// The same for the dbm-style calls, whose error flag is dbmerror().
TEST_F(InterfaceFaultsTest, AnAllocationFailureIsAnAnswerOfTheDbmCalls) {
  // The calls under test allocate nothing of their own.
  const std::string name = Name();
  struct Case {
    const char *what;
    std::function<bool()> call;
    Records after;
  } cases[] = {
      {"dbminit", [&name] { return dbminit(name.c_str()) == 0; }, kBefore},
      {"store that splits", [] { return store(D(k2), D(c2)) == 0; }, {{k0, c0}, {k1, c1}, {k2, c2}}},
      {"store that replaces", [] { return store(D(k0), D(c0_new)) == 0; }, {{k0, c0_new}, {k1, c1}}},
      {"delete", [] { return dbmdelete(D(k1)) == 0; }, {{k0, c0}}},
      {"fetch",
       [] {
         datum v = fetch(D(k0));
         return v.dptr != nullptr && std::string_view(v.dptr, v.dsize) == c0;
       },
       kBefore},
      {"firstkey and nextkey",
       [] {
         int n = 0;
         for (datum k = firstkey(); k.dptr != nullptr; k = nextkey(k)) n++;
         return n == 2;
       },
       kBefore},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (long n = 1;; n++) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      MakeTemplate();
      ASSERT_EQ(dbminit(Name().c_str()), 0);
      ArmAllocations(n);
      errno = 0;
      bool done = c.call();
      const int error = errno;
      DisarmAllocations();
      if (!allocation_failed) {
        EXPECT_TRUE(done);
        EXPECT_EQ(ReadCurrent(), c.after);
        break;
      }
      EXPECT_FALSE(done);
      EXPECT_EQ(error, ENOMEM);
      EXPECT_NE(dbmerror(), 0);
      if (std::string(c.what) == "dbminit") {
        ASSERT_EQ(dbminit(Name().c_str()), 0) << "a failed dbminit left the files locked";
      } else {
        EXPECT_TRUE(c.call()) << "the database no longer works";
      }
      // dbminit clears the error flag that the failure set.
      ASSERT_EQ(dbmclose(), 0);
      ASSERT_EQ(dbminit(Name().c_str()), 0);
      EXPECT_EQ(ReadCurrent(), c.after);
    }
  }
}

// A close is the only flush of the two-file form. dbm_close has no answer:
// its failure shows in errno and in dbm_error of the next handle opened.
// dbminit closes the database before it: that close's failure is its
// answer. Then the flushes work again, and nothing more is reported.
TEST_F(InterfaceFaultsTest, AFailedFlushAtCloseIsReported) {
  MakeTemplate();
  const std::string other = dir_.File("other");
  DBM *db = dbm_open(other.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_NE(db, nullptr);
  dbm_close(db);

  db = dbm_open(Name().c_str(), O_RDWR, 0);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(dbm_store(db, D(k2), D(c2), DBM_REPLACE), 0);
  fail_flushes = true;
  errno = 0;
  dbm_close(db);
  const int close_error = errno;
  fail_flushes = false;
  EXPECT_EQ(close_error, EIO);
  DBM *next = dbm_open(other.c_str(), O_RDONLY, 0);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(dbm_error(next), 0) << "the failed flush went unreported";
  dbm_close(next);
  next = dbm_open(other.c_str(), O_RDWR, 0);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(dbm_error(next), 0) << "reported twice";
  errno = ENOTTY;
  dbm_close(next);
  EXPECT_EQ(errno, ENOTTY) << "a close that flushed changed errno";

  ASSERT_EQ(dbminit(Name().c_str()), 0);
  ASSERT_EQ(store(D(k0), D(c0_new)), 0);
  fail_flushes = true;
  errno = 0;
  const int init = dbminit(other.c_str());
  const int init_error = errno;
  fail_flushes = false;
  EXPECT_EQ(init, -1);
  EXPECT_EQ(init_error, EIO);
  EXPECT_EQ(store(D(k0), D(c0)), -1) << "no database is open after it";
  ASSERT_EQ(dbminit(other.c_str()), 0);
  EXPECT_EQ(dbmerror(), 0);

  ASSERT_EQ(dbminit(Name().c_str()), 0);
  EXPECT_EQ(ReadCurrent(), (Records{{k0, c0_new}, {k1, c1}, {k2, c2}}));
  fail_flushes = true;
  errno = 0;
  const int closed = dbmclose();
  const int closed_error = errno;
  fail_flushes = false;
  EXPECT_EQ(closed, -1);
  EXPECT_EQ(closed_error, EIO);
}

// O_TRUNC empties both files, one after the other. An open that fails
// between them (or at the first) leaves a database that opens and reads
// without damage: each record either there with its content or gone.
TEST_F(InterfaceFaultsTest, ATruncatingOpenThatFailsPartWayLeavesASoundDatabase) {
  for (int fail_at : {0, 1}) {
    SCOPED_TRACE("truncation " + std::to_string(fail_at) + " fails");
    std::filesystem::remove(Name() + ".pag");
    std::filesystem::remove(Name() + ".dir");
    DBM *db = dbm_open(Name().c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_NE(db, nullptr);
    Records stored;
    for (int i = 0; i < 400; i++) {
      std::string k = "key" + std::to_string(i);
      stored[k] = std::string(40, static_cast<char>('a' + i % 26));
      ASSERT_EQ(dbm_store(db, D(k), D(stored[k]), DBM_REPLACE), 0);
    }
    dbm_close(db);

    truncations_before_failure = fail_at;
    errno = 0;
    db = dbm_open(Name().c_str(), O_RDWR | O_TRUNC, 0);
    const int error = errno;
    truncations_before_failure = -1;
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(error, EIO);
    if (db != nullptr) dbm_close(db);

    db = dbm_open(Name().c_str(), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    int kept = 0;
    for (const auto &[k, v] : stored) {
      datum got = dbm_fetch(db, D(k));
      if (got.dptr == nullptr) continue;
      EXPECT_EQ(std::string(got.dptr, got.dsize), v) << k;
      kept++;
    }
    EXPECT_EQ(dbm_error(db), 0) << "a lookup met damage";
    // All or nothing: the first truncation failed (nothing emptied), or
    // NAME.pag is empty and so is the database, whatever NAME.dir says.
    EXPECT_EQ(kept, fail_at == 0 ? 400 : 0);
    int walked = 0;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) walked++;
    EXPECT_EQ(walked, kept);
    EXPECT_EQ(dbm_error(db), 0) << "the walk met damage";
    for (const auto &[k, v] : stored) ASSERT_EQ(dbm_store(db, D(k), D("new"), DBM_REPLACE), 0) << k;
    for (const auto &[k, v] : stored) {
      datum got = dbm_fetch(db, D(k));
      ASSERT_NE(got.dptr, nullptr) << k;
      EXPECT_EQ(std::string(got.dptr, got.dsize), "new");
    }
    dbm_close(db);

    db = dbm_open(Name().c_str(), O_RDWR | O_TRUNC, 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(dbm_firstkey(db).dptr, nullptr) << "a later truncating open empties it";
    dbm_close(db);
  }
}

}  // namespace
