// One handle used by many threads at once: fetches, counts and walks in
// parallel with one thread storing, deleting and reorganizing through the
// same handle. Every answer is checked against the storing thread's log
// (tests/support/sharing_model.h), and kesh_errno stays each thread's own.
//
// The threads run in a child process under an alarm, so that a handle that
// is not safe under threads shows as a failure that says so (a fault, a
// sanitizer's report, a hang), not as a crashed or hung test program.
// KESH_SHARING_ROUNDS=N runs N rounds of other seeds.
#include <atomic>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>
#include <kesh/view.h>

#include "native/examine.h"
#include "support/native_records.h"
#include "support/sharing_children.h"
#include "support/sharing_features.h"
#include "support/sharing_model.h"
#include "support/sharing_workload.h"
#include "support/temp_dir.h"

namespace {

using namespace kesh_test::sharing;

int EnvOr(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

struct Threads {
  const char *name;
  int readers;
  uint32_t keys;
  int changes;
  uint32_t reorganize_every;
  int block_size;
};

void PrintTo(const Threads &t, std::ostream *out) { *out << t.name; }

class OneHandle : public ::testing::TestWithParam<Threads> {};

void RunRound(const Threads &t, uint32_t seed) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("threads.kesh");
  SharedArena arena(1 + t.readers, 1u << 20);
  Children children;
  const pid_t child = children.Start([&] {
    Lane wlane = arena.lane(0);
    kesh_db db = OpenWriter(path, KESH_OPEN_NEW, wlane, t.block_size);
    if (db == nullptr) return 3;
    WriterPlan wplan;
    wplan.seed = seed;
    wplan.keys = t.keys;
    wplan.reorganize_every = t.reorganize_every;
    Writer writer(db, wlane, path, wplan);
    for (uint32_t k = 0; k < t.keys / 4; ++k)
      if (!writer.Insert(k)) return 4;
    std::vector<std::thread> readers;
    for (int r = 0; r < t.readers; ++r) {
      readers.emplace_back([&, r] {
        ReaderPlan plan;
        plan.seed = seed * 31 + static_cast<uint32_t>(r);
        plan.keys = t.keys;
        ReadUntilStopped(db, arena.lane(1 + r), plan, arena.stop());
      });
    }
    int status = 0;
    for (int i = 0; i < t.changes; ++i)
      if (!writer.Step()) {
        status = 4;
        break;
      }
    arena.stop().store(1);
    for (auto &th : readers) th.join();
    kesh_close(db);
    return status;
  });
  const ChildEnd end = children.Wait(child);
  Lane wlane = arena.lane(0);
  ASSERT_TRUE(end.ok()) << "the process whose threads share one handle " << end.Describe()
                        << (wlane.note().empty() ? "" : ": " + wlane.note())
                        << (end.exited && end.status != 4 ? " (a sanitizer's report above?)" : "")
                        << ". One handle is not safe under threads yet, or a call of one thread broke another's.";

  Verdict verdict;
  History history(State{}, arena.epoch());
  history.AddWriterLane(wlane, std::nullopt, &verdict);
  for (int r = 0; r < t.readers; ++r) {
    Verdict v;
    history.Check(arena.lane(1 + r), "thread " + std::to_string(r + 1), &v);
    verdict.Merge(v);
  }
  std::printf("seed %u: %zu changes through the shared handle; %llu reorganizes\n  %s\n", seed, history.size(),
              static_cast<unsigned long long>(wlane.head().figures[kReorganizes]), verdict.Text().c_str());
  EXPECT_TRUE(verdict.ok()) << verdict.Text();
  EXPECT_LE(verdict.busy * 100, verdict.answers()) << "more than 1% of the reads were refused as busy";
  EXPECT_GT(verdict.walks, 0u);
  EXPECT_EQ(kesh_test::NativeRecords(path), Spelled(history.Final()));
}

TEST_P(OneHandle, ThreadsReadWhileAThreadChanges) {
  if (!MissingFeatures().empty()) std::printf("%s\n", MissingFeatures().c_str());
  const int rounds = EnvOr("KESH_SHARING_ROUNDS", 1);
  for (int r = 0; r < rounds && !HasFailure(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r + 1));
    RunRound(GetParam(), static_cast<uint32_t>(r + 1));
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, OneHandle,
                         ::testing::Values(Threads{"SixReaders", 6, 1500, 20000, 2500, 512},
                                           Threads{"TwoReadersLargeBlocks", 2, 800, 10000, 0, 4096}),
                         [](const auto &info) { return std::string(info.param.name); });

// kesh_errno is each thread's: threads whose calls fail in different ways
// on one handle (and one with no handle at all) each find their own code
// after their call, however the others' calls interleave. Only one thread
// reaches the engine, so this holds of any handle, shared safely or not.
TEST(KeshErrno, EachThreadKeepsItsOwn) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("errno.kesh");
  Children children;
  const pid_t child = children.Start([&] {
    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
    if (db == nullptr) return 3;
    const std::string key = "stored", content = "content", absent = "absent";
    if (kesh_store(db, Datum(key), Datum(content), KESH_STORE_REPLACE) != 0) return 3;
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    // Each thread: its call, the code it must leave, and a few yields for
    // the others to run before the code is read again.
    struct Case {
      int expected;
      std::function<bool()> call;  // true when the call failed as it should
    };
    const std::vector<Case> cases = {
        {KESH_ERR_NOT_FOUND, [&] { return kesh_fetch(db, Datum(absent)).dptr == nullptr; }},
        {KESH_ERR_BAD_ARG, [&] { return kesh_store(db, Datum(key), Datum(content), 7) == -1; }},
        {KESH_ERR_BAD_ARG, [&] { return kesh_fetch(nullptr, Datum(key)).dptr == nullptr; }},
        {KESH_ERR_NO_FILE,
         [&] { return kesh_open((path + ".missing").c_str(), 0, KESH_OPEN_READ, 0, nullptr) == nullptr; }},
        {KESH_ERR_BLOCK_SIZE,
         [&] { return kesh_open((path + ".odd").c_str(), 1000, KESH_OPEN_NEW, 0664, nullptr) == nullptr; }},
    };
    std::vector<std::thread> threads;
    for (const Case &c : cases) {
      threads.emplace_back([&, c] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 3000; ++i) {
          if (!c.call()) {
            ++wrong;
            continue;
          }
          if (kesh_errno != c.expected) ++wrong;
          for (int y = 0; y < 3; ++y) std::this_thread::yield();
          if (kesh_errno != c.expected) ++wrong;
        }
      });
    }
    go.store(true);
    for (auto &t : threads) t.join();
    kesh_close(db);
    return wrong.load() == 0 ? 0 : 5;
  });
  const ChildEnd end = children.Wait(child);
  EXPECT_TRUE(end.ok()) << "the threads " << end.Describe() << " (status 5: a thread found another's kesh_errno)";
}

