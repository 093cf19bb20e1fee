// Batches beside readers: a writer process commits batches whose changes
// are tied together, readers in other processes (several threads each)
// check that no answer shows part of one; then the writer is killed at a
// random moment (in a batch, in its commit or between them) and a second
// writer recovers the file and goes on.
//
// Batch i stores every tied key k0..k(kTied-1) with content i (its length
// and filler depend on i, so that records move and free space as the
// batches go), and stores the extra keys e0..e(kExtra-1) when i is odd,
// deletes them when i is even. So in every committed state all tied keys
// hold one number and the count is kTied or kTied + kExtra; a reader that
// saw content i of one key must see i or later in every key it reads
// afterwards. Some batches are large enough to need an overflow record.
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "native/examine.h"
#include "support/sharing_children.h"
#include "support/temp_dir.h"

namespace {

using namespace kesh_test::sharing;

constexpr uint32_t kTied = 400, kExtra = 50;

datum Datum(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }
std::string Tied(uint32_t j) { return "k" + std::to_string(j); }
std::string Extra(uint32_t j) { return "e" + std::to_string(j); }

// Content i: its number, then filler whose length and byte follow from i
// (every third batch about 1.5 KiB a record: a batch of them passes the
// journal ring).
std::string Content(uint32_t i) {
  char head[16];
  std::snprintf(head, sizeof head, "%010u;", i);
  const size_t filler = i % 3 == 0 ? 1500 + i % 97 : 8 + i % 41;
  return std::string(head) + std::string(filler, static_cast<char>('a' + i % 26));
}
// The number of a content, or -1 when it is no content of any batch.
long long NumberOf(const char *p, int n) {
  if (n < 11 || p[10] != ';') return -1;
  const uint32_t i = static_cast<uint32_t>(std::strtoul(std::string(p, 10).c_str(), nullptr, 10));
  return Content(i) == std::string(p, static_cast<size_t>(n)) ? i : -1;
}

// Shared with the children: the readers' stop and their first problem.
struct Shared {
  std::atomic<int> stop{0};
  std::atomic<int> readers_ready{0};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> busy{0};  // reads refused as busy (the bound of retries)
  std::atomic<uint32_t> committed{0};  // the last batch a writer committed
  char problem[256];
};

bool Commit(kesh_db db, uint32_t i) {
  if (kesh_begin(db) != 0) return false;
  const std::string c = Content(i);
  for (uint32_t j = 0; j < kTied; ++j)
    if (kesh_store(db, Datum(Tied((j * 7919 + i) % kTied)), Datum(c), KESH_STORE_REPLACE) != 0) return false;
  for (uint32_t j = 0; j < kExtra; ++j) {
    if (i % 2 == 1) {
      if (kesh_store(db, Datum(Extra(j)), Datum(c), KESH_STORE_REPLACE) != 0) return false;
    } else if (kesh_delete(db, Datum(Extra(j))) != 0 && kesh_errno != KESH_ERR_NOT_FOUND) {
      return false;
    }
  }
  return kesh_commit(db) == 0;
}

// A reader thread: fetches of tied keys in random order never go back,
// counts are those of whole batches, walks meet only whole contents.
void Read(kesh_db db, Shared *shared, uint32_t seed) {
  std::mt19937 rng(seed);
  long long last = 0;
  auto problem = [&](const std::string &text) {
    int expected = 0;
    if (shared->stop.compare_exchange_strong(expected, 2))
      std::snprintf(shared->problem, sizeof shared->problem, "%s", text.c_str());
  };
  while (shared->stop.load() == 0) {
    const uint32_t what = rng() % 64;
    if (what == 0) {
      const long long n = kesh_count(db);
      if (n >= 0 && n != kTied && n != kTied + kExtra)
        problem("count " + std::to_string(n) + ": part of a batch");
    } else if (what == 1) {
      struct Walk {
        long long bad = -2;
        static int Visit(void *arg, datum, datum c) {
          if (NumberOf(c.dptr, c.dsize) < 0) static_cast<Walk *>(arg)->bad = c.dsize;
          return 0;
        }
      } walk;
      if (kesh_walk(db, Walk::Visit, &walk) == 0 && walk.bad != -2)
        problem("a walk met a content of no batch (" + std::to_string(walk.bad) + " bytes)");
    } else {
      const std::string key = Tied(rng() % kTied);
      datum d = kesh_fetch(db, Datum(key));
      if (d.dptr == nullptr) {
        if (kesh_errno != KESH_ERR_BUSY) problem(key + " missing: " + kesh_strerror(kesh_errno));
        shared->busy.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const long long v = NumberOf(d.dptr, d.dsize);
      std::free(d.dptr);
      if (v < 0) {
        problem(key + ": a content of no batch");
      } else if (v < last) {
        problem(key + " holds batch " + std::to_string(v) + " after batch " + std::to_string(last) +
                " was seen: part of a batch");
      }
      last = std::max(last, v);
    }
    shared->reads.fetch_add(1, std::memory_order_relaxed);
  }
}

TEST(BatchesBesideReaders, NoReaderSeesPartOfABatchAcrossAKilledWriter) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("batches.kesh");
  {
    kesh_db db = kesh_open(path.c_str(), 512, KESH_OPEN_NEW, 0664, nullptr);
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    ASSERT_TRUE(Commit(db, 0)) << kesh_strerror(kesh_errno);
    kesh_close(db);
  }
  void *mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Shared *shared = new (mem) Shared();
  Children children;
  constexpr int kReaders = 2, kThreads = 2;
  std::vector<pid_t> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(children.Start([&, r] {
      kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
      if (db == nullptr) return 3;
      shared->readers_ready.fetch_add(1);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) threads.emplace_back(Read, db, shared, 97u * r + t + 1);
      for (auto &th : threads) th.join();
      kesh_close(db);
      return shared->stop.load() == 2 ? 5 : 0;
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return shared->readers_ready.load() == kReaders; }, 60));

