// The model that decides whether a reader's answer is one the database
// could have given: a history of the states it went through, built from one
// writer's log (sharing_log.h), against which each logged answer is checked.
//
// States: S0 is the records before the first change; change i (1-based)
// turns S(i-1) into Si. The writer makes one change at a time, so the
// changes' intervals [begin, end] follow one another. A reader's call that
// ran in [b, e] may see Sj for any j from lo to hi, where lo is the number
// of changes that had returned before b (each of those must be seen) and hi
// the number that had begun by e (none begun after may be seen). A change
// the writer was killed in ends, for the model, when the next writer's open
// returned (until then it may or may not be seen: the last whole change
// stands), and it counts as made or not as that writer found.
//
// What is checked, per lane of answers (one thread's calls, in order):
// - a fetch answered content c (or absent) only if the key held c (or was
//   absent) in some allowed state;
// - a count answered n only if some allowed state held n records;
// - a walk returned each key that stayed stored over the whole walk exactly
//   once (a key deleted and stored again meanwhile may be met twice: where
//   it was and where it went), only keys stored in some state allowed over
//   the whole walk;
//   a visiting walk's content for a key as a fetch made between the walk's
//   start and the visit;
// - a thread never goes back: the states its fetches and counts are
//   consistent with can be chosen in an order that never decreases (its
//   calls follow one another, so the states they saw must too).
// A walk that overlaps a reorganize may end with a failure instead (the
// file it walked was replaced); one that completes obeys the same rules.
#ifndef KESH_TESTS_SUPPORT_SHARING_MODEL_H
#define KESH_TESTS_SUPPORT_SHARING_MODEL_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/sharing_log.h"

namespace kesh_test::sharing {

// The records of one state, as numbers: key -> the number of its content.
using State = std::map<uint32_t, uint32_t>;

// What the checks found: how many answers of each kind, and the problems.
struct Verdict {
  uint64_t fetches = 0, counts = 0, walks = 0, walk_keys = 0;
  uint64_t busy = 0;       // answers refused as busy (allowed, counted)
  uint64_t walks_cut = 0;  // walks that overlapped a reorganize and failed
  uint64_t problems = 0;
  std::vector<std::string> first;  // the first problems, in full

  void Problem(const std::string &text);
  void Merge(const Verdict &other);
  bool ok() const { return problems == 0; }
  uint64_t answers() const { return fetches + counts + walks + busy; }
  // One line of figures, then the first problems.
  std::string Text() const;
};

class History {
 public:
  // initial: S0. epoch: the zero of the times in messages (ns).
  explicit History(const State &initial = {}, uint64_t epoch = 0);

  // One change, in the order made.
  void Set(uint64_t begin, uint64_t end, uint32_t key, uint32_t value);
  void Remove(uint64_t begin, uint64_t end, uint32_t key);
  void Nothing(uint64_t begin, uint64_t end, bool reorganize);

  // Every change of a writer's lane (one writer process after another).
  // A change left pending by a killed writer is resolved by the probe the
  // next session logged after its open, and ends when that open returned;
  // one still pending at the end of the lane is resolved by `last_made`
  // (and never ends). Problems with the log itself, or a recovery that
  // left a key holding neither its content before the change nor the
  // change's, go to *verdict.
  void AddWriterLane(const Lane &lane, std::optional<bool> last_made, Verdict *verdict);

  size_t size() const { return changes_.size(); }
  // Sj, for the tests of the model and for comparing with a file.
  State StateAt(size_t j) const;
  State Final() const { return StateAt(size()); }
  // The value of the first change that is yet to come: numbers a later
  // writer may use.
  uint32_t NextValue() const { return next_value_; }

  // Checks every answer of a reader's lane; `who` names it in messages.
  void Check(const Lane &lane, const std::string &who, Verdict *verdict) const;

 private:
  static constexpr uint32_t kAbsentValue = 0xFFFFFFFFu;
  struct Change {
    uint64_t begin, end;
    uint32_t key, value;  // value kAbsentValue: a removal
    bool effect, reorganize;
  };
  // A key's value from state `state` on, until its next point.
  struct Point {
    size_t state;
    uint32_t value;
  };

  void Add(const Change &c);
  uint32_t ValueAt(uint32_t key, size_t state) const;
  // The states [lo, hi] a call that ran in [begin, end] may have seen.
  void Window(uint64_t begin, uint64_t end, size_t *lo, size_t *hi) const;
  // The first state j in [from, hi] where key holds value; false if none.
  bool FirstHolding(uint32_t key, uint32_t value, size_t from, size_t hi, size_t *j) const;
  std::string Ms(uint64_t t) const;
  std::string DescribeValue(uint32_t value) const;
  std::string Allowed(uint32_t key, size_t lo, size_t hi) const;
  void CheckWalk(const Lane &lane, uint64_t *i, const std::string &who, Verdict *v) const;

  State initial_;
  uint64_t epoch_;
  std::vector<Change> changes_;
  std::vector<uint64_t> ends_, begins_;
  std::vector<uint64_t> counts_;  // records in each state
  std::unordered_map<uint32_t, std::vector<Point>> keys_;
  std::unordered_map<uint32_t, size_t> stored_by_;  // content -> the change (0: S0)
  std::vector<std::pair<uint64_t, uint64_t>> reorganizes_;
  State current_;
  uint32_t next_value_ = 0;
};

}  // namespace kesh_test::sharing

#endif  // KESH_TESTS_SUPPORT_SHARING_MODEL_H
