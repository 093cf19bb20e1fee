// Readers beside a writer that is killed (SIGKILL) at random moments, again
// and again: in the middle of stores, deletes, splits, growth and
// reorganizes. The readers stay open throughout. While no writer lives they
// must answer with the state as of the last whole change (the change the
// writer died in is whole or absent, as the next writer finds it); each new
// writer opens beside them, recovers, and they must go on seeing its
// changes. No reader may fault, hang or answer anything the model forbids
// (tests/support/sharing_model.h).
//
// KESH_SHARING_KILLS sets the number of kills (default: a short run).
#include <signal.h>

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

constexpr uint32_t kKeys = 1000;

int Kills() {
  const char *v = std::getenv("KESH_SHARING_KILLS");
  return v != nullptr && *v != '\0' ? std::atoi(v) : 25;
}

// A writer session in a child: opens (logging the open and, after a kill,
// what the change in flight left), marks the lane's counter with `round`,
// then makes `changes` changes and closes (0: changes until it is killed).
int Session(const std::string &path, Lane lane, uint32_t round, uint32_t first_value, int changes, int flags) {
  kesh_db db = OpenWriter(path, flags, lane);
  if (db == nullptr) return 3;
  WriterPlan plan;
  plan.seed = round + 1;
  plan.keys = kKeys;
  plan.first_value = first_value;
  plan.reorganize_every = 350;
  Writer w(db, lane, path, plan);
  if (changes == 0 && round > 0) {
    // Most sessions begin with the reorganize, so that kills land in it too.
    if (round % 4 == 0 && !w.Reorganize()) return 4;
  }
  if (flags == KESH_OPEN_NEW)
    for (uint32_t k = 0; k < kKeys / 2; ++k)
      if (!w.Insert(k)) return 4;
  lane.head().counter.store(round, std::memory_order_release);
  for (int i = 0; changes == 0 || i < changes; ++i)
    if (!w.Step()) return 4;
  kesh_close(db);
  return 0;
}

