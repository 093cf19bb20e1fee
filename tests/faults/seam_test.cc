// The fault seam itself: what it counts, what each action does to the call,
// what the flush observer sees, and that it chains to the next definition
// (the C library, or the sanitizer's interceptor) both linked into a test
// and preloaded into a program.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faults/seam/fault_run.h"
#include "faults/seam/fs_faults.h"
#include "support/temp_dir.h"

namespace {

namespace faults = kesh_test::faults;
using faults::Action;
using faults::Call;

// Each test watches its own directory and leaves the seam as it found it.
class Seam : public ::testing::Test {
 protected:
  // The directory has to exist before Watch, which resolves the path it is given.
  void SetUp() override {
    watched_ = dir_.File("watched");
    outside_ = dir_.File("outside");
    ::mkdir(watched_.c_str(), 0755);
    ::mkdir(outside_.c_str(), 0755);
    faults::Watch(watched_);
  }
  // The seam's state belongs to the whole process, so a fault, watch or observer left behind would
  // reach into the next test.
  void TearDown() override {
    faults::Disarm();
    faults::Unwatch();
    faults::SetFlushObserver(nullptr);
  }
  int OpenIn(const std::string &dir, const char *name) {
    // There is no O_TRUNC, so a file that already exists keeps its bytes; a test that needs an
    // empty one must unlink it first.
    return ::open((dir + "/" + name).c_str(), O_RDWR | O_CREAT, 0644);
  }

  kesh_test::TempDir dir_;
  std::string watched_, outside_;
};

// One call of every class, made on a file or names in `dir`.
struct CallCase {
  const char *what;
  Call call;
  // Must make exactly one call of the class in `call`; preparing calls may fall in other classes,
  // as the open before a write does.
  std::function<void(const std::string &dir)> make;
};

// The cases run in turn on the same directory and find the files earlier ones left, so those that
// give a new name by linking first unlink it: an existing name would make the link fail with
// EEXIST.
std::vector<CallCase> OneOfEach() {
  auto file = [](const std::string &dir) { return ::open((dir + "/f").c_str(), O_RDWR | O_CREAT, 0644); };
  return {
      {"write", Call::kWrite, [=](const std::string &d) { int fd = file(d); EXPECT_EQ(::write(fd, "ab", 2), 2); ::close(fd); }},
      {"pwrite", Call::kWrite, [=](const std::string &d) { int fd = file(d); EXPECT_EQ(::pwrite(fd, "ab", 2, 8), 2); ::close(fd); }},
      {"fsync", Call::kFlush, [=](const std::string &d) { int fd = file(d); EXPECT_EQ(::fsync(fd), 0); ::close(fd); }},
      {"fdatasync", Call::kFlush, [=](const std::string &d) { int fd = file(d); EXPECT_EQ(::fdatasync(fd), 0); ::close(fd); }},
      {"msync", Call::kFlush, [=](const std::string &d) {
         int fd = file(d);
         // The file needs a page behind the mapping, or the store below would raise SIGBUS. This
         // call counts as a truncation and leaves the flush count to msync.
         ASSERT_EQ(::ftruncate(fd, 4096), 0);
         void *p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
         ASSERT_NE(p, MAP_FAILED);
         static_cast<char *>(p)[0] = 'x';
         EXPECT_EQ(::msync(p, 4096, MS_SYNC), 0);
         ::munmap(p, 4096);
         ::close(fd);
       }},
      {"fsync of the directory", Call::kDirFlush, [](const std::string &d) {
         // This open counts as kDirOpen, so the flush count stays at the one fsync.
         int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
         EXPECT_EQ(::fsync(fd), 0);
         ::close(fd);
       }},
      {"open of the directory", Call::kDirOpen, [](const std::string &d) {
         ::close(::open(d.c_str(), O_RDONLY | O_DIRECTORY));
       }},
      {"mkostemp", Call::kOpen, [](const std::string &d) {
         // mkostemp overwrites the six X characters in place, so it needs a writable buffer and
         // not a literal.
         std::string name = d + "/tmp-XXXXXX";
         int fd = ::mkostemp(name.data(), O_CLOEXEC);
         EXPECT_GE(fd, 0);
         ::close(fd);
       }},
      {"ftruncate", Call::kTruncate, [=](const std::string &d) { int fd = file(d); EXPECT_EQ(::ftruncate(fd, 100), 0); ::close(fd); }},
      {"truncate", Call::kTruncate, [=](const std::string &d) { ::close(file(d)); EXPECT_EQ(::truncate((d + "/f").c_str(), 10), 0); }},
      {"posix_fallocate", Call::kGrow, [=](const std::string &d) { int fd = file(d); EXPECT_EQ(::posix_fallocate(fd, 0, 8192), 0); ::close(fd); }},
      {"rename", Call::kRename, [=](const std::string &d) { ::close(file(d)); EXPECT_EQ(::rename((d + "/f").c_str(), (d + "/g").c_str()), 0); }},
      {"renameat", Call::kRename, [=](const std::string &d) { ::close(file(d)); EXPECT_EQ(::renameat(AT_FDCWD, (d + "/f").c_str(), AT_FDCWD, (d + "/g").c_str()), 0); }},
      {"link", Call::kRename, [=](const std::string &d) { ::close(file(d)); ::unlink((d + "/h").c_str()); EXPECT_EQ(::link((d + "/f").c_str(), (d + "/h").c_str()), 0); }},
      {"linkat of an O_TMPFILE file", Call::kRename, [](const std::string &d) {
         // The file starts without a name in the directory; the linkat below is what gives it one.
         int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR, 0644);
         ASSERT_GE(fd, 0);
         char proc[64];
         std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
         ::unlink((d + "/t").c_str());
         // The /proc entry is a symbolic link, and AT_SYMLINK_FOLLOW makes linkat link the open
         // file behind it instead of the entry itself.
         EXPECT_EQ(::linkat(AT_FDCWD, proc, AT_FDCWD, (d + "/t").c_str(), AT_SYMLINK_FOLLOW), 0);
         ::close(fd);
       }},
      {"unlink", Call::kRemove, [=](const std::string &d) { ::close(file(d)); EXPECT_EQ(::unlink((d + "/f").c_str()), 0); }},
      {"open", Call::kOpen, [=](const std::string &d) { ::close(file(d)); }},
  };
}

