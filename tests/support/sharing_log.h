// Logs that outlive the processes that write them, for the tests of readers
// beside a writer: a region of memory mapped shared and anonymous before the
// test forks, split into lanes of fixed-size entries.
//
// Each lane has one writer at a time (a process or a thread), so appending
// takes no lock: an entry is filled, then published by a release store of
// the lane's count. A process killed while it fills an entry leaves the
// entries before it; an entry published before a call and finished after it
// (a change) shows whether the call returned. The parent reads a lane once
// the processes and threads that write it have ended.
#ifndef KESH_TESTS_SUPPORT_SHARING_LOG_H
#define KESH_TESTS_SUPPORT_SHARING_LOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kesh_test::sharing {

// Nanoseconds of CLOCK_MONOTONIC: one clock for every process of the
// machine, so that a writer's times and a reader's can be compared.
uint64_t NowNs();

// What an entry records (Entry::kind).
enum Kind : uint8_t {
  // Written by a writer, one per call, before the call and finished after it.
  kSet = 1,     // key stored with content `value` (extra 1: as an insert)
  kRemove,      // key deleted
  kReorganize,  // the file rebuilt; the records stay as they are
  kSession,     // the writer's open (begin, end); outcome kFailed if refused
  kProbe,       // after a session's open: what the writer found for `key`
                // (outcome kFound with value, or kAbsent), to tell whether
                // the change its predecessor was killed in had been made
  // Written by a reader after its call returned.
  kFetch,     // key fetched: outcome kFound (value), kAbsent, kFailed, ...
  kCount,     // the number of records: value (low 32 bits), extra (high)
  kWalk,      // a walk by first and next key: `extra` kWalkKey entries follow
  kWalkAll,   // a walk by the record-visiting call: `extra` kVisit entries follow
  kWalkKey,   // a key a walk returned (outcome kFound, or kGarbled)
  kVisit,     // a record a visiting walk gave: key, content value, end = when
};

// How a call ended (Entry::outcome).
enum Outcome : uint8_t {
  kPending = 0,  // a change begun and never finished: the writer died in it
  kEffect,       // a change that changed the records
  kNoEffect,     // a change that did not (insert of a stored key, delete of
                 // an absent one, reorganize)
  kFound,        // an answer with content or key; a walk that reached its
                 // end
  kAbsent,       // a fetch that found nothing (KESH_ERR_NOT_FOUND)
  kBusy,         // refused for now: a read that met the writer changing the
                 // same place too often in a row
  kFailed,       // any other failure; `code` holds kesh_errno
  kGarbled,      // content or key that no change of the writer wrote
  kTooLong,      // a walk that did not end within its bound of steps
};

struct Entry {
  uint64_t begin = 0;  // ns, just before the call
  uint64_t end = 0;    // ns, just after it returned
  uint32_t key = 0;
  uint32_t value = 0;  // the content's number; a count's low bits
  uint32_t extra = 0;
  uint8_t kind = 0;
  uint8_t outcome = kPending;
  uint16_t code = 0;  // kesh_errno of a failure
};
static_assert(sizeof(Entry) == 32);

// The head of one lane, in the shared region before its entries.
struct LaneHead {
  std::atomic<uint64_t> used{0};
  uint64_t capacity = 0;
  std::atomic<uint32_t> state{0};   // kLane* bits
  std::atomic<uint32_t> counter{0};  // free for the lane's writer (coverage)
  uint64_t figures[6] = {};          // free for the lane's writer (coverage)
  char note[400] = {};               // why the writer stopped early
};

enum LaneState : uint32_t {
  kLaneReady = 1,     // the lane's process or thread has opened its handle
  kLaneDone = 2,      // it finished its work
  kLaneFailed = 4,    // it stopped on a failure; the note says which
  kLaneFull = 8,      // it stopped because the lane was full
};

class Lane {
 public:
  Lane(LaneHead *head, Entry *entries) : head_(head), entries_(entries) {}

  // Appends a whole entry; false (and the lane marked full) when there is
  // no room.
  bool Append(const Entry &e);
  // Appends a change before its call; null when the lane is full. Finish
  // it after the call returned.
  Entry *Begin(const Entry &e);
  static void Finish(Entry *e, uint8_t outcome, uint16_t code);
  // Whether `more` entries still fit.
  bool Room(uint64_t more) const;

  uint64_t size() const { return head_->used.load(std::memory_order_acquire); }
  const Entry &at(uint64_t i) const { return entries_[i]; }
  void Clear();

  void Mark(uint32_t bits) { head_->state.fetch_or(bits, std::memory_order_acq_rel); }
  uint32_t state() const { return head_->state.load(std::memory_order_acquire); }
  // The first note wins: the first failure is the one worth reading.
  void Note(const std::string &text);
  std::string note() const;
  LaneHead &head() { return *head_; }
  const LaneHead &head() const { return *head_; }

 private:
  LaneHead *head_;
  Entry *entries_;
};

// The shared region: `lanes` lanes of `entries` entries each, and a few
// words that every process sees. Pages are reserved, not committed, so
// capacity that is never used costs no memory.
class SharedArena {
 public:
  SharedArena(int lanes, uint64_t entries);
  ~SharedArena();
  SharedArena(const SharedArena &) = delete;
  SharedArena &operator=(const SharedArena &) = delete;

  int lanes() const { return lanes_; }
  // A view of lane i; every process and thread may hold one.
  Lane lane(int i) const;
  // Set by the parent: every child and thread finishes its loop.
  std::atomic<uint32_t> &stop();
  // Set by the parent: the writer may begin its changes.
  std::atomic<uint32_t> &go();
  // The time the arena was made: the zero of the times in messages.
  uint64_t epoch() const { return epoch_; }

 private:
  void *base_ = nullptr;
  size_t bytes_ = 0;
  int lanes_ = 0;
  uint64_t entries_ = 0;
  size_t lane_bytes_ = 0;
  uint64_t epoch_ = 0;
};

}  // namespace kesh_test::sharing

#endif  // KESH_TESTS_SUPPORT_SHARING_LOG_H
