// The online copy beside a writer at full speed: a writer process makes
// the steps of a seeded workload (copy_workload.h: replaces, inserts,
// deletes, batches, long records across regions, growth and splits, and in
// one test reorganizes) while copies are taken; every copy must pass the
// structure check and hold exactly one state the writer went through
// between the copy's start and its end. Then the faults of the parties: a
// copier killed mid-copy and mid-hold (the writer goes on, no hold stays),
// a writer killed during a copy (the copy is the state recovery gives).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "api/native_handle.h"
#include "native/copy.h"
#include "native/shared_area.h"
#include "support/copy_workload.h"
#include "support/native_handle.h"
#include "support/sharing_children.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::TempDir;
using namespace kesh_test::copy;
using kesh_test::sharing::Children;
using kesh_test::sharing::WaitFor;

// Shared with the writer process (an anonymous shared mapping).
struct Shared {
  std::atomic<uint64_t> done{0};   // steps the writer has finished
  std::atomic<uint64_t> begun{0};  // steps it has started
  std::atomic<int> stop{0};
  std::atomic<int> failed{0};
  std::atomic<int> pause{0};   // asked: the writer waits between two steps
  std::atomic<int> paused{0};  // it does
  char problem[256];
};

Shared *MakeShared() {
  void *m = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (m) Shared();
}

// The writer: the workload's steps as fast as they go, until told to stop.
int RunWriter(const std::string &file, const WorkloadOptions &options, Shared *shared) {
  kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
  if (db == nullptr) return 3;
  Workload w(options);
  if (!w.Fill(db)) return 5;
  while (shared->stop.load() == 0) {
    if (shared->pause.load() != 0) {
      shared->paused.store(1);
      while (shared->pause.load() != 0 && shared->stop.load() == 0) ::usleep(100);
      shared->paused.store(0);
      continue;
    }
    shared->begun.store(w.steps() + 1);
    if (!w.Step(db)) {
      std::snprintf(shared->problem, sizeof shared->problem, "step %llu refused: kesh_errno %d",
                    static_cast<unsigned long long>(w.steps()), kesh_errno);
      shared->failed.store(1);
      return 4;
    }
    shared->done.store(w.steps());
  }
  kesh_close(db);
  return 0;
}

// A copy taken, with the steps done before it began and begun by its end.
struct Taken {
  std::string path;
  uint64_t lo = 0, hi = 0;
};

// The copy must open, be sound and hold one state of [lo, hi].
void ExpectState(const Taken &t, const std::vector<Fingerprint> &states) {
  SCOPED_TRACE(t.path);
  kesh_db db = kesh_open(t.path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr) << "kesh_errno " << kesh_errno;
  kesh_test::ExpectSound(db);
  Fingerprint f;
  ASSERT_TRUE(FingerprintOf(db, &f)) << "kesh_errno " << kesh_errno;
  kesh_close(db);
  EXPECT_GE(StateIn(states, f, t.lo, t.hi), 0)
      << "the copy (" << f.count << " records) is no state from " << t.lo << " to " << t.hi;
}