TEST_F(Seam, CountsEachClassOnlyUnderTheWatchedDirectory) {
  for (const CallCase &c : OneOfEach()) {
    SCOPED_TRACE(c.what);
    // Watching again sets the counts to zero, so what earlier cases did is not added to this one.
    faults::Watch(watched_);
    c.make(outside_);
    // Outside, every class must stay at zero. Inside, just the case's own class is checked,
    // because its preparing calls are rightly counted in others.
    for (int k = 0; k < faults::kCallClasses; ++k)
      EXPECT_EQ(faults::Count(static_cast<Call>(k)), 0u) << faults::CallName(static_cast<Call>(k));
    c.make(watched_);
    EXPECT_EQ(faults::Count(c.call), 1u);
  }
}

TEST_F(Seam, NamesGivenRelativeToADirectoryOrTheWorkingDirectoryCount) {
  int dirfd = ::open(watched_.c_str(), O_RDONLY | O_DIRECTORY);
  int fd = ::openat(dirfd, "r", O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(::renameat(dirfd, "r", dirfd, "s"), 0);
  ::close(dirfd);
  char *cwd = ::getcwd(nullptr, 0);
  // With the watched directory as working directory, the bare name "s" below can be recognised
  // only by resolving it against that directory.
  ASSERT_EQ(::chdir(watched_.c_str()), 0);
  EXPECT_EQ(::unlink("s"), 0);
  ASSERT_EQ(::chdir(cwd), 0);
  std::free(cwd);
  // The open of the directory and the openat of the file each count once, in separate classes.
  EXPECT_EQ(faults::Count(Call::kDirOpen), 1u);
  EXPECT_EQ(faults::Count(Call::kOpen), 1u);
  EXPECT_EQ(faults::Count(Call::kRename), 1u);
  EXPECT_EQ(faults::Count(Call::kRemove), 1u);
}

// The Nth write of a sequence of four, by fault: what each answered and
// what reached the file.
TEST_F(Seam, EachActionDoesWhatItSaysToTheNthCallOnly) {
  struct Case {
    const char *text;
    std::vector<ssize_t> answers;  // of the four two-byte writes
    int error;                     // errno after the first refused one
    uint64_t injected;
    // Holes are shown as spaces. With write:3:short, "aa" and "bb" land whole, one "c" lands at
    // offset 4, and "dd" goes to offset 6, which leaves byte 5 a hole: "aabbc dd". With the sticky
    // fault, writes 2 to 4 all fail, so three are injected and the file ends after "aa".
    const char *file;              // what the file holds afterwards
  } cases[] = {
      {"write:2:fail:EIO", {2, -1, 2, 2}, EIO, 1, "aa  ccdd"},
      {"write:2:fail:ENOSPC:sticky", {2, -1, -1, -1}, ENOSPC, 3, "aa"},
      {"write:3:short", {2, 2, 1, 2}, 0, 1, "aabbc dd"},
      {"write:1:fail:EINTR", {-1, 2, 2, 2}, EINTR, 1, "  bbccdd"},
      {"flush:1:fail:EIO", {2, 2, 2, 2}, 0, 0, "aabbccdd"},  // another class
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    faults::Fault f;
    ASSERT_TRUE(faults::ParseFault(c.text, &f));
    EXPECT_EQ(faults::FaultText(f), c.text);
    // The file is removed so that bytes from the previous case cannot show through where a write
    // was refused.
    const std::string path = watched_ + "/w";
    ::unlink(path.c_str());
    int fd = OpenIn(watched_, "w");
    // The fault's N counts from Watch, so the count restarts here; otherwise the writes of the
    // case before would already have used up the number.
    faults::Watch(watched_);
    faults::Arm(f);
    int first_error = 0;
    for (int i = 0; i < 4; ++i) {
      const char bytes[2] = {static_cast<char>('a' + i), static_cast<char>('a' + i)};
      errno = 0;
      // Each write has its fixed offset, so a refused or short one leaves a gap and does not shift
      // those after it.
      ssize_t r = ::pwrite(fd, bytes, 2, 2 * i);
      EXPECT_EQ(r, c.answers[i]) << "write " << i + 1;
      if (r < 0 && first_error == 0) first_error = errno;
    }
    // Disarming keeps the number of injected faults, which is read just below.
    faults::Disarm();
    EXPECT_EQ(first_error, c.error);
    EXPECT_EQ(faults::Injected(), c.injected);
    char got[16] = {};
    ssize_t n = ::pread(fd, got, sizeof got, 0);
    for (ssize_t i = 0; i < n; ++i)
      if (got[i] == '\0') got[i] = ' ';
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), c.file);
    ::close(fd);
  }
}

