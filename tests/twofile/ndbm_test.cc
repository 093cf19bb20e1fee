// The ndbm-style entry points: open flags, answers, errno and the error
// flag, locking, and the life of returned datums.
#include <kesh/ndbm.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace {

// The datum borrows the string's bytes and copies nothing, so it is good only while that string
// lives unchanged. A temporary, as in dbm_fetch(db, D("k")), lasts to the end of the full
// expression, which covers the call.
datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }
// Copies the bytes out, so the result outlives the datum. A null dptr becomes "<null>", which
// keeps an absent key apart from a content of zero bytes, which gives an empty string.
std::string S(datum d) { return d.dptr == nullptr ? "<null>" : std::string(d.dptr, d.dsize); }

bool Exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
// Gives -1 for a file that cannot be examined, so a check for a size above 0 also fails when the
// file is missing.
off_t SizeOf(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// GoogleTest builds a new fixture object, and with it a new dir_, for each test. Name() is only
// the common stem: the two files on disk are that name with .pag and .dir added, and tests that
// touch them directly add the suffix themselves.
class NdbmTest : public ::testing::Test {
 protected:
  std::string Name() const { return dir_.File("db"); }
  kesh_test::TempDir dir_;
};

// Each row sets up which files exist, opens with its flags, then checks the answer and what is on
// disk. The files are checked after a refused open too, since a refusal must neither leave a new
// file behind nor remove an old one.
TEST_F(NdbmTest, OpenFlagsActOnBothFiles) {
  enum Files { kNone, kPagOnly, kDirOnly, kBoth };
  struct Case {
    const char *what;
    Files before;
    int flags;
    int error;       // 0 = opens
    bool pag_after;  // which files exist afterwards
    bool dir_after;
    bool emptied;  // a stored pair is gone
  } cases[] = {
      {"read-only, both", kBoth, O_RDONLY, 0, true, true, false},
      {"read-only, none", kNone, O_RDONLY, ENOENT, false, false, false},
      {"read-write, .dir missing", kPagOnly, O_RDWR, ENOENT, true, false, false},
      {"read-write, .pag missing", kDirOnly, O_RDWR, ENOENT, false, true, false},
      {"create, none", kNone, O_RDWR | O_CREAT, 0, true, true, false},
      {"create, .dir missing", kPagOnly, O_RDWR | O_CREAT, 0, true, true, false},
      {"create, both", kBoth, O_RDWR | O_CREAT, 0, true, true, false},
      {"exclusive, none", kNone, O_RDWR | O_CREAT | O_EXCL, 0, true, true, false},
      {"exclusive, both", kBoth, O_RDWR | O_CREAT | O_EXCL, EEXIST, true, true, false},
      // The .pag it made is taken back: no half-made pair.
      {"exclusive, .dir there", kDirOnly, O_RDWR | O_CREAT | O_EXCL, EEXIST, false, true, false},
      {"truncate, both", kBoth, O_RDWR | O_TRUNC, 0, true, true, true},
      {"write-only counts as read-write", kBoth, O_WRONLY, 0, true, true, false},
      {"truncate through a read-only open", kBoth, O_RDONLY | O_TRUNC, EINVAL, true, true, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own stem, db0, db1 and so on, so that files left by one row cannot decide
    // the outcome of the next.
    std::string name = Name() + std::to_string(n++);
    if (c.before == kBoth) {
      DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
      ASSERT_NE(db, nullptr);
      ASSERT_EQ(dbm_store(db, D("k"), D("v"), DBM_REPLACE), 0);
      dbm_close(db);
    } else {
      // Opening with O_CREAT and closing at once leaves an empty file. For kNone neither line
      // acts.
      if (c.before == kPagOnly) ::close(::open((name + ".pag").c_str(), O_CREAT | O_WRONLY, 0644));
      if (c.before == kDirOnly) ::close(::open((name + ".dir").c_str(), O_CREAT | O_WRONLY, 0644));
    }
    errno = 0;
    DBM *db = dbm_open(name.c_str(), c.flags, 0644);
    if (c.error == 0) {
      ASSERT_NE(db, nullptr) << std::strerror(errno);
      // Descriptors 0 to 2 are by convention the standard streams, so the pair must lie above them
      // and differ from each other.
      EXPECT_GT(dbm_pagfno(db), 2);
      EXPECT_GT(dbm_dirfno(db), 2);
      EXPECT_NE(dbm_pagfno(db), dbm_dirfno(db));
      // O_ACCMODE masks off flags such as O_CREAT and O_TRUNC before the comparison. The O_WRONLY
      // row therefore expects 0 here, and must still be able to fetch below.
      EXPECT_EQ(dbm_rdonly(db), (c.flags & O_ACCMODE) == O_RDONLY ? 1 : 0);
      if (c.before == kBoth) {
        EXPECT_EQ(S(dbm_fetch(db, D("k"))), c.emptied ? "<null>" : "v");
      }
      dbm_close(db);
    } else {
      EXPECT_EQ(db, nullptr);
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(Exists(name + ".pag"), c.pag_after);
    EXPECT_EQ(Exists(name + ".dir"), c.dir_after);
  }
}

// All handles live in one process, so the lock has to conflict between two opens, not just between
// two processes. Classic fcntl record locks belong to the process and would let the second open
// through.
TEST_F(NdbmTest, OneWriterOrManyReaders) {
  DBM *w = dbm_open(Name().c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_NE(w, nullptr);
  errno = 0;
  EXPECT_EQ(dbm_open(Name().c_str(), O_RDWR, 0), nullptr);
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_EQ(dbm_open(Name().c_str(), O_RDONLY, 0), nullptr);
  dbm_close(w);
  DBM *r1 = dbm_open(Name().c_str(), O_RDONLY, 0);
  DBM *r2 = dbm_open(Name().c_str(), O_RDONLY, 0);
  EXPECT_NE(r1, nullptr);
  EXPECT_NE(r2, nullptr);
  EXPECT_EQ(dbm_open(Name().c_str(), O_RDWR, 0), nullptr);
  dbm_close(r1);
  dbm_close(r2);
  // This open also shows that the writer refused above left no lock of its own behind.
  w = dbm_open(Name().c_str(), O_RDWR, 0);
  EXPECT_NE(w, nullptr);
  dbm_close(w);
}

TEST_F(NdbmTest, AnswersErrnoAndTheErrorFlag) {
  DBM *db = dbm_open(Name().c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(dbm_store(db, D("k"), D("1"), DBM_INSERT), 0);
  // An answer of 1 sets "already there" apart from success (0) and failure (-1). The old content
  // stays, as the fetch below shows.
  EXPECT_EQ(dbm_store(db, D("k"), D("2"), DBM_INSERT), 1);
  EXPECT_EQ(dbm_error(db), 0) << "finding the key is no failure";
  EXPECT_EQ(S(dbm_fetch(db, D("k"))), "1");
  EXPECT_EQ(dbm_store(db, D("k"), D("3"), DBM_REPLACE), 0);
  EXPECT_EQ(dbm_delete(db, D("absent")), -1);
  EXPECT_EQ(dbm_error(db), 0) << "a missing key is an answer";

  std::string big(1009, 'x');
  errno = 0;
  // The limit is on key and content together: 1 + 1008 = 1009 bytes is refused here, while the
  // empty key further down brings the same content to 0 + 1008 = 1008, which is stored.
  EXPECT_EQ(dbm_store(db, D("k"), datum{big.data(), 1008}, DBM_REPLACE), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(dbm_error(db), 0);
  EXPECT_EQ(S(dbm_fetch(db, D("k"))), "3");
  EXPECT_NE(dbm_error(db), 0) << "stays set until cleared";
  EXPECT_EQ(dbm_clearerr(db), 0);
  EXPECT_EQ(dbm_error(db), 0);
  EXPECT_EQ(dbm_store(db, D(""), datum{big.data(), 1008}, DBM_REPLACE), 0);
  EXPECT_EQ(S(dbm_fetch(db, D(""))), std::string(1008, 'x'));

  struct Bad {
    const char *what;
    datum key, content;
    int flags;
  } bad[] = {
      {"negative key size", datum{big.data(), -1}, D("v"), DBM_REPLACE},
      {"null key bytes", datum{nullptr, 3}, D("v"), DBM_REPLACE},
      {"null content bytes", D("k"), datum{nullptr, 3}, DBM_REPLACE},
      {"unknown flag", D("k"), D("v"), 7},
  };
  for (const Bad &b : bad) {
    errno = 0;
    // The flag is sticky, so it is cleared for each row; otherwise the first row's failure would
    // satisfy the flag check of the later ones.
    dbm_clearerr(db);
    EXPECT_EQ(dbm_store(db, b.key, b.content, b.flags), -1) << b.what;
    EXPECT_EQ(errno, EINVAL) << b.what;
    EXPECT_NE(dbm_error(db), 0) << b.what;
  }
  EXPECT_EQ(S(dbm_fetch(db, D("k"))), "3");
  dbm_close(db);

  db = dbm_open(Name().c_str(), O_RDONLY, 0);
  ASSERT_NE(db, nullptr);
  errno = 0;
  EXPECT_EQ(dbm_store(db, D("k"), D("4"), DBM_REPLACE), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(dbm_delete(db, D("k")), -1);
  EXPECT_EQ(S(dbm_fetch(db, D("k"))), "3");
  dbm_close(db);
}

// A key returned by the walk must keep its bytes through a fetch and a store on the same handle,
// up to the next dbm_nextkey. Callers depend on this when they fetch or change records inside the
// loop.
TEST_F(NdbmTest, WalkKeyOutlivesFetchAndStore) {
  DBM *db = dbm_open(Name().c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 50; i++) {
    std::string k = "key" + std::to_string(i);
    ASSERT_EQ(dbm_store(db, D(k), D("v" + k), DBM_REPLACE), 0);
  }
  int count = 0;
  for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) {
    const std::string before = S(k);
    datum v = dbm_fetch(db, k);
    // The content of "other" depends on the round in which the walk meets it, so only its letters
    // are checked, not its length. A null datum still fails: it reads as "<null>", not as six
    // times 'o'.
    EXPECT_EQ(S(v), before == "other" ? std::string(S(v).size(), 'o') : "v" + before);
    // The content's length runs from 0 to 29 and then wraps, so it differs from the previous
    // round's and each replacement has to change the page's layout while k is still held.
    ASSERT_EQ(dbm_store(db, D("other"), D(std::string(count % 30, 'o')), DBM_REPLACE), 0);
    EXPECT_EQ(S(k), before);
    count++;
  }
  EXPECT_EQ(count, 51);  // 50 keys and "other", which the walk met too
  EXPECT_EQ(S(dbm_nextkey(db)), "<null>") << "the walk stays ended";
  dbm_close(db);
}

// A damaged page in the middle: the walk yields the keys of every other
// page, each once; the handle's error flag is set, and the walk's end
// comes with errno EINVAL, so a caller can tell it from a whole walk.
TEST_F(NdbmTest, AWalkPassesOverADamagedPageAndSaysSo) {
  DBM *db = dbm_open(Name().c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_NE(db, nullptr);
  std::set<std::string> stored;
  for (int i = 0; i < 500; i++) {
    stored.insert("key" + std::to_string(i));
    ASSERT_EQ(dbm_store(db, D("key" + std::to_string(i)), D(std::string(50, 'v')), DBM_REPLACE), 0);
  }
  dbm_close(db);
  // The item count of the second page that holds pairs becomes odd.
  const int fd = ::open((Name() + ".pag").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  off_t damaged = -1;
  // Steps through the file in pages of 1024 bytes. seen++ is reached only for a page with a
  // nonzero count: the first such page compares 0 with 1, the second 1 with 1 and is taken.
  // Running off the end makes pread return less than 2, which ends the test.
  for (off_t at = 0, seen = 0; damaged < 0; at += 1024) {
    unsigned char count[2];
    ASSERT_EQ(::pread(fd, count, 2, at), 2);
    if ((count[0] | count[1]) != 0 && seen++ == 1) damaged = at;
  }
  const unsigned char odd[2] = {3, 0};
  ASSERT_EQ(::pwrite(fd, odd, 2, damaged), 2);
  ::close(fd);

  db = dbm_open(Name().c_str(), O_RDONLY, 0);
  ASSERT_NE(db, nullptr);
  std::set<std::string> walked;
  int keys = 0;
  errno = 0;
  datum k = dbm_firstkey(db);
  // keys counts steps and walked holds distinct keys, so the two being equal below proves that no
  // key came twice.
  for (; k.dptr != nullptr; k = dbm_nextkey(db), keys++) {
    walked.insert(S(k));
    EXPECT_EQ(S(dbm_fetch(db, k)), std::string(50, 'v'));
  }
  EXPECT_EQ(errno, EINVAL);
  EXPECT_NE(dbm_error(db), 0);
  EXPECT_EQ(static_cast<int>(walked.size()), keys);
  int lost = 0;
  for (const std::string &key : stored) {
    // The walk and the lookup must agree: a key that the walk left out must not be fetchable
    // either.
    if (walked.count(key)) continue;
    lost++;
    EXPECT_EQ(S(dbm_fetch(db, D(key))), "<null>") << key << " fetches, yet the walk missed it";
  }
  EXPECT_GT(lost, 0);
  // A pair here takes at least 4 bytes of key, 50 of content and 4 of offsets, 58 in all, so a
  // page of 1024 bytes holds at most 17. A loss of 50 would mean several pages.
  EXPECT_LT(lost, 50) << "more than the damaged page was lost";
  dbm_close(db);
}

// The child leaves through _exit, which runs no destructors and no exit handlers, so whatever the
// parent finds was handed to the system by the calls themselves.
TEST_F(NdbmTest, ChangesReachTheFilesBeforeTheCallReturns) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DBM *db = dbm_open(Name().c_str(), O_RDWR | O_CREAT, 0644);
    for (int i = 0; db != nullptr && i < 2000; i++) {
      std::string k = "key" + std::to_string(i);
      if (dbm_store(db, D(k), D(k), DBM_REPLACE) != 0) _exit(1);
    }
    dbm_delete(db, D("key7"));
    _exit(db == nullptr ? 1 : 0);  // no close, no flush
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  DBM *db = dbm_open(Name().c_str(), O_RDONLY, 0);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 2000; i++) {
    std::string k = "key" + std::to_string(i);
    EXPECT_EQ(S(dbm_fetch(db, D(k))), i == 7 ? "<null>" : k);
  }
  // 2000 pairs cannot share one page, so there were splits, and their record in .dir must have
  // reached the file as well.
  EXPECT_GT(SizeOf(Name() + ".dir"), 0);
  dbm_close(db);
}

// A file that may not grow (the file-size limit stands in for a full
// disk): the store that needs room fails with the system's errno, and
// nothing stored before is lost, now or after a reopen.
TEST_F(NdbmTest, StoreThatCannotGrowTheFilesLosesNothing) {
  // The size limit and the ignored signal apply to the whole process and would hamper later tests,
  // so they are confined to a child. The parent then reopens the files without the limit.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DBM *db = dbm_open(Name().c_str(), O_RDWR | O_CREAT, 0644);
    if (db == nullptr) _exit(10);
    std::string v(60, 'v');
    for (int i = 0; i < 300; i++)
      if (dbm_store(db, D("key" + std::to_string(i)), D(v), DBM_REPLACE) != 0) _exit(11);
    // By default SIGXFSZ kills the process that writes past the limit. Ignored, it lets the call
    // fail with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is the present size of .pag: pairs that fit into existing pages still go in, and
    // the first one that needs the file to grow fails.
    struct rlimit limit = {static_cast<rlim_t>(SizeOf(Name() + ".pag")), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(12);
    int stored = 300;
    for (;; stored++) {
      if (stored > 5000) _exit(13);
      errno = 0;
      if (dbm_store(db, D("key" + std::to_string(stored)), D(v), DBM_REPLACE) != 0) break;
    }
    // errno is read first, before another library call could change it.
    if (errno != EFBIG || dbm_error(db) == 0) _exit(14);
    for (int i = 0; i < stored; i++)
      if (S(dbm_fetch(db, D("key" + std::to_string(i)))) != v) _exit(15);
    // Report how many were stored through the exit status.
    _exit(stored - 300 < 100 ? 100 + (stored - 300) : 16);
  }
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  ASSERT_GE(code, 100) << "child failed at step " << code;
  // Undoes the child's encoding: with 7 further pairs stored it exits with 107, and 300 + 107 -
  // 100 = 307. Codes below 100 name the step that failed.
  int stored = 300 + code - 100;
  DBM *db = dbm_open(Name().c_str(), O_RDWR, 0);
  ASSERT_NE(db, nullptr);
  std::set<std::string> walked;
  for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
    EXPECT_TRUE(walked.insert(S(k)).second) << S(k) << " twice";
  EXPECT_EQ(dbm_error(db), 0);
  EXPECT_EQ(static_cast<int>(walked.size()), stored);
  for (int i = 0; i < stored; i++)
    EXPECT_EQ(S(dbm_fetch(db, D("key" + std::to_string(i)))), std::string(60, 'v')) << i;
  // With room again, the store goes through.
  EXPECT_EQ(dbm_store(db, D("key" + std::to_string(stored)), D("x"), DBM_REPLACE), 0);
  dbm_close(db);
}

// The library owns no process-wide state: every signal's disposition is
// as the program left it after a workload that reads both mappings,
// splits pages, walks and meets a damaged page. (A truncation under an
// open handle therefore reaches the program's own SIGBUS disposition; see
// twofile_db_test.cc.)
TEST_F(NdbmTest, LeavesEverySignalDispositionAlone) {
  // The C library keeps the signals between the classic ones and SIGRTMIN
  // for its threads, and sets them up when it needs them.
  auto ours = [](int sig) { return sig < 32 || sig >= SIGRTMIN; };
  // Indexed by signal number. Entries that ours() rejects stay unset, so the comparison at the end
  // has to skip the same signals.
  struct sigaction before[NSIG];
  for (int sig = 1; sig < NSIG; sig++)
    if (ours(sig)) ::sigaction(sig, nullptr, &before[sig]);

  DBM *db = dbm_open(Name().c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 300; i++)
    ASSERT_EQ(dbm_store(db, D("key" + std::to_string(i)), D(std::string(50, 'v')), DBM_REPLACE), 0);
  EXPECT_EQ(S(dbm_fetch(db, D("key7"))), std::string(50, 'v'));
  EXPECT_EQ(dbm_delete(db, D("key8")), 0);
  dbm_close(db);
  const int fd = ::open((Name() + ".pag").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Each pair has two items, so a count of 3 can belong to no valid page.
  const unsigned char odd[2] = {3, 0};
  ASSERT_EQ(::pwrite(fd, odd, 2, 0), 2);
  ::close(fd);
  db = dbm_open(Name().c_str(), O_RDONLY, 0);
  ASSERT_NE(db, nullptr);
  int walked = 0;
  for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db)) walked++;
  // 300 pairs of this size need many pages, so the walk must still yield keys from those after the
  // damaged first one.
  EXPECT_GT(walked, 0);
  EXPECT_NE(dbm_error(db), 0) << "the walk did not meet the damaged page";
  dbm_close(db);

  for (int sig = 1; sig < NSIG; sig++) {
    if (!ours(sig)) continue;
    struct sigaction now;
    ::sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, before[sig].sa_handler) << "signal " << sig;
    EXPECT_EQ(now.sa_flags, before[sig].sa_flags) << "signal " << sig;
  }
}

}  // namespace
