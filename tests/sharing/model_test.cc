// The model that the tests of readers beside a writer trust: for a small
// history whose states are known, a table of answers that must be allowed
// and answers that must be refused (stale, from the future, torn, from
// another key, a walk with a key twice or one missing, a thread going back
// in time), and the resolution of a change the writer was killed in.
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "support/native_records.h"
#include "support/sharing_log.h"
#include "support/sharing_model.h"
#include "support/sharing_workload.h"
#include "support/temp_dir.h"

namespace {

using namespace kesh_test::sharing;

constexpr uint32_t kNone = 0xFFFFFFFFu;  // "absent" in the table

Entry Fetch(uint32_t key, uint64_t begin, uint64_t end, uint32_t value) {
  Entry e;
  e.kind = kFetch;
  e.key = key;
  e.begin = begin;
  e.end = end;
  e.value = value == kNone ? 0 : value;
  e.outcome = value == kNone ? kAbsent : kFound;
  return e;
}

Entry Count(uint64_t begin, uint64_t end, uint32_t n) {
  Entry e;
  e.kind = kCount;
  e.begin = begin;
  e.end = end;
  e.value = n;
  e.outcome = kFound;
  return e;
}

std::vector<Entry> Walk(uint64_t begin, uint64_t end, std::vector<uint32_t> keys, uint8_t outcome = kFound) {
  Entry head;
  head.kind = kWalk;
  head.begin = begin;
  head.end = end;
  head.extra = static_cast<uint32_t>(keys.size());
  head.outcome = outcome;
  if (outcome == kFailed) head.code = KESH_ERR_DAMAGED;
  std::vector<Entry> out{head};
  for (uint32_t k : keys) {
    Entry e;
    e.kind = kWalkKey;
    e.key = k;
    e.outcome = kFound;
    out.push_back(e);
  }
  return out;
}

// S0 {1: #100}; change 1 [10, 20] sets key 1 to #101; change 2 [30, 40]
// removes it; change 3 [50, 60] sets key 2 to #102; change 4 [70, 80] sets
// key 1 to #103; change 5 [90, 95] reorganizes.
History Small() {
  History h(State{{1, 100}});
  h.Set(10, 20, 1, 101);
  h.Remove(30, 40, 1);
  h.Set(50, 60, 2, 102);
  h.Set(70, 80, 1, 103);
  h.Nothing(90, 95, true);
  return h;
}

struct Case {
  const char *name;
  std::vector<Entry> answers;  // one thread's, in order
  bool allowed;
  const char *says = "";  // a piece of the first problem's text
};

std::vector<Entry> Cat(std::initializer_list<std::vector<Entry>> parts) {
  std::vector<Entry> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class ModelCases : public ::testing::TestWithParam<Case> {};

TEST_P(ModelCases, DecidesAsTheStatesSay) {
  const Case &c = GetParam();
  SharedArena arena(1, 256);
  Lane lane = arena.lane(0);
  for (const Entry &e : c.answers) ASSERT_TRUE(lane.Append(e));
  Verdict v;
  Small().Check(lane, "reader", &v);
  if (c.allowed) {
    EXPECT_TRUE(v.ok()) << v.Text();
  } else {
    ASSERT_FALSE(v.ok()) << "an answer the states forbid was allowed";
    EXPECT_NE(v.first.front().find(c.says), std::string::npos) << v.first.front();
  }
}

Entry Garbled(uint32_t key) {
  Entry e = Fetch(key, 0, 5, 0);
  e.outcome = kGarbled;
  e.extra = 17;
  return e;
}

Entry Failed(uint32_t key, uint8_t outcome) {
  Entry e = Fetch(key, 0, 5, 0);
  e.outcome = outcome;
  e.code = outcome == kBusy ? 0 : KESH_ERR_LOCKED;
  return e;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ModelCases,
    ::testing::Values(
        Case{"BeforeAnyChange", {Fetch(1, 0, 5, 100)}, true},
        Case{"FromTheFuture", {Fetch(1, 0, 5, 101)}, false, "allowed: content #100"},
        Case{"ChangeInFlightEitherWay", {Fetch(1, 15, 25, 100), Fetch(1, 15, 25, 101)}, true},
        Case{"ChangeInFlightOld", {Fetch(1, 15, 25, 100)}, true},
        Case{"ChangeInFlightNew", {Fetch(1, 15, 25, 101)}, true},
        Case{"StaleAfterTheChangeReturned", {Fetch(1, 25, 28, 100)}, false, "stored by change 0"},
        Case{"AbsentWhileRemoving", {Fetch(1, 35, 45, kNone)}, true},
        Case{"OldWhileRemoving", {Fetch(1, 35, 45, 101)}, true},
        Case{"StaleAfterTheRemoval", {Fetch(1, 45, 48, 101)}, false, "allowed: absent"},
        Case{"AnotherKeysContent", {Fetch(1, 85, 88, 102)}, false, "for key 2"},
        Case{"NeverStored", {Fetch(1, 85, 88, 999)}, false, "no change stored"},
        Case{"NeverStoredKeyAbsent", {Fetch(7, 0, 100, kNone)}, true},
        Case{"TornContent", {Garbled(1)}, false, "no change of the writer stored"},
        Case{"FailedRead", {Failed(1, kFailed)}, false, "Database is in use"},
        Case{"BusyIsCountedNotFaulted", {Failed(1, kBusy)}, true},
        // The thread saw #101 (state 1) while change 1 was in flight; its
        // next fetch, still inside change 1's interval, may not see #100.
        Case{"GoesBackInTime", {Fetch(1, 15, 16, 101), Fetch(1, 17, 18, 100)}, false, "went back in time"},
        Case{"OtherKeysDoNotPinTheFloor", {Fetch(2, 55, 56, 102), Fetch(1, 57, 58, kNone)}, true},
        Case{"CountBefore", {Count(0, 5, 1)}, true},
        Case{"CountWrong", {Count(0, 5, 0)}, false, "answered 0"},
        Case{"CountDuringRemoval", {Count(35, 45, 1), Count(35, 45, 0)}, true},
        Case{"CountGoesBack", {Count(35, 45, 0), Count(35, 45, 1)}, false, "a state before"},
        Case{"CountAtTheEnd", {Count(96, 99, 2)}, true},
        Case{"WalkWhole", Walk(0, 5, {1}), true},
        Case{"WalkMissesAStayingKey", Walk(0, 5, {}), false, "left out keys that stayed stored for the whole walk: 1"},
        Case{"WalkTwice", Walk(0, 5, {1, 1}), false, "returned twice: keys 1"},
        // Key 1 is deleted and stored again during the walk: it may be met
        // where it was and where it went.
        Case{"WalkTwiceAKeyStoredAgain", Walk(25, 85, {1, 2, 1}), true},
        Case{"WalkNeverStored", Walk(0, 5, {1, 2}), false, "stored at no moment of the walk: 2"},
        Case{"WalkAcrossChanges", Cat({Walk(35, 55, {}), Walk(35, 55, {2}), Walk(35, 55, {1, 2})}), true},
        Case{"WalkFails", Walk(0, 5, {1}, kFailed), false, "failed: Database file is damaged"},
        Case{"WalkCutByAReorganize", Walk(85, 92, {1}, kFailed), true},
        Case{"WalkTooLong", Walk(0, 5, {1}, kTooLong), false, "did not end"}),
    [](const auto &info) { return std::string(info.param.name); });

// A visiting walk's contents: each as a fetch made between the walk's
// start and the visit.
TEST(Model, VisitingWalkContents) {
  for (const auto &[content, visit_end, allowed] : std::vector<std::tuple<uint32_t, uint64_t, bool>>{
           {100, 5, true}, {103, 5, false}, {103, 75, true}, {101, 25, true}}) {
    SharedArena arena(1, 16);
    Lane lane = arena.lane(0);
    Entry head;
    head.kind = kWalkAll;
    head.begin = 0;
    head.end = 100;
    head.extra = 1;
    head.outcome = kFound;
    Entry visit;
    visit.kind = kVisit;
    visit.key = 1;
    visit.value = content;
    visit.end = visit_end;
    visit.outcome = kFound;
    lane.Append(head);
    lane.Append(visit);
    Verdict v;
    Small().Check(lane, "reader", &v);
    EXPECT_EQ(v.ok(), allowed) << "content #" << content << " visited at " << visit_end << ": " << v.Text();
  }
}

// A writer's lane with a change it was killed in: the next session's probe
// tells whether it was made, and the change ends when that open returned.
TEST(Model, KilledChangeIsResolvedByTheNextOpen) {
  struct Resolution {
    uint8_t probe;        // what the next writer found for key 2
    uint32_t probe_value;
    bool made;            // so the change counts as made
    bool trouble;         // neither before nor after: a fault of recovery
  };
  for (const Resolution &r : {Resolution{kFound, 6, true, false}, Resolution{kAbsent, 0, false, false},
                              Resolution{kFound, 9, false, true}}) {
    SharedArena arena(2, 64);
    Lane w = arena.lane(0);
    auto entry = [](uint8_t kind, uint64_t b, uint64_t e, uint32_t key, uint32_t value, uint8_t outcome) {
      Entry x;
      x.kind = kind;
      x.begin = b;
      x.end = e;
      x.key = key;
      x.value = value;
      x.outcome = outcome;
      return x;
    };
    w.Append(entry(kSession, 0, 5, 0, 0, kFound));
    w.Append(entry(kSet, 10, 20, 1, 5, kEffect));
    w.Append(entry(kSet, 30, 0, 2, 6, kPending));  // killed here
    w.Append(entry(kSession, 100, 110, 0, 0, kFound));
    w.Append(entry(kProbe, 111, 112, 2, r.probe_value, r.probe));
    History h;
    Verdict log;
    h.AddWriterLane(w, std::nullopt, &log);
    EXPECT_EQ(log.ok(), !r.trouble) << log.Text();
    if (r.trouble) continue;
    EXPECT_EQ(h.Final().count(2), r.made ? 1u : 0u);

    // While the writer was dead (and its successor opening): the state
    // before the change, or after it if it was made.
    for (const auto &[answer, allowed] : {std::pair{kNone, true}, std::pair{6u, r.made}}) {
      Lane reader = arena.lane(1);
      reader.Clear();
      reader.Append(Fetch(2, 50, 60, answer));
      Verdict during;
      h.Check(reader, "reader", &during);
      EXPECT_EQ(during.ok(), allowed) << during.Text();
    }
    // Once the next open returned, only what it found.
    Lane reader = arena.lane(1);
    reader.Clear();
    reader.Append(Fetch(2, 120, 130, r.made ? 6 : kNone));
    reader.Append(Fetch(2, 131, 132, r.made ? kNone : 6));
    Verdict after;
    h.Check(reader, "reader", &after);
    EXPECT_EQ(after.problems, 1u) << after.Text();
  }
}

// The model on the logs of a real handle and real timing: a writer thread
// and reading threads whose calls the test serializes (each, and each whole
// walk, under one mutex) cannot see anything but whole states, so every
// answer must be allowed; the same answers logged as if given later or
// earlier, or a walk with a key dropped or doubled, must not be.
class ModelOnAHandle : public ::testing::Test {
 protected:
  static constexpr int kReaders = 3;

  void SetUp() override {
    const std::string path = dir_.File("serial.kesh");
    db_ = OpenWriter(path, KESH_OPEN_NEW, arena_.lane(0));
    ASSERT_NE(db_, nullptr) << kesh_strerror(kesh_errno);
    WriterPlan wplan;
    wplan.keys = 600;
    wplan.reorganize_every = 700;
    wplan.serialize = &mutex_;
    Writer writer(db_, arena_.lane(0), path, wplan);
    for (uint32_t k = 0; k < 300; ++k) ASSERT_TRUE(writer.Insert(k)) << arena_.lane(0).note();
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      readers.emplace_back([this, r] {
        ReaderPlan plan;
        plan.seed = static_cast<uint32_t>(r + 1);
        plan.keys = 600;
        plan.walk = 10;
        plan.serialize = &mutex_;
        plan.burst = 20;
        plan.pause_us = 100;
        ReadUntilStopped(db_, arena_.lane(1 + r), plan, arena_.stop());
      });
    }
    // At least 2500 changes, and more (up to 20000) until the readers have
    // answered enough to test the model with, however busy the machine.
    auto fetches = [this] {
      uint64_t n = 0;
      for (int r = 0; r < kReaders; ++r) {
        const Lane lane = arena_.lane(1 + r);
        for (uint64_t e = 0; e < lane.size(); ++e) n += lane.at(e).kind == kFetch;
      }
      return n;
    };
    for (int i = 0; i < 2500 || (i < 20000 && (i % 100 != 0 || fetches() < 1500)); ++i)
      ASSERT_TRUE(writer.Step()) << arena_.lane(0).note();
    arena_.stop().store(1);
    for (auto &t : readers) t.join();
    Verdict log;
    history_.AddWriterLane(arena_.lane(0), std::nullopt, &log);
    ASSERT_TRUE(log.ok()) << log.Text();
    EXPECT_EQ(kesh_test::WalkRecords(db_), Spelled(history_.Final()));
    kesh_close(db_);
  }

  // The reader lanes' answers, each passed through `edit` into a fresh lane.
  Verdict Edited(const std::function<void(std::vector<Entry> *)> &edit) {
    Verdict v;
    for (int r = 0; r < kReaders; ++r) {
      const Lane from = arena_.lane(1 + r);
      std::vector<Entry> entries;
      for (uint64_t i = 0; i < from.size(); ++i) entries.push_back(from.at(i));
      edit(&entries);
      SharedArena copy(1, entries.size() + 1);
      Lane to = copy.lane(0);
      for (const Entry &e : entries) to.Append(e);
      Verdict one;
      history_.Check(to, "reader " + std::to_string(r + 1), &one);
      v.Merge(one);
    }
    return v;
  }

  kesh_test::TempDir dir_;
  SharedArena arena_{1 + kReaders, 1u << 20};
  std::mutex mutex_;
  kesh_db db_ = nullptr;
  History history_{State{}, 0};
};

TEST_F(ModelOnAHandle, SerializedCallsAreAllAllowed) {
  Verdict v = Edited([](std::vector<Entry> *) {});
  std::printf("%s\n", v.Text().c_str());
  EXPECT_TRUE(v.ok()) << v.Text();
  EXPECT_GT(v.fetches, 1000u) << v.Text();
  EXPECT_GT(v.walks, 10u) << v.Text();
}

TEST_F(ModelOnAHandle, AnswersMovedInTimeAreCaught) {
  for (const int64_t shift_ms : {+40, -40}) {
    Verdict v = Edited([&](std::vector<Entry> *entries) {
      for (Entry &e : *entries) {
        if (e.kind != kFetch) continue;
        e.begin += shift_ms * 1000000;
        e.end += shift_ms * 1000000;
      }
    });
    EXPECT_GT(v.problems, 10u) << "fetches logged " << shift_ms << " ms off were allowed: " << v.Text();
  }
}

TEST_F(ModelOnAHandle, WalksWithAKeyDroppedOrDoubledAreCaught) {
  for (const bool drop : {true, false}) {
    uint64_t edited = 0;
    Verdict v = Edited([&](std::vector<Entry> *entries) {
      for (size_t i = 0; i + 2 < entries->size(); ++i) {
        Entry &head = (*entries)[i];
        if (head.kind != kWalk || head.extra < 2) continue;
        // The walk's first key: stored throughout, since no change
        // overlaps a serialized walk.
        if (drop) {
          entries->erase(entries->begin() + static_cast<long>(i) + 1);
          --head.extra;
        } else {
          (*entries)[i + 2] = (*entries)[i + 1];
        }
        ++edited;
        i += head.extra;
      }
    });
    ASSERT_GT(edited, 0u);
    EXPECT_EQ(v.problems, edited) << (drop ? "dropped" : "doubled") << " keys: " << v.Text();
  }
}

}  // namespace