TEST_F(Seam, GrowthAnswersItsErrorAsItsResultOthersInErrno) {
  int fd = OpenIn(watched_, "g");
  faults::Arm({Call::kGrow, 1, Action::kFail, EFBIG, false});
  // posix_fallocate returns the error number itself and does not report through errno, so the
  // injected error has to come back the same way.
  EXPECT_EQ(::posix_fallocate(fd, 0, 4096), EFBIG);
  EXPECT_EQ(::posix_fallocate(fd, 0, 4096), 0);
  faults::Arm({Call::kTruncate, 1, Action::kFail, EFBIG, false});
  errno = 0;
  EXPECT_EQ(::ftruncate(fd, 1 << 20), -1);
  EXPECT_EQ(errno, EFBIG);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  // The size comes from the second posix_fallocate; had the truncation been made, it would be
  // 1048576.
  EXPECT_EQ(st.st_size, 4096);  // the refused truncation did nothing
  faults::RefuseAllocation(true);
  EXPECT_EQ(::posix_fallocate(fd, 0, 8192), EOPNOTSUPP);
  faults::RefuseAllocation(false);
  // A call is counted whether it fails, passes or is refused: one of each was made here.
  EXPECT_EQ(faults::Count(Call::kGrow), 3u);
  ::close(fd);
}