// Copies by a read-only handle of this process while a writer process
// works; each copy checked against the states.
void CopiesBesideWriter(const WorkloadOptions &options, int copies) {
  TempDir dir;
  const std::string file = dir.File("live.kesh");
  Shared *shared = MakeShared();
  Children children;
  const pid_t writer = children.Start([&] { return RunWriter(file, options, shared); });
  ASSERT_TRUE(WaitFor([&] { return shared->done.load() > 3000 || shared->failed.load(); }, 60));
  kesh_db reader = kesh_open(file.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(reader, nullptr);
  std::vector<Taken> taken;
  int holds = 0, restarts = 0;
  for (int i = 0; i < copies; ++i) {
    Taken t{dir.File("copy" + std::to_string(i) + ".kesh")};
    t.lo = shared->done.load();
    kesh::native::CopyStats stats;
    kesh::Status st = reader->db->Copy(t.path, false, &stats);
    t.hi = shared->begun.load();
    ASSERT_TRUE(st.ok()) << "copy " << i << ": error " << st.code();
    holds += stats.holds;
    restarts += stats.restarts;
    taken.push_back(t);
    ::usleep(20000);
  }
  kesh_close(reader);
  shared->stop.store(1);
  ASSERT_TRUE(children.Wait(writer).ok()) << shared->problem;
  std::printf("%d copies beside %llu steps: %d holds asked, %d restarts\n", copies,
              static_cast<unsigned long long>(shared->done.load()), holds, restarts);
  const std::vector<Fingerprint> states = StatesOf(options, shared->done.load());
  for (const Taken &t : taken) ExpectState(t, states);
}

TEST(OnlineCopy, EveryCopyIsOneStateOfAWriterAtFullSpeed) {
  CopiesBesideWriter(WorkloadOptions{11, 0, 20000}, 8);
}

TEST(OnlineCopy, ReorganizeDuringCopiesStartsThemAgainOnTheNewFile) {
  CopiesBesideWriter(WorkloadOptions{12, 1500, 6000}, 8);
}

// The copier is the writer's own handle: another thread changes through
// it, and the hold is the handle's mutex.
TEST(OnlineCopy, ThroughTheWritersOwnHandle) {
  TempDir dir;
  const std::string file = dir.File("own.kesh");
  const WorkloadOptions options{13, 0, 8000};
  kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
  ASSERT_NE(db, nullptr);
  std::atomic<uint64_t> done{0}, begun{0};
  std::atomic<bool> stop{false}, failed{false};
  std::thread writer([&] {
    Workload w(options);
    while (!stop.load()) {
      begun.store(w.steps() + 1);
      if (!w.Step(db)) {
        failed.store(true);
        return;
      }
      done.store(w.steps());
    }
  });
  while (done.load() < 3000 && !failed.load()) ::usleep(1000);
  std::vector<Taken> taken;
  for (int i = 0; i < 5; ++i) {
    Taken t{dir.File("copy" + std::to_string(i) + ".kesh")};
    t.lo = done.load();
    const int rc = kesh_copy(db, t.path.c_str(), 0);
    t.hi = begun.load();
    EXPECT_EQ(rc, 0) << "kesh_errno " << kesh_errno;
    if (rc == 0) taken.push_back(t);
  }
  stop.store(true);
  writer.join();
  ASSERT_FALSE(failed.load());
  kesh_close(db);
  const std::vector<Fingerprint> states = StatesOf(options, done.load());
  for (const Taken &t : taken) ExpectState(t, states);
}

TEST(OnlineCopy, RefusesAnExistingPathUnlessToldAndNeverItsSource) {
  TempDir dir;
  const std::string file = dir.File("a.kesh"), other = dir.File("b.kesh");
  kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(kesh_store(db, kesh_test::D("k"), kesh_test::D("v"), KESH_STORE_REPLACE), 0);
  FILE *f = std::fopen(other.c_str(), "w");
  std::fputs("not yet a database", f);
  std::fclose(f);
  struct Case {
    const char *what;
    std::string path;
    int flags;
    int rc, error;
  } cases[] = {
      {"an existing file", other, 0, -1, KESH_ERR_EXISTS},
      {"its own file", file, KESH_COPY_REPLACE, -1, KESH_ERR_BAD_ARG},
      {"an unknown flag", dir.File("c.kesh"), 2, -1, KESH_ERR_BAD_ARG},
      {"a missing directory", dir.File("no/c.kesh"), 0, -1, KESH_ERR_NO_FILE},
      {"with replace", other, KESH_COPY_REPLACE, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kesh_copy(db, c.path.c_str(), c.flags), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(kesh_errno, c.error);
    }
  }
  kesh_close(db);
  kesh_db copy = kesh_open(other.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(kesh_test::Take(kesh_fetch(copy, kesh_test::D("k"))), "v");
  kesh_close(copy);
  // Nothing but the two files: no temporary left by the refusals.
  int entries = 0;
  for (const char *name : {"a.kesh", "b.kesh"}) entries += ::access(dir.File(name).c_str(), F_OK) == 0;
  EXPECT_EQ(entries, 2);
  std::string listing;
  FILE *ls = ::popen(("ls -A " + dir.path()).c_str(), "r");
  char line[256];
  while (std::fgets(line, sizeof line, ls) != nullptr) listing += line;
  ::pclose(ls);
  EXPECT_EQ(listing, "a.kesh\nb.kesh\n");
}

// The copy-hold word of the file, as the writer and copiers see it.
class HoldWord {
 public:
  explicit HoldWord(const std::string &file) {
    fd_ = ::open(file.c_str(), O_RDONLY);
    map_ = static_cast<const char *>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd_, 0));
  }
  ~HoldWord() {
    ::munmap(const_cast<char *>(map_), 8192);
    ::close(fd_);
  }
  uint64_t value() const {
    // The default block size: the shared area follows the header block.
    auto *w = reinterpret_cast<uint64_t *>(const_cast<char *>(map_) + 4096 + kesh::native::kSOffCopyHold);
    return std::atomic_ref<uint64_t>(*w).load();
  }

 private:
  int fd_ = -1;
  const char *map_ = nullptr;
};

