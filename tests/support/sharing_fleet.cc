/*
 * Runs reader processes against one shared arena and judges what they logged. StartReaders hands
 * out lanes and starts a process, WaitReadersReady polls the lanes' state bits, and StopReaders
 * raises the stop word and reaps. CheckReaders and AnswersBetween go by lane number, not by
 * process, so they still work after StopReaders has emptied the process list.
 */
#include "support/sharing_fleet.h"

#include <cstdlib>

namespace kesh_test::sharing {

Fleet::Fleet(const std::string &path, int reader_lanes, uint64_t entries_per_lane)
    : path_(path), arena_(1 + reader_lanes, entries_per_lane) {}

pid_t Fleet::StartReaders(int handles, int threads, const ReaderPlan &plan, const Codec &codec) {
  Readers r;
  for (int t = 0; t < threads; ++t) {
    // With reader_lanes 3 the arena has 4 lanes, so lanes 1 to 3 can be given out and a fourth
    // thread aborts.
    if (next_lane_ >= arena_.lanes()) std::abort();  // more reading threads than the arena has lanes
    r.lanes.push_back(next_lane_++);
  }
  ReaderPlan p = plan;
  // Processes started together get different seeds: from plan seed 5 the first gets 5, the second
  // 7924, the third 15843.
  p.seed = plan.seed + static_cast<uint32_t>(readers_.size()) * 7919u;
  const std::vector<int> lanes = r.lanes;
  const Codec *c = &codec;
  r.pid = children_.Start([this, lanes, handles, p, c] { return ReaderProcess(path_, &arena_, lanes, handles, p, *c); });
  readers_.push_back(r);
  return r.pid;
}

bool Fleet::WaitReadersReady(std::string *why, double seconds) {
  bool failed = false;
  const bool settled = WaitFor([&] {
    bool all = true;
    for (const Readers &r : readers_) {
      for (int l : r.lanes) {
        const uint32_t s = arena_.lane(l).state();
        if (s & kLaneFailed) failed = true;
        if (!(s & kLaneReady)) all = false;
      }
    }
    // One failure ends the wait at once; the scan below then finds its note.
    return all || failed;
  }, seconds);
  if (settled && !failed) return true;
  for (const Readers &r : readers_) {
    for (int l : r.lanes) {
      const Lane lane = arena_.lane(l);
      if (lane.state() & kLaneFailed) {
        *why = lane.note();
        return false;
      }
    }
  }
  *why = "the readers did not open within " + std::to_string(static_cast<int>(seconds)) + " s";
  return false;
}

void Fleet::StopReaders(Verdict *verdict) {
  // Stored before the first wait, since this word is what tells the readers to finish.
  arena_.stop().store(1, std::memory_order_release);
  for (const Readers &r : readers_) {
    const ChildEnd end = children_.Wait(r.pid);
    if (end.ok()) continue;
    std::string text = "reader process " + std::to_string(r.pid) + " " + end.Describe();
    const std::string note = arena_.lane(r.lanes.front()).note();
    if (!note.empty()) text += ": " + note;
    verdict->Problem(text);
  }
  readers_.clear();
}

void Fleet::CheckReaders(const History &history, Verdict *verdict) const {
  for (int l = 1; l < next_lane_; ++l) {
    Verdict v;
    history.Check(arena_.lane(l), "reader lane " + std::to_string(l), &v);
    verdict->Merge(v);
  }
}

uint64_t Fleet::AnswersBetween(uint64_t from, uint64_t to) const {
  uint64_t n = 0;
  for (int l = 1; l < next_lane_; ++l) {
    const Lane lane = arena_.lane(l);
    for (uint64_t i = 0; i < lane.size(); ++i) {
      const Entry &e = lane.at(i);
      // Counts a walk once, by its head entry, whatever the outcome. Both bounds are strict: with
      // `from` 100, an answer begun at 100 is left out.
      if ((e.kind == kFetch || e.kind == kCount || e.kind == kWalk || e.kind == kWalkAll) && e.begin > from &&
          e.end < to)
        ++n;
    }
  }
  return n;
}

}  // namespace kesh_test::sharing