TEST_F(Seam, AStopKillsTheProcessBeforeTheCall) {
  const std::string path = watched_ + "/stop";
  faults::Fault f{Call::kWrite, 3, Action::kStop};
  // The workload runs in a child because the armed stop kills the process that makes the call.
  faults::ChildOutcome run = faults::RunInChild(watched_, &f, [&](faults::StepLog &log) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    for (uint32_t i = 0; i < 5; ++i) {
      // Begin and End bracket the call, so a step that began without ending is the one in flight.
      // The third write is step 2; steps 0 and 1 are done by then.
      log.Begin(i);
      int r = static_cast<int>(::pwrite(fd, "x", 1, i));
      log.End(i, r, errno);
    }
  });
  EXPECT_TRUE(run.killed) << run.trouble;
  EXPECT_EQ(run.done.size(), 2u);
  ASSERT_TRUE(run.in_flight.has_value());
  EXPECT_EQ(*run.in_flight, 2u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Two one-byte writes arrived; the third, at offset 2, would have made the size 3.
  EXPECT_EQ(st.st_size, 2);
}

struct Flushed {
  int fd;
  uint64_t offset, length;
};
// The observer is a plain function pointer with no context argument, so the recorder finds its
// list through this global, which must be set before a watched flush.
std::vector<Flushed> *g_flushed;
void Record(int fd, uint64_t offset, uint64_t length) { g_flushed->push_back({fd, offset, length}); }

