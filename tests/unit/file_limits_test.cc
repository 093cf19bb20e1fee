// The process's file-size limit (RLIMIT_FSIZE) with SIGXFSZ at its default
// action, which ends the process: every call that would grow a file past
// the limit is refused with KESH_ERR_FILE_SIZE (errno EFBIG for the
// two-file form) and the process lives on. Nothing stored before is lost,
// stores work again once the limit is raised, and the library leaves the
// signal's disposition as it found it. Each workload runs in a child, so
// that the limit and a death by the signal stay there.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <kesh/kesh.h>
#include <kesh/ndbm.h>

#include "support/temp_dir.h"

namespace {

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

void SetFileSizeLimit(rlim_t bytes) {
  struct rlimit lim;
  ::getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &lim);
}

// In the child: a broken expectation ends it with a line on stderr.
#define CHILD_EXPECT(cond)                                               \
  do {                                                                   \
    if (!(cond)) {                                                       \
      std::fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
      _exit(1);                                                          \
    }                                                                    \
  } while (0)

// Runs work in a child with SIGXFSZ at its default action.
void UnderLimit(const char *what, const std::function<void()> &work) {
  SCOPED_TRACE(what);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    work();
    struct sigaction now;
    ::sigaction(SIGXFSZ, nullptr, &now);
    CHILD_EXPECT(now.sa_handler == SIG_DFL);  // the library changed no disposition
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status)
                                    << (WTERMSIG(status) == SIGXFSZ ? " (SIGXFSZ)" : "");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

const std::string kValue(1000, 'x');

std::string Key(int i) { return "k" + std::to_string(i); }

// Stores until a store is refused; the count stored.
int StoreUntilRefused(kesh_db db) {
  int stored = 0;
  while (stored < 100000 && kesh_store(db, D(Key(stored)), D(kValue), KESH_STORE_REPLACE) == 0) ++stored;
  return stored;
}

TEST(FileLimits, NativeGrowthPastTheLimitIsRefused) {
  for (int sync : {0, KESH_OPEN_SYNC}) {
    kesh_test::TempDir dir;
    const std::string path = dir.File("f.kesh");
    UnderLimit(sync ? "sync" : "no sync", [&] {
      kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW | sync, 0664, nullptr);
      CHILD_EXPECT(db != nullptr);
      SetFileSizeLimit(1 << 20);
      int stored = StoreUntilRefused(db);
      CHILD_EXPECT(stored > 0 && stored < 100000);
      CHILD_EXPECT(kesh_errno == KESH_ERR_FILE_SIZE);
      for (int i = 0; i < stored; ++i) {
        datum got = kesh_fetch(db, D(Key(i)));
        CHILD_EXPECT(got.dptr != nullptr && std::string(got.dptr, got.dsize) == kValue);
        std::free(got.dptr);
      }
      SetFileSizeLimit(RLIM_INFINITY);
      CHILD_EXPECT(kesh_store(db, D("after"), D(kValue), KESH_STORE_REPLACE) == 0);
      kesh_close(db);
    });
  }
}

// The first layout of a new file already needs more than the limit.
TEST(FileLimits, NewFileBeyondTheLimitIsRefused) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("n.kesh");
  UnderLimit("new file", [&] {
    SetFileSizeLimit(8192);
    CHILD_EXPECT(kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr) == nullptr);
    CHILD_EXPECT(kesh_errno == KESH_ERR_FILE_SIZE);
  });
}

// The new file of a reorganize outgrows a limit that the old file was
// made under: refused, and the handle goes on with the old file.
TEST(FileLimits, ReorganizePastTheLimitIsRefused) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("r.kesh");
  UnderLimit("reorganize", [&] {
    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
    CHILD_EXPECT(db != nullptr);
    for (int i = 0; i < 300; ++i) CHILD_EXPECT(kesh_store(db, D(Key(i)), D(kValue), KESH_STORE_REPLACE) == 0);
    SetFileSizeLimit(64 * 1024);
    CHILD_EXPECT(kesh_reorganize(db) == -1);
    CHILD_EXPECT(kesh_errno == KESH_ERR_FILE_SIZE);
    SetFileSizeLimit(RLIM_INFINITY);
    for (int i = 0; i < 300; ++i) {
      datum got = kesh_fetch(db, D(Key(i)));
      CHILD_EXPECT(got.dptr != nullptr);
      std::free(got.dptr);
    }
    CHILD_EXPECT(kesh_store(db, D("after"), D(kValue), KESH_STORE_REPLACE) == 0);
    CHILD_EXPECT(kesh_reorganize(db) == 0);
    kesh_close(db);
  });
}

TEST(FileLimits, TwoFileGrowthPastTheLimitIsRefused) {
  kesh_test::TempDir dir;
  const std::string name = dir.File("t");
  UnderLimit("two-file", [&] {
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0664);
    CHILD_EXPECT(db != nullptr);
    SetFileSizeLimit(64 * 1024);
    const std::string value(200, 'y');
    int stored = 0;
    while (stored < 100000 && dbm_store(db, D(Key(stored)), D(value), DBM_REPLACE) == 0) ++stored;
    CHILD_EXPECT(stored > 0 && stored < 100000);
    CHILD_EXPECT(errno == EFBIG);
    for (int i = 0; i < stored; ++i) {
      datum got = dbm_fetch(db, D(Key(i)));
      CHILD_EXPECT(got.dptr != nullptr && std::string(got.dptr, got.dsize) == value);
    }
    SetFileSizeLimit(RLIM_INFINITY);
    dbm_clearerr(db);
    CHILD_EXPECT(dbm_store(db, D("after"), D(value), DBM_REPLACE) == 0);
    dbm_close(db);
  });
}

}  // namespace