  // The first writer commits batches until it is killed.
  const pid_t first = children.Start([&] {
    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
    if (db == nullptr) return 3;
    for (uint32_t i = 1;; ++i) {
      if (!Commit(db, i)) return 4;
      shared->committed.store(i);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return shared->committed.load() >= 20 || shared->stop.load() != 0; }, 60));
  std::mt19937 rng(static_cast<uint32_t>(::time(nullptr)));
  struct timespec pause {0, static_cast<long>(rng() % 20'000'000)};
  ::nanosleep(&pause, nullptr);
  children.Signal(first, SIGKILL);
  const ChildEnd first_end = children.Wait(first);
  EXPECT_FALSE(first_end.exited) << "the first writer " << first_end.Describe();
  const uint32_t committed = shared->committed.load();

  // Readers go on beside the killed writer's file; the second writer finds
  // every tied key at one batch (the last whole one) and goes on from it.
  const pid_t second = children.Start([&] {
    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
    if (db == nullptr) return 3;
    long long at = -1;
    for (uint32_t j = 0; j < kTied; ++j) {
      datum d = kesh_fetch(db, Datum(Tied(j)));
      const long long v = d.dptr != nullptr ? NumberOf(d.dptr, d.dsize) : -1;
      std::free(d.dptr);
      if (v < 0 || (at >= 0 && v != at)) return 6;
      at = v;
    }
    // The batch committed last before the kill is there; at most the one
    // being committed when it came is there too.
    if (at < committed || at > committed + 1) return 7;
    for (uint32_t i = static_cast<uint32_t>(at) + 1; i < static_cast<uint32_t>(at) + 60; ++i)
      if (!Commit(db, i)) return 4;
    kesh_close(db);
    return 0;
  });
  const ChildEnd second_end = children.Wait(second);
  EXPECT_TRUE(second_end.ok()) << "the second writer " << second_end.Describe()
                               << " (6: tied keys at different batches, 7: a committed batch lost)";
  int expected = 0;
  shared->stop.compare_exchange_strong(expected, 1);
  for (pid_t r : readers) {
    const ChildEnd end = children.Wait(r);
    EXPECT_TRUE(end.ok()) << "a reader " << end.Describe() << ": " << shared->problem;
  }
  EXPECT_GT(shared->reads.load(), 1000u);
  // A commit's apply lasts far less than a read's bound of retries.
  EXPECT_LE(shared->busy.load() * 100, shared->reads.load()) << "more than 1% of the fetches were refused as busy";
  std::printf("%u batches before the kill, %llu reads\n", committed,
              static_cast<unsigned long long>(shared->reads.load()));

  std::unique_ptr<kesh::examine::Examiner> ex;
  kesh::DamageRecord where;
  ASSERT_TRUE(kesh::examine::OpenExaminer(path, &ex, &where).ok());
  std::vector<std::string> problems;
  EXPECT_TRUE(kesh::examine::CheckStructure(*ex, &problems)) << problems.front();
  ::munmap(mem, sizeof(Shared));
}

// Threads of the writer's own handle read while another thread of it runs
// batches: each read waits for the batch's change in progress (none faults
// or reads a change half made), and sees the batch as far as it went: the
// count is always that of a whole change of the batch.
TEST(BatchesBesideReaders, ThreadsOfTheBatchsHandleReadBetweenItsChanges) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("own.kesh");
  kesh_db db = kesh_open(path.c_str(), 512, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
  ASSERT_TRUE(Commit(db, 0)) << kesh_strerror(kesh_errno);
  std::atomic<int> stop{0};
  std::atomic<long long> bad{-1};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t + 1);
      while (stop.load() == 0) {
        if (rng() % 16 == 0) {
          const long long n = kesh_count(db);
          if (n >= 0 && (n < kTied || n > kTied + kExtra)) bad.store(n);
        } else {
          datum d = kesh_fetch(db, Datum(Tied(rng() % kTied)));
          if (d.dptr == nullptr || NumberOf(d.dptr, d.dsize) < 0) bad.store(d.dptr == nullptr ? -2 : -3);
          std::free(d.dptr);
        }
        reads.fetch_add(1);
      }
    });
  }
  for (uint32_t i = 1; i <= 60; ++i) {
    if (i % 5 == 0) {
      // An aborted batch: dropped under the readers.
      ASSERT_EQ(kesh_begin(db), 0);
      for (uint32_t j = 0; j < kTied; ++j)
        ASSERT_EQ(kesh_store(db, Datum(Tied(j)), Datum(Content(1000 + i)), KESH_STORE_REPLACE), 0);
      ASSERT_EQ(kesh_abort(db), 0);
      continue;
    }
    ASSERT_TRUE(Commit(db, i)) << kesh_strerror(kesh_errno);
  }
  stop.store(1);
  for (auto &th : threads) th.join();
  EXPECT_EQ(bad.load(), -1) << "-2: a tied key missing, -3: a content of no change, else a count";
  EXPECT_GT(reads.load(), 100u);
  kesh_close(db);
}

}  // namespace