TEST_F(Seam, TheObserverSeesEachFlushThatSucceededWithItsRange) {
  std::vector<Flushed> flushed;
  g_flushed = &flushed;
  faults::SetFlushObserver(Record);
  int fd = OpenIn(watched_, "m");
  ASSERT_EQ(::ftruncate(fd, 5 * 4096), 0);
  // The mapping starts one page into the file, so that an offset within the mapping and one within
  // the file differ and a mix-up shows.
  char *p = static_cast<char *>(::mmap(nullptr, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096));
  ASSERT_NE(p, MAP_FAILED);
  p[2 * 4096] = 'x';
  ASSERT_EQ(::msync(p + 2 * 4096, 4096, MS_SYNC), 0);     // file offset 3 pages in
  ASSERT_EQ(::fdatasync(fd), 0);                           // the whole file
  // The number counts from Watch and not from Arm: the msync and the fdatasync were flushes 1 and
  // 2, so the fsync below is the third.
  faults::Arm({Call::kFlush, 3, Action::kFail, EIO, false});
  EXPECT_NE(::fsync(fd), 0);                               // refused: not seen
  int dirfd = ::open(watched_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::fsync(dirfd), 0);                            // a directory: not seen
  int other = OpenIn(outside_, "n");
  ASSERT_EQ(::fsync(other), 0);                            // not watched: not seen
  ASSERT_EQ(flushed.size(), 2u);
  // The mapping begins at 4096 and the flushed page lies 8192 into it, which gives 12288.
  EXPECT_EQ(flushed[0].offset, 3u * 4096);
  EXPECT_EQ(flushed[0].length, 4096u);
  struct stat a, b;
  // An msync has no descriptor of its own, so the one reported need not equal fd; comparing inodes
  // shows that it is the same file.
  ASSERT_EQ(::fstat(flushed[0].fd, &a), 0);
  ASSERT_EQ(::fstat(fd, &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // a descriptor on the mapped file
  EXPECT_EQ(flushed[1].fd, fd);
  EXPECT_EQ(flushed[1].length, 0u);
  ::munmap(p, 4 * 4096);
  ::close(fd);
  ::close(dirfd);
  ::close(other);
}

TEST(SeamChain, ForwardsToTheSanitizerRuntimeOrTheCLibrary) {
#if defined(__SANITIZE_ADDRESS__)
  // In a sanitized build the next definition must be the runtime's interceptor, since going
  // straight to the C library would skip its checks.
  const char *expected = "libasan";
#else
  const char *expected = "libc.so";
#endif
  // write and pwrite are intercepted by the sanitizer; fdatasync is not,
  // and goes to the C library in either build.
  for (const char *function : {"write", "pwrite"})
    EXPECT_NE(faults::NextInChain(function).find(expected), std::string::npos)
        << function << ": " << faults::NextInChain(function);
  EXPECT_NE(faults::NextInChain("fdatasync").find("libc.so"), std::string::npos);
}

#if defined(__SANITIZE_ADDRESS__)
// Through the seam, the sanitizer still checks what a call reads.
TEST_F(Seam, TheSanitizerStillChecksTheBufferOfAForwardedWrite) {
  int fd = OpenIn(watched_, "freed");
  // The death test makes the bad write in a child process, and the pattern requires the
  // sanitizer's own report, not just some crash.
  EXPECT_DEATH(
      {
        char *bytes = new char[8];
        delete[] bytes;
        (void)::pwrite(fd, bytes, 8, 0);
      },
      "heap-use-after-free");
  ::close(fd);
}
#endif

TEST(SeamText, RejectsMalformedFaults) {
  faults::Fault f;
  // Among these, N is 0 although it counts from 1, a fail lacks its errno, and a stop carries a
  // field it does not take.
  for (const char *bad : {"", "write", "write:0:stop", "write:x:stop", "disk:1:stop", "write:1:fail",
                          "write:1:fail:EWHAT", "write:1:fail:EIO:often", "write:1:stop:EIO"})
    EXPECT_FALSE(faults::ParseFault(bad, &f)) << bad;
}

// The shared object preloaded into a program of the build: it counts that
// program's calls, writes its report at exit, and stops it where armed.
TEST_F(Seam, PreloadedIntoAProgramItCountsAndStops) {
  // The program carries its own copy of the seam and its own counts, so this process stops
  // watching the directory.
  faults::Unwatch();
  const std::string dump = outside_ + "/dump";
  {
    FILE *f = std::fopen(dump.c_str(), "w");
    std::fputs("kesh-dump 1\nkey\tcontent\nkesh-dump end 1\n", f);
    std::fclose(f);
  }
  const std::string target = watched_ + "/loaded.kesh";
  // The run without a fault shows that a load makes exactly one rename, so arming the first rename
  // below is sure to hit it.
  faults::ProgramOutcome dry =
      faults::RunProgram("keshtool", {"load", target}, dump, watched_, nullptr, outside_);
  ASSERT_TRUE(dry.exited && dry.status == 0) << dry.out << dry.err;
  ASSERT_TRUE(dry.reported);
  EXPECT_GE(dry.counts[static_cast<int>(Call::kOpen)], 1u) << faults::CountsText(dry.counts);
  EXPECT_EQ(dry.counts[static_cast<int>(Call::kRename)], 1u) << faults::CountsText(dry.counts);
  EXPECT_EQ(dry.injected, 0u);
  ::unlink(target.c_str());
  faults::Fault stop{Call::kRename, 1, Action::kStop};
  faults::ProgramOutcome run =
      faults::RunProgram("keshtool", {"load", target}, dump, watched_, &stop, outside_);
  EXPECT_TRUE(run.killed);
  // The count survives the kill because the report is written just before the stop.
  EXPECT_EQ(run.injected, 1u);
  EXPECT_NE(::access(target.c_str(), F_OK), 0);  // the name was never given
}

}  // namespace
