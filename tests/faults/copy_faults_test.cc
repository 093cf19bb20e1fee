// The online copy's target under failed file-system calls and the
// file-size limit: each failure is a clear error, nothing is left at the
// target's name (a target replaced keeps its old bytes) nor under a
// temporary name, and the source is untouched.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "faults/seam/fs_faults.h"
#include "support/copy_workload.h"
#include "support/native_handle.h"
#include "support/temp_dir.h"

namespace {

namespace faults = kesh_test::faults;
using faults::Action;
using faults::Call;
using kesh_test::D;

// Gives bare file names without the directory; "." and ".." are skipped by the iterator, so an
// empty directory gives an empty set.
std::set<std::string> Listing(const std::string &dir) {
  std::set<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string Bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Source and target live in separate directories, so faults watched on the target's directory stay
// off the source, and a listing there shows just what the copy left.
class CopyFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = source_dir_.File("src.kesh");
    kesh_db db = kesh_open(src_.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    // Some 1.5 MB: the image is written in many regions.
    for (int i = 0; i < 3000; ++i)
      ASSERT_EQ(kesh_store(db, D("k" + std::to_string(i)), D(std::string(400 + i % 100, 'v')),
                           KESH_STORE_REPLACE), 0);
    kesh_close(db);
    // Taken after the close, so that the bytes are those of a file no handle is still writing.
    src_bytes_ = Bytes(src_);
  }
  // The bytes are compared before the file is opened again. A failed ASSERT here returns from this
  // helper only; the calling test goes on.
  void ExpectSourceUntouched() {
    EXPECT_EQ(Bytes(src_), src_bytes_) << "the source changed";
    kesh_db db = kesh_open(src_.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    ASSERT_NE(db, nullptr);
    kesh_test::ExpectSound(db);
    EXPECT_EQ(kesh_count(db), 3000);
    kesh_close(db);
  }

  kesh_test::TempDir source_dir_, target_dir_;
  std::string src_, src_bytes_;
};

TEST_F(CopyFaults, AFailedCallLeavesNothingBehind) {
  struct Case {
    const char *what;
    faults::Fault fault;
    int error;  // kesh_errno; 0: the copy is made all the same
  } cases[] = {
      {"the target's open refused", {Call::kOpen, 1, Action::kFail, EACCES, false}, KESH_ERR_ACCESS},
      {"no room for the image", {Call::kGrow, 1, Action::kFail, ENOSPC, false}, KESH_ERR_NO_SPACE},
      {"the image past the size limit", {Call::kGrow, 1, Action::kFail, EFBIG, false}, KESH_ERR_FILE_SIZE},
      {"the disk full at the first write", {Call::kWrite, 1, Action::kFail, ENOSPC, true}, KESH_ERR_NO_SPACE},
      {"the disk full at the tenth write", {Call::kWrite, 10, Action::kFail, ENOSPC, true}, KESH_ERR_NO_SPACE},
      {"a write that fails", {Call::kWrite, 4, Action::kFail, EIO, false}, KESH_ERR_IO},
      {"a short write, taken up again", {Call::kWrite, 3, Action::kShortWrite, 0, false}, 0},
      {"the size set at the end", {Call::kTruncate, 1, Action::kFail, EIO, false}, KESH_ERR_IO},
      {"the image's flush", {Call::kFlush, 1, Action::kFail, EIO, false}, KESH_ERR_IO},
      {"the rename into place", {Call::kRename, 1, Action::kFail, EIO, false}, KESH_ERR_IO},
      {"the directory's flush", {Call::kDirFlush, 1, Action::kFail, EIO, false}, KESH_ERR_IO},
  };
  for (const bool replacing : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (replacing ? ", replacing a file" : ""));
      const std::string dest = target_dir_.File("dest.kesh");
      // The short-write case leaves a finished copy and the failed ones may leave the old bytes,
      // so each case starts by clearing the name; removing an absent file is no error.
      std::filesystem::remove(dest);
      if (replacing) std::ofstream(dest) << "the old bytes";
      kesh_db db = kesh_open(src_.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
      ASSERT_NE(db, nullptr);
      faults::Watch(target_dir_.path());
      // Armed once the source is open and disarmed before it is closed, so the fault can strike
      // only within kesh_copy.
      faults::Arm(c.fault);
      const int rc = kesh_copy(db, dest.c_str(), replacing ? KESH_COPY_REPLACE : 0);
      // Saved at once, since the later library calls, kesh_close among them, may change it.
      const int error = kesh_errno;
      const uint64_t injected = faults::Injected();
      faults::Disarm();
      faults::Unwatch();
      kesh_close(db);
      // Without this a case whose call was never reached would prove nothing.
      EXPECT_EQ(injected, 1u) << "the fault was not met";
      if (c.error == 0) {
        EXPECT_EQ(rc, 0) << "kesh_errno " << error;
        kesh_db copy = kesh_open(dest.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
        ASSERT_NE(copy, nullptr);
        kesh_test::ExpectSound(copy);
        EXPECT_EQ(kesh_count(copy), 3000);
        kesh_close(copy);
      } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(error, c.error);
        // The directory's flush follows the rename, when the old file is already replaced; its
        // bytes cannot be kept, so even a replacing copy is expected to leave the directory empty.
        if (replacing && c.fault.call != Call::kDirFlush) {
          EXPECT_EQ(Listing(target_dir_.path()), std::set<std::string>{"dest.kesh"});
          EXPECT_EQ(Bytes(dest), "the old bytes");
        } else {
          EXPECT_EQ(Listing(target_dir_.path()), std::set<std::string>{});
        }
      }
      ExpectSourceUntouched();
    }
  }
}

// The real limit (RLIMIT_FSIZE) in a child, whose SIGXFSZ is ignored as a
// program that wants the error rather than the signal does.
TEST_F(CopyFaults, TheFileSizeLimitIsAClearError) {
  const std::string dest = target_dir_.File("dest.kesh");
  const pid_t pid = ::fork();
  // The child leaves by _exit on every path: a normal return would run the fixture's destructors
  // and remove the directories the parent still checks.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 256 KiB is 262144 bytes, while the 3000 values alone take 1348500, so the image cannot fit.
    // The parent's own limit is unchanged.
    struct rlimit limit = {256 * 1024, 256 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    kesh_db db = kesh_open(src_.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    if (db == nullptr) _exit(3);
    if (kesh_copy(db, dest.c_str(), 0) != -1) _exit(4);
    // The offset of 10 keeps error codes apart from the 3 and 4 above.
    _exit(kesh_errno == KESH_ERR_FILE_SIZE ? 0 : 10 + kesh_errno);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to read, so this is settled first.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "exit 10 + kesh_errno, or 3, 4";
  EXPECT_EQ(Listing(target_dir_.path()), std::set<std::string>{});
  ExpectSourceUntouched();
}

}  // namespace