// Copier processes killed at random moments of their copies, and while the
// writer holds for them: the writer goes on within the hold bound each
// time and the word is clear again.
TEST(OnlineCopy, AKilledCopierHoldsTheWriterBackNoLonger) {
  TempDir dir;
  const std::string file = dir.File("live.kesh");
  const WorkloadOptions options{14, 0, 20000};
  Shared *shared = MakeShared();
  Children children;
  const pid_t writer = children.Start([&] { return RunWriter(file, options, shared); });
  ASSERT_TRUE(WaitFor([&] { return shared->done.load() > 5000 || shared->failed.load(); }, 60));
  HoldWord word(file);
  std::mt19937 rng(7);
  int killed_holding = 0;
  for (int round = 0; round < 12; ++round) {
    const bool in_hold = round % 2 == 1;
    const pid_t copier = children.Start([&] {
      kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
      if (db == nullptr) return 3;
      for (int i = 0;; ++i) {
        const std::string path = dir.File("c" + std::to_string(round) + "-" + std::to_string(i));
        if (kesh_copy(db, path.c_str(), 0) != 0) return 4;
        ::unlink(path.c_str());
      }
    });
    if (in_hold) {
      // Until the writer is seen held for this copier (a hold may last less
      // than a millisecond: watched without a pause).
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (word.value() != kesh::native::kCopyHeld && std::chrono::steady_clock::now() < give_up) {
      }
      if (word.value() == kesh::native::kCopyHeld) ++killed_holding;
    } else {
      ::usleep(rng() % 20000);
    }
    children.Signal(copier, SIGKILL);
    children.Wait(copier);
    const uint64_t at_kill = shared->done.load();
    EXPECT_TRUE(WaitFor([&] { return shared->done.load() > at_kill + 10; }, 5))
        << "the writer did not go on after copier " << round << " was killed";
    EXPECT_TRUE(WaitFor([&] { return word.value() == 0; }, 5)) << "a hold stayed: " << word.value();
  }
  EXPECT_GT(killed_holding, 0) << "no copier was killed while the writer held for it";
  shared->stop.store(1);
  ASSERT_TRUE(children.Wait(writer).ok()) << shared->problem;
}

// A copier that may not write the file cannot ask the writer to hold: it
// copies when its passes end by themselves (a writer that pauses; one at
// full speed is paused by the scheduler now and then), else says
// KESH_ERR_BUSY and leaves nothing; either way the writer is never held.
// Run as children that give up root when the test has it (root may write
// any file).
TEST(OnlineCopy, ACopierWithoutWritePermissionNeverHoldsTheWriter) {
  TempDir dir;
  const std::string file = dir.File("live.kesh");
  const WorkloadOptions options{15, 0, 4000};
  Shared *shared = MakeShared();
  Children children;
  const pid_t writer = children.Start([&] { return RunWriter(file, options, shared); });
  ASSERT_TRUE(WaitFor([&] { return shared->done.load() > 2000 || shared->failed.load(); }, 60));
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  HoldWord word(file);
  std::atomic<bool> stop_watch{false}, ever_held{false};
  std::thread watch([&] {
    while (!stop_watch.load())
      if (word.value() != 0) ever_held.store(true);
  });
  // The child's answer: 0 copied, 1 busy, else 10 + what went wrong.
  auto copy_to = [&](const std::string &target) {
    return [&, target] {
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
      kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
      if (db == nullptr) return 11;
      if (kesh_copy(db, target.c_str(), 0) == 0) return 0;
      return kesh_errno == KESH_ERR_BUSY ? 1 : 20 + kesh_errno;
    };
  };
  std::vector<Taken> taken;
  for (int i = 0; i < 4; ++i) {
    Taken t{dir.File("running" + std::to_string(i) + ".kesh"), shared->done.load()};
    const kesh_test::sharing::ChildEnd end = children.Wait(children.Start(copy_to(t.path)));
    t.hi = shared->begun.load();
    ASSERT_TRUE(end.exited && end.status <= 1) << end.Describe();
    if (end.status == 0) taken.push_back(t);
    if (end.status == 1) {
      EXPECT_NE(::access(t.path.c_str(), F_OK), 0) << "a failed copy left its file";
    }
  }
  // The writer pauses between two changes: now the passes end. (A writer
  // stopped by a signal inside a change would leave its counters odd, and
  // no copy, nor a read-only open, could end before it went on.)
  shared->pause.store(1);
  ASSERT_TRUE(WaitFor([&] { return shared->paused.load() != 0; }, 60));
  Taken paused{dir.File("paused.kesh"), shared->done.load(), shared->begun.load()};
  const kesh_test::sharing::ChildEnd end = children.Wait(children.Start(copy_to(paused.path)));
  shared->pause.store(0);
  EXPECT_TRUE(end.ok()) << end.Describe();
  taken.push_back(paused);
  stop_watch.store(true);
  watch.join();
  shared->stop.store(1);
  ASSERT_TRUE(children.Wait(writer).ok()) << shared->problem;
  EXPECT_FALSE(ever_held.load()) << "the hold word was set";
  const std::vector<Fingerprint> states = StatesOf(options, shared->done.load());
  for (const Taken &t : taken) ExpectState(t, states);
}