// On a writer's handle the inspection view follows the thread that changes:
// other threads' fetches leave the current bucket and the bucket cache as
// that thread's last change left them (they would otherwise write, at
// every fetch, the lines the changing thread's next lookup reads). A
// reading thread that fetched before any change does not keep the view.
TEST(InspectionView, FollowsTheChangingThreadOfAWritersHandle) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("view.kesh");
  kesh_db db = kesh_open(path.c_str(), 512, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  auto key = [](int i) { return "key " + std::to_string(i); };
  const std::string content = "content";
  constexpr int kKeys = 2000;  // many buckets, more than the cache's rows
  for (int i = 0; i < kKeys; ++i)
    ASSERT_EQ(kesh_store(db, Datum(key(i)), Datum(content), KESH_STORE_REPLACE), 0);
  auto fetch_all = [&](int *missing) {
    for (int i = 0; i < kKeys; ++i) {
      datum d = kesh_fetch(db, Datum(key(i)));
      if (d.dptr == nullptr) ++*missing;
      std::free(d.dptr);
    }
  };
  int missing = 0;
  std::thread early(fetch_all, &missing);  // the first fetches of the handle
  early.join();
  ASSERT_EQ(kesh_store(db, Datum(key(0)), Datum(content), KESH_STORE_REPLACE), 0);
  const int entry = kesh_view_current_entry(db);
  ASSERT_GE(entry, 0);
  const int rows = kesh_view_cache_size(db);
  const kesh_cache_row *cache = kesh_view_cache(db);
  ASSERT_NE(cache, nullptr);
  std::vector<int> before;
  for (int r = 0; r < rows; ++r) before.push_back(cache[r].address);

  std::thread reader(fetch_all, &missing);
  reader.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(kesh_view_current_entry(db), entry);
  cache = kesh_view_cache(db);
  ASSERT_NE(cache, nullptr);
  std::vector<int> after;
  for (int r = 0; r < rows; ++r) after.push_back(cache[r].address);
  EXPECT_EQ(after, before) << "another thread's fetches moved the bucket cache";
  kesh_close(db);
}

}  // namespace
