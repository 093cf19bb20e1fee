// Readers beside one writer on a native file: handles of other processes,
// several handles of one process and several threads of one handle read
// while a writer process inserts, replaces (in place and elsewhere),
// deletes, splits buckets, grows the file and reorganizes it. Every answer
// is checked against the writer's log (tests/support/sharing_model.h): a
// fetch, a count or a walk answers only what the database held at some
// instant of the call, and no reader faults or hangs.
//
// A short seeded run is part of make check; KESH_SHARING_ROUNDS=N runs N
// rounds of other seeds (and KESH_SHARING_CHANGES the writer's changes per
// round) for the long form.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "native/examine.h"
#include "support/native_records.h"
#include "support/sharing_features.h"
#include "support/sharing_fleet.h"
#include "support/temp_dir.h"

namespace {

using namespace kesh_test::sharing;

int EnvOr(const char *name, int fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// The structure check of the file as a fresh process would open it.
void ExpectSoundFile(const std::string &path) {
  std::unique_ptr<kesh::examine::Examiner> ex;
  kesh::DamageRecord where;
  kesh::Status st = kesh::examine::OpenExaminer(path, &ex, &where);
  ASSERT_TRUE(st.ok()) << path << ": " << kesh_strerror(st.code());
  std::vector<std::string> problems;
  EXPECT_TRUE(kesh::examine::CheckStructure(*ex, &problems)) << problems.front();
}

// ---------------------------------------------------------------------
// One handle beside the writer, in step with it: after each change has
// returned, a read-only handle sees it; its walks give exactly the records.

class InStep : public ::testing::Test {
 protected:
  void Change(kesh_db writer, uint32_t key, uint32_t value, bool remove) {
    const std::string k = codec_.Key(key);
    if (remove) {
      if (kesh_delete(writer, Datum(k)) == 0) model_.erase(key);
    } else {
      ASSERT_EQ(kesh_store(writer, Datum(k), Datum(codec_.Content(key, value)), KESH_STORE_REPLACE), 0)
          << kesh_strerror(kesh_errno);
      model_[key] = value;
    }
  }
  void ExpectSees(kesh_db reader, uint32_t key, const std::string &when) {
    datum d = kesh_fetch(reader, Datum(codec_.Key(key)));
    const int code = kesh_errno;
    auto it = model_.find(key);
    if (it == model_.end()) {
      EXPECT_EQ(d.dptr, nullptr) << when << ": key " << key << " was deleted";
      if (d.dptr == nullptr) {
        EXPECT_EQ(code, KESH_ERR_NOT_FOUND) << when << ": " << kesh_strerror(code);
      }
    } else {
      ASSERT_NE(d.dptr, nullptr) << when << ": key " << key << ": " << kesh_strerror(code);
      EXPECT_EQ(std::string(d.dptr, d.dsize), codec_.Content(key, it->second)) << when << ": key " << key;
    }
    std::free(d.dptr);
  }
  void ExpectAll(kesh_db reader, const std::string &when) {
    EXPECT_EQ(kesh_test::WalkRecords(reader), Spelled(model_)) << when;
    if (kHaveCount) {
      EXPECT_EQ(Count(reader), static_cast<long long>(model_.size())) << when;
    }
  }

  const Codec &codec_ = MixedCodec();
  std::map<uint32_t, uint32_t> model_;
  kesh_test::TempDir dir_;
};

TEST_F(InStep, AReaderSeesEachChangeOnceItsCallReturned) {
  const std::string path = dir_.File("step.kesh");
  kesh_db writer = kesh_open(path.c_str(), 512, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(writer, nullptr) << kesh_strerror(kesh_errno);
  kesh_db reader = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(reader, nullptr) << "a read-only open beside a writer was refused: " << kesh_strerror(kesh_errno)
                             << ". Readers beside the writer are not there yet.";
  kesh_db late = nullptr;
  std::mt19937 rng(7);
  uint32_t value = 1;
  for (int i = 1; i <= 3000; ++i) {
    const uint32_t key = rng() % 700;
    ASSERT_NO_FATAL_FAILURE(Change(writer, key, value++, rng() % 4 == 0));
    const std::string when = "after change " + std::to_string(i);
    ExpectSees(reader, key, when);
    if (late != nullptr) ExpectSees(late, key, when + " (a handle opened later)");
    if (i % 1000 == 0) {
      ASSERT_EQ(kesh_reorganize(writer), 0) << kesh_strerror(kesh_errno);
      ExpectAll(reader, "after the reorganize at change " + std::to_string(i));
    } else if (i % 250 == 0) {
      ExpectAll(reader, when);
    }
    if (i == 1200) {
      late = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
      ASSERT_NE(late, nullptr) << kesh_strerror(kesh_errno);
    }
    if (HasFatalFailure() || ::testing::Test::HasFailure()) break;
  }
  // The writer goes; the readers keep the last state, and a writer that
  // opens while they are open is not held back by them.
  kesh_close(writer);
  ExpectAll(reader, "after the writer closed");
  writer = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  ASSERT_NE(writer, nullptr) << "a writer's open beside readers was refused: " << kesh_strerror(kesh_errno);
  for (uint32_t key = 0; key < 50; ++key) {
    ASSERT_NO_FATAL_FAILURE(Change(writer, key, value++, false));
    ExpectSees(reader, key, "after the second writer's change of key " + std::to_string(key));
  }
  ExpectAll(late, "after the second writer's changes");
  kesh_close(writer);
  kesh_close(late);
  kesh_close(reader);
  ExpectSoundFile(path);
}

// ---------------------------------------------------------------------
// Readers hammering beside a writer process.

struct ReaderGroup {
  int handles, threads;
};

struct Hammer {
  const char *name;
  std::vector<ReaderGroup> readers;  // one process each
  int block_size;
  uint32_t keys;
  int changes;
  uint32_t reorganize_every;
};

void PrintTo(const Hammer &h, std::ostream *out) { *out << h.name; }

class Hammering : public ::testing::TestWithParam<Hammer> {};

void RunRound(const Hammer &h, uint32_t seed, int changes) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("shared.kesh");
  int lanes = 0;
  for (const ReaderGroup &g : h.readers) lanes += g.threads;
  Fleet fleet(path, lanes, 1u << 20);
  Lane wlane = fleet.writer_lane();
  SharedArena &arena = fleet.arena();

  WriterPlan wplan;
  wplan.seed = seed;
  wplan.keys = h.keys;
  wplan.reorganize_every = h.reorganize_every;
  const pid_t writer = fleet.children().Start([&] {
    kesh_db db = OpenWriter(path, KESH_OPEN_NEW, wlane, h.block_size);
    if (db == nullptr) return 3;
    Writer w(db, wlane, path, wplan);
    // A prefill, so that the readers meet records from their first call.
    for (uint32_t k = 0; k < h.keys / 4; ++k)
      if (!w.Insert(k)) return 4;
    wlane.Mark(kLaneReady);
    while (arena.go().load() == 0 && arena.stop().load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (int i = 0; i < changes && arena.stop().load() == 0; ++i)
      if (!w.Step()) return 4;
    wlane.Mark(kLaneDone);
    kesh_close(db);
    return 0;
  });
  ChildEnd wend;
  bool writer_ended = false;
  ASSERT_TRUE(WaitFor([&] { return (wlane.state() & kLaneReady) || (writer_ended = fleet.children().Ended(writer, &wend)); }, 60))
      << "the writer did not open and fill the file within 60 s";
  ASSERT_FALSE(writer_ended) << "the writer " << wend.Describe() << ": " << wlane.note();

  ReaderPlan rplan;
  rplan.seed = seed;
  rplan.keys = h.keys;
  for (const ReaderGroup &g : h.readers) fleet.StartReaders(g.handles, g.threads, rplan);
  std::string why;
  if (!fleet.WaitReadersReady(&why)) {
    Verdict ignored;
    fleet.StopReaders(&ignored);
    fleet.children().Wait(writer);
    FAIL() << "readers beside the writer are not there yet: " << why;
  }
  arena.go().store(1);
  wend = fleet.children().Wait(writer);
  Verdict verdict;
  fleet.StopReaders(&verdict);
  EXPECT_TRUE(wend.ok()) << "the writer " << wend.Describe() << ": " << wlane.note();

  History history(State{}, arena.epoch());
  history.AddWriterLane(wlane, std::nullopt, &verdict);
  fleet.CheckReaders(history, &verdict);
  const auto &f = wlane.head().figures;
  std::printf("seed %u: %zu changes; file grew %llu times to %llu bytes, directory bits %llu to %llu, %llu reorganizes\n"
              "  answers: %s\n",
              seed, history.size(), static_cast<unsigned long long>(f[kFileGrowths]),
              static_cast<unsigned long long>(f[kLargestFile]), static_cast<unsigned long long>(f[kFirstDirBits]),
              static_cast<unsigned long long>(f[kLastDirBits]), static_cast<unsigned long long>(f[kReorganizes]),
              verdict.Text().c_str());
  EXPECT_TRUE(verdict.ok()) << verdict.Text();
  // Busy answers are allowed, as the bound of retries; this writer never
  // keeps one place changing so long that they should be common.
  EXPECT_LE(verdict.busy * 100, verdict.answers()) << "more than 1% of the reads were refused as busy";
  EXPECT_GT(verdict.fetches, 0u);
  EXPECT_GT(verdict.walks, 0u);

  // What the workload made the file go through, or the run tested less than
  // it says.
  EXPECT_GE(f[kFileGrowths], 2u) << "the file did not grow past two growth steps";
  EXPECT_GT(f[kLastDirBits], f[kFirstDirBits]) << "no directory split happened";
  if (h.reorganize_every) {
    EXPECT_GE(f[kReorganizes], 1u) << "no reorganize happened";
  }

  // What the readers saw is what the file holds.
  EXPECT_EQ(kesh_test::NativeRecords(path), Spelled(history.Final()));
  ExpectSoundFile(path);
}

TEST_P(Hammering, EveryAnswerIsOneTheDatabaseHeldDuringTheCall) {
  const Hammer &h = GetParam();
  const int rounds = EnvOr("KESH_SHARING_ROUNDS", 1);
  const int changes = EnvOr("KESH_SHARING_CHANGES", h.changes);
  if (!MissingFeatures().empty()) std::printf("%s\n", MissingFeatures().c_str());
  for (int r = 0; r < rounds && !HasFailure(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r + 1));
    RunRound(h, static_cast<uint32_t>(r + 1), changes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, Hammering,
    ::testing::Values(
        // Three processes: one handle shared by three threads, two handles
        // with a thread each, and a single-threaded one.
        Hammer{"ProcessesHandlesAndThreads", {{1, 3}, {2, 2}, {1, 1}}, 512, 1500, 6000, 1500},
        // Larger blocks: fewer, larger buckets, and records that share a
        // 64 KiB region with the buckets they are reached through.
        Hammer{"LargeBlocks", {{1, 2}, {1, 1}}, 4096, 1200, 4000, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