TEST(KilledWriter, ReadersKeepTheLastWholeChangeAndFollowTheNextWriter) {
  if (!MissingFeatures().empty()) std::printf("%s\n", MissingFeatures().c_str());
  kesh_test::TempDir dir;
  const std::string path = dir.File("killed.kesh");
  // Reader processes: one handle shared by three threads; two handles, a
  // thread on each.
  Fleet fleet(path, 5, 1u << 21);  // entries a lane: room for a busy run (64 MiB each)
  Lane wlane = fleet.writer_lane();
  Children &children = fleet.children();

  // The file, made and filled by a writer that closes.
  pid_t w = children.Start([&] { return Session(path, wlane, 0, 1, 200, KESH_OPEN_NEW); });
  ChildEnd end = children.Wait(w);
  ASSERT_TRUE(end.ok()) << "the first writer " << end.Describe() << ": " << wlane.note();

  ReaderPlan rplan;
  rplan.keys = kKeys;
  rplan.burst = 50;
  rplan.pause_us = 300;
  // Fewer walks than the default: each logs every key it meets, and on a
  // slow or busy machine the run lasts long enough for walks to fill a
  // reader's log before the last writer comes (a full log stops the
  // reader, and the test would find it never saw that writer).
  rplan.walk = 1;
  rplan.walk_all = 1;
  fleet.StartReaders(1, 3, rplan);
  fleet.StartReaders(2, 2, rplan);
  std::string why;
  if (!fleet.WaitReadersReady(&why)) {
    Verdict ignored;
    fleet.StopReaders(&ignored);
    FAIL() << "the readers could not open the closed file: " << why;
  }

  std::mt19937 rng(2024);
  const int kills = Kills();
  std::vector<std::pair<uint64_t, uint64_t>> dead;  // from each kill to the next open's start
  uint64_t in_flight = 0;
  for (int round = 1; round <= kills; ++round) {
    const uint32_t first_value = NextValue(wlane);
    const uint64_t before = NowNs();
    w = children.Start([&] { return Session(path, wlane, static_cast<uint32_t>(round), first_value, 0, KESH_OPEN_CREATE); });
    if (!dead.empty()) dead.back().second = before;
    bool ended = false;
    const bool opened = WaitFor([&] {
      return wlane.head().counter.load(std::memory_order_acquire) == static_cast<uint32_t>(round) ||
             (ended = children.Ended(w, &end));
    }, 60);
    if (ended || !opened) {
      Verdict ignored;
      fleet.StopReaders(&ignored);
      if (!ended) end = children.Wait(w);
      FAIL() << "round " << round << ": the writer beside the readers " << end.Describe() << ": " << wlane.note()
             << (wlane.note().find("in use") != std::string::npos ? " (readers hold the writer off: readers beside "
                                                                    "the writer are not there yet)"
                                                                  : "");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + rng() % 25000));
    children.Signal(w, SIGKILL);
    end = children.Wait(w);
    ASSERT_EQ(end.signal, SIGKILL) << "round " << round << ": the writer " << end.Describe() << ": " << wlane.note();
    dead.emplace_back(NowNs(), ~uint64_t{0});
    const Entry &last = wlane.at(wlane.size() - 1);
    if (last.kind != kSession && last.kind != kProbe && last.outcome == kPending) ++in_flight;
    // A while with no writer at all: the readers read what the dead one left.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
  }

  // A last writer recovers, makes changes the readers must see, and closes.
  const uint32_t last_first = NextValue(wlane);
  const uint64_t last_begin = NowNs();
  if (!dead.empty()) dead.back().second = last_begin;
  w = children.Start([&] { return Session(path, wlane, static_cast<uint32_t>(kills + 1), last_first, 300, KESH_OPEN_CREATE); });
  end = children.Wait(w);
  EXPECT_TRUE(end.ok()) << "the last writer " << end.Describe() << ": " << wlane.note();
  // Every reading thread must come to see the last writer's changes (none
  // left on what a dead writer left). A loaded machine may keep a reader
  // off its processor for a while, so wait for each to get there (10 s at
  // most) rather than for a fixed time.
  std::vector<uint64_t> scanned(6, 0);
  std::vector<bool> seen(6, false);
  auto followed = [&](int l) {
    const Lane lane = fleet.arena().lane(l);
    for (const uint64_t n = lane.size(); !seen[l] && scanned[l] < n; ++scanned[l]) {
      const Entry &e = lane.at(scanned[l]);
      seen[l] = e.kind == kFetch && e.outcome == kFound && e.value >= last_first;
    }
    return bool(seen[l]);
  };
  WaitFor([&] {
    for (int l = 1; l <= 5; ++l)
      if (!followed(l)) return false;
    return true;
  }, 10);

  Verdict verdict;
  fleet.StopReaders(&verdict);
  History history(State{}, fleet.arena().epoch());
  history.AddWriterLane(wlane, std::nullopt, &verdict);
  fleet.CheckReaders(history, &verdict);
  uint64_t while_dead = 0;
  for (const auto &[from, to] : dead) while_dead += fleet.AnswersBetween(from, to);
  std::printf("%d kills, %llu in a change; %zu changes in all; %llu answers while no writer lived\n  %s\n", kills,
              static_cast<unsigned long long>(in_flight), history.size(), static_cast<unsigned long long>(while_dead),
              verdict.Text().c_str());
  EXPECT_TRUE(verdict.ok()) << verdict.Text();
  EXPECT_GT(while_dead, 0u) << "no reader answered while the writer was dead: the test did not test that";

  for (int l = 1; l <= 5; ++l)
    EXPECT_TRUE(followed(l)) << "reader lane " << l << " never saw a change of the last writer";

  EXPECT_EQ(kesh_test::NativeRecords(path), Spelled(history.Final()));
  std::unique_ptr<kesh::examine::Examiner> ex;
  kesh::DamageRecord where;
  ASSERT_TRUE(kesh::examine::OpenExaminer(path, &ex, &where).ok());
  std::vector<std::string> problems;
  EXPECT_TRUE(kesh::examine::CheckStructure(*ex, &problems)) << problems.front();
}

}  // namespace