// Whether a temporary of a copy into dir is there: the copy has begun.
bool CopyBegun(const std::string &dir) {
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".copy-") != std::string::npos) return true;
  return false;
}

// The size of a copy's temporary in dir, once it has one: the copier has
// read the source's size and reserved the image (its first pass begins).
uint64_t CopyReserved(const std::string &dir) {
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".copy-") == std::string::npos) continue;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(e.path(), ec);
    if (!ec) return size;
  }
  return 0;
}

// A reorganized file ends inside a 64 KiB region, and the writer's first
// new records after it go into that region's new part, past the end the
// copier read at the start of its pass. The region's first copy was short:
// its counter moving (or not) says nothing about the bytes it never took,
// and it must be copied again whole once the file has grown past it.
TEST(OnlineCopy, ARegionCopiedShortIsCopiedWholeOnceTheFileGrows) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::string file = dir.File("grows.kesh");
    const std::string late(3000 + 500 * round, 'L');
    // About 40 MB, so that the copier's first pass is long beside one store.
    kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    const std::string content(1000, 'c');
    for (int i = 0; i < 40000 + 7 * round; ++i)
      ASSERT_EQ(kesh_store(db, kesh_test::D("k" + std::to_string(i)), kesh_test::D(content),
                           KESH_STORE_REPLACE), 0);
    ASSERT_EQ(kesh_reorganize(db), 0);
    kesh_close(db);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_NE(st.st_size % 65536, 0) << "the file ends on a region's end: no short region";
    Shared *shared = MakeShared();
    Children children;
    const pid_t writer = children.Start([&] {
      kesh_db w = kesh_open(file.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
      if (w == nullptr) return 3;
      shared->begun.store(1);
      while (CopyReserved(dir.path()) == 0) {
      }
      if (kesh_store(w, kesh_test::D("late"), kesh_test::D(late), KESH_STORE_INSERT) != 0) return 4;
      shared->done.store(1);
      while (shared->stop.load() == 0) ::usleep(1000);
      kesh_close(w);
      return 0;
    });
    ASSERT_TRUE(WaitFor([&] { return shared->begun.load() != 0; }, 60));
    kesh_db reader = kesh_open(file.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    const std::string copy = dir.File("copy.kesh");
    kesh::native::CopyStats stats;
    const kesh::Status copied = reader->db->Copy(copy, false, &stats);
    kesh_close(reader);
    const bool stored_during = shared->done.load() != 0;
    shared->stop.store(1);
    ASSERT_TRUE(children.Wait(writer).ok());
    ASSERT_TRUE(copied.ok()) << "error " << copied.code();
    kesh_db c = kesh_open(copy.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    ASSERT_NE(c, nullptr) << "kesh_errno " << kesh_errno;
    kesh_test::ExpectSound(c);
    const std::string got = kesh_test::Take(kesh_fetch(c, kesh_test::D("late")));
    EXPECT_TRUE(got == late || got == "<none>") << got.size() << " bytes";
    EXPECT_EQ(kesh_test::Take(kesh_fetch(c, kesh_test::D("k39999"))), content);
    kesh_close(c);
    EXPECT_TRUE(stored_during) << "the store came after the copy";
  }
}

// The replaced word goes up just before a reorganize's rename: a copier
// that meets it while the name still leads to the same file has no new
// file to start on. It waits for the rename (or for the word to go back,
// after a failed rename) without counting a restart, and copies the file
// as it is when no writer lives to rename it (one killed between the two).
// Set by hand here, on an idle file.
TEST(OnlineCopy, AReplacedWordBeforeItsRenameIsNoNewFile) {
  struct Case {
    const char *what;
    bool writer_lives;
    int clear_after_ms;  // the word back to 0 then; -1: it stays
  } cases[] = {
      {"a rename that failed", true, 100},
      {"a writer killed before its rename", false, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.File("idle.kesh");
    kesh_db db = kesh_open(file.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 500; ++i)
      ASSERT_EQ(kesh_store(db, kesh_test::D("k" + std::to_string(i)), kesh_test::D("v"),
                           KESH_STORE_REPLACE), 0);
    kesh_close(db);
    Shared *shared = MakeShared();
    Children children;
    pid_t writer = -1;
    if (c.writer_lives) {
      writer = children.Start([&] {
        kesh_db w = kesh_open(file.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
        if (w == nullptr) return 3;
        shared->begun.store(1);
        while (shared->stop.load() == 0) ::usleep(1000);
        kesh_close(w);
        return 0;
      });
      ASSERT_TRUE(WaitFor([&] { return shared->begun.load() != 0; }, 60));
    }
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void *m = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    // The default block size: the shared area follows the header block.
    std::atomic_ref<uint64_t> word(
        *reinterpret_cast<uint64_t *>(static_cast<char *>(m) + 4096 + kesh::native::kSOffReplaced));
    word.store(1);
    kesh_db reader = kesh_open(file.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    std::thread clear([&] {
      if (c.clear_after_ms < 0) return;
      ::usleep(1000 * c.clear_after_ms);
      word.store(0);
    });
    const std::string copy = dir.File("copy.kesh");
    kesh::native::CopyStats stats;
    const kesh::Status st = reader->db->Copy(copy, false, &stats);
    clear.join();
    kesh_close(reader);
    ::munmap(m, 8192);
    ::close(fd);
    shared->stop.store(1);
    if (c.writer_lives) {
      ASSERT_TRUE(children.Wait(writer).ok());
    }
    ASSERT_TRUE(st.ok()) << "error " << st.code();
    EXPECT_EQ(stats.restarts, 0);
    kesh_db copied = kesh_open(copy.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    ASSERT_NE(copied, nullptr) << "kesh_errno " << kesh_errno;
    kesh_test::ExpectSound(copied);
    EXPECT_EQ(kesh_test::Take(kesh_fetch(copied, kesh_test::D("k499"))), "v");
    kesh_close(copied);
  }
}

// A writer killed while a copy runs: the copy is the file a killed writer
// left, which opens as recovery makes it, one state of the writer's.
TEST(OnlineCopy, AWriterKilledDuringTheCopy) {
  int killed_during = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const std::string file = dir.File("live.kesh");
    // 40 MB to copy: the kill comes while the copy runs.
    const WorkloadOptions options{static_cast<uint64_t>(20 + round), 0, 20000, 40000};
    Shared *shared = MakeShared();
    Children children;
    const pid_t writer = children.Start([&] { return RunWriter(file, options, shared); });
    ASSERT_TRUE(WaitFor([&] { return shared->done.load() > 4000 || shared->failed.load(); }, 60));
    kesh_db reader = kesh_open(file.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    ASSERT_NE(reader, nullptr);
    Taken t{dir.File("copy.kesh")};
    t.lo = shared->done.load();
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!CopyBegun(dir.path()) && std::chrono::steady_clock::now() < give_up) {
      }
      ::usleep(500 * round);
      children.Signal(writer, SIGKILL);
      killed.store(true);
    });
    kesh::native::CopyStats stats;
    const kesh::Status st = reader->db->Copy(t.path, false, &stats);
    const bool during = killed.load();
    killer.join();
    children.Wait(writer);
    t.hi = shared->begun.load();
    ASSERT_TRUE(st.ok()) << "error " << st.code();
    killed_during += during;
    kesh_close(reader);
    const std::vector<Fingerprint> states = StatesOf(options, t.hi);
    ExpectState(t, states);
    // And a writer's open of the copy recovers it without complaint.
    kesh_db w = kesh_open(t.path.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
    ASSERT_NE(w, nullptr) << "kesh_errno " << kesh_errno;
    kesh_test::ExpectSound(w);
    kesh_close(w);
  }
  std::printf("the writer was killed during %d of 4 copies\n", killed_during);
  EXPECT_GT(killed_during, 0);
}

}  // namespace
