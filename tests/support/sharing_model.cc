/*
 * Rebuilds the sequence of database states from the writer's log and tests each logged answer
 * against the states it could have seen. Add turns each change into a new state, kept as per-key
 * value points and per-state record counts, while Window turns a call's times into a range of
 * states. Check then walks one reader lane in order and carries the earliest state the thread may
 * still see; walks go to CheckWalk, which neither uses nor raises it. The history must be complete
 * before checking starts, since a change added later could widen a window. Findings gather in a
 * Verdict.
 */
#include "support/sharing_model.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include <kesh/kesh.h>

namespace kesh_test::sharing {

namespace {

// The end of a change that nobody saw finish. It sorts after every real time, so Window never
// counts such a change among those a reader must have seen.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
constexpr size_t kProblemsKept = 12;

std::string CodeText(int code) {
  return std::string(kesh_strerror(code)) + " (kesh_errno " + std::to_string(code) + ")";
}

}  // namespace

// Each problem is counted but only the first 12 texts are kept: after 15 problems, Text prints 12
// and adds "... and 3 more".
void Verdict::Problem(const std::string &text) {
  ++problems;
  if (first.size() < kProblemsKept) first.push_back(text);
}

void Verdict::Merge(const Verdict &o) {
  fetches += o.fetches;
  counts += o.counts;
  walks += o.walks;
  walk_keys += o.walk_keys;
  busy += o.busy;
  walks_cut += o.walks_cut;
  // Adds the full count, not the number of texts, so problems whose text was dropped in the other
  // verdict still show in the total.
  problems += o.problems;
  for (const auto &p : o.first)
    if (first.size() < kProblemsKept) first.push_back(p);
}

std::string Verdict::Text() const {
  std::string out = std::to_string(fetches) + " fetches, " + std::to_string(counts) + " counts, " +
                    std::to_string(walks) + " walks (" + std::to_string(walk_keys) + " keys), " +
                    std::to_string(busy) + " busy, " + std::to_string(walks_cut) +
                    " walks cut by a reorganize; " + std::to_string(problems) + " problems";
  for (const auto &p : first) out += "\n  " + p;
  if (problems > first.size()) out += "\n  ... and " + std::to_string(problems - first.size()) + " more";
  return out;
}

History::History(const State &initial, uint64_t epoch)
    : initial_(initial), epoch_(epoch), current_(initial) {
  // The count of S0, so that counts_[j] belongs to Sj and the vector is always one longer than
  // changes_.
  counts_.push_back(initial.size());
  for (const auto &[key, value] : initial) {
    // Initial records become points at state 0, which lets ValueAt treat them like any stored
    // value.
    keys_[key].push_back(Point{0, value});
    stored_by_[value] = 0;
    next_value_ = std::max(next_value_, value + 1);
  }
}

void History::Add(const Change &in) {
  Change c = in;
  // The writer makes one change at a time, so both series are in order;
  // kept so for the searches even if a log were not.
  if (!ends_.empty()) {
    c.begin = std::max(c.begin, begins_.back());
    c.end = std::max(c.end, ends_.back());
  }
  changes_.push_back(c);
  begins_.push_back(c.begin);
  ends_.push_back(c.end);
  // Taken after the push, so it is the 1-based number of this change and of the state it makes;
  // the change itself sits at changes_[state - 1].
  const size_t state = changes_.size();
  if (c.effect) {
    // Only effective changes add a point. States only grow, so each key's points stay sorted, as
    // the binary searches in ValueAt and FirstHolding need.
    keys_[c.key].push_back(Point{state, c.value});
    if (c.value == kAbsentValue) {
      current_.erase(c.key);
    } else {
      current_[c.key] = c.value;
      stored_by_[c.value] = state;
    }
  }
  if (c.value != kAbsentValue) next_value_ = std::max(next_value_, c.value + 1);
  if (c.reorganize) reorganizes_.emplace_back(c.begin, c.end);
  // Appended for changes without effect too; otherwise counts_ would fall out of step with the
  // state numbers.
  counts_.push_back(current_.size());
}

void History::Set(uint64_t begin, uint64_t end, uint32_t key, uint32_t value) {
  Add(Change{begin, end, key, value, true, false});
}

void History::Remove(uint64_t begin, uint64_t end, uint32_t key) {
  // Has an effect only if the key is stored just now, so removals must be added in the order made.
  // Removing an absent key still makes a new state, equal to the one before.
  Add(Change{begin, end, key, kAbsentValue, current_.count(key) != 0, false});
}

void History::Nothing(uint64_t begin, uint64_t end, bool reorganize) {
  // The key 0 here is a filler: with effect false it never reaches keys_.
  Add(Change{begin, end, 0, kAbsentValue, false, reorganize});
}

// Works as a small state machine over the lane. An unfinished or failed change is held back as
// pending, a successful open gives it an end time, and the probe after that decides whether it was
// made. Nothing is added for it before then, so current_ still shows the records as they were
// before the change.
void History::AddWriterLane(const Lane &lane, std::optional<bool> last_made, Verdict *verdict) {
  Entry pending_change;  // when `pending`
  bool pending = false;
  bool awaiting_probe = false;
  uint64_t pending_end = kNever;

  // The pending change as made or not, given what the key holds now.
  auto resolve = [&](bool made, uint64_t end) {
    const Entry &p = pending_change;
    // Made or not, a rebuild leaves the records alike, so `made` is not looked at. Its interval is
    // still recorded, because walks that overlap it may fail.
    if (p.kind == kReorganize) {
      Nothing(p.begin, end, true);
    } else if (!made) {
      Nothing(p.begin, end, false);
    } else if (p.kind == kSet) {
      Set(p.begin, end, p.key, p.value);
    } else {
      Remove(p.begin, end, p.key);
    }
    pending = false;
    awaiting_probe = false;
  };

  for (uint64_t i = 0; i < lane.size(); ++i) {
    const Entry &e = lane.at(i);
    switch (e.kind) {
      case kSession:
        // A refused open leaves the change pending with no end; a later open that succeeds can
        // still supply it.
        if (pending && e.outcome == kFound) {
          pending_end = e.end;
          awaiting_probe = true;
        }
        break;
      case kProbe: {
        // A probe counts only when a change is pending and an open has followed it; other probes
        // are passed over.
        if (!pending || !awaiting_probe) break;
        const Entry &p = pending_change;
        if (p.kind == kReorganize) {
          resolve(false, pending_end);
          break;
        }
        if (e.key != p.key) {
          verdict->Problem("writer log: the probe after a killed change names key " + std::to_string(e.key) +
                           ", the change key " + std::to_string(p.key));
          resolve(false, pending_end);
          break;
        }
        auto before = current_.find(p.key);
        const uint32_t prior = before == current_.end() ? kAbsentValue : before->second;
        const uint32_t found = e.outcome == kFound ? e.value : kAbsentValue;
        const uint32_t wanted = p.kind == kSet ? p.value : kAbsentValue;
        // An insert (extra 1) of a key already stored must not change it, so finding the new
        // content there is a problem and not a change that was made.
        const bool possible = !(p.kind == kSet && p.extra == 1 && prior != kAbsentValue);
        // Say key 7 held #3 and the writer died storing #9. Finding #3 means not made, #9 means
        // made, and #5 or nothing is reported. The prior value is tested first, so storing the
        // content a key already had counts as not made, which gives the same records.
        if (found == prior) {
          resolve(false, pending_end);
        } else if (found == wanted && possible) {
          resolve(true, pending_end);
        } else {
          verdict->Problem("after the writer was killed in a change of key " + std::to_string(p.key) +
                           " the next writer found " + DescribeValue(found) + ": neither " +
                           DescribeValue(prior) + " (before the change) nor what the change made");
          resolve(false, pending_end);
        }
        break;
      }
      case kSet:
      case kRemove:
      case kReorganize:
        if (pending) {
          verdict->Problem("writer log: a change begun after one that never ended, with no open between");
          // Closes the old change as not made at the moment the new one began, so the rest of the
          // log can still be read.
          resolve(false, e.begin);
        }
        if (e.outcome == kPending) {
          pending_change = e;
          pending = true;
        } else if (e.outcome == kEffect && e.kind == kSet) {
          Set(e.begin, e.end, e.key, e.value);
        } else if (e.outcome == kEffect && e.kind == kRemove) {
          Remove(e.begin, e.end, e.key);
        } else if (e.outcome == kEffect || e.outcome == kNoEffect) {
          Nothing(e.begin, e.end, e.kind == kReorganize);
        } else {
          verdict->Problem("the writer's " + std::string(e.kind == kSet ? "store" : e.kind == kRemove ? "delete" : "reorganize") +
                           " of key " + std::to_string(e.key) + " failed: " + CodeText(e.code));
          // Whole or absent; the writer stopped there, so nothing follows it
          // in this session.
          pending_change = e;
          pending = true;
        }
        break;
      default:
        break;
    }
  }
  if (pending) {
    if (awaiting_probe) {
      verdict->Problem("writer log: the session after a killed change logged no probe");
      resolve(false, pending_end);
    } else if (last_made.has_value()) {
      // With no later open to end it, the change never ends: readers may see its state but none is
      // required to.
      resolve(*last_made, kNever);
    } else {
      verdict->Problem("writer log: the last change never ended and nobody found out whether it was made");
      resolve(false, kNever);
    }
  }
}

State History::StateAt(size_t j) const {
  State r = initial_;
  // Replays from S0 on each call; a j past the last change gives the final state.
  for (size_t i = 0; i < j && i < changes_.size(); ++i) {
    const Change &c = changes_[i];
    if (!c.effect) continue;
    if (c.value == kAbsentValue) r.erase(c.key);
    else r[c.key] = c.value;
  }
  return r;
}

uint32_t History::ValueAt(uint32_t key, size_t state) const {
  auto it = keys_.find(key);
  if (it == keys_.end()) return kAbsentValue;
  const auto &points = it->second;
  // Finds the first point after `state`; the one before it is in force. With points {0, #4} and
  // {3, #8}, state 2 gives #4 and state 3 gives #8. A key first stored by change 3 is absent in
  // state 2.
  auto p = std::upper_bound(points.begin(), points.end(), state,
                            [](size_t s, const Point &pt) { return s < pt.state; });
  if (p == points.begin()) return kAbsentValue;
  return std::prev(p)->value;
}

// lo counts the ends strictly before `begin`, hi the begins up to and including `end`, so a change
// that only touches the call counts as overlapping. With changes [10, 20] and [30, 40], a call in
// [20, 30] gets states 0 to 2, and one in [21, 29] gets only state 1. Both searches need the
// sorted times that Add keeps.
void History::Window(uint64_t begin, uint64_t end, size_t *lo, size_t *hi) const {
  *lo = static_cast<size_t>(std::lower_bound(ends_.begin(), ends_.end(), begin) - ends_.begin());
  *hi = static_cast<size_t>(std::upper_bound(begins_.begin(), begins_.end(), end) - begins_.begin());
  if (*hi < *lo) *hi = *lo;
}

bool History::FirstHolding(uint32_t key, uint32_t value, size_t from, size_t hi, size_t *j) const {
  if (from > hi) return false;
  // The value at `from` may come from a point set earlier, so it is looked up first; after that
  // only the points up to hi can bring in another value. With #4 from state 0 and #8 from state 3,
  // a search of 1 to 5 gives state 1 for #4 and state 3 for #8.
  if (ValueAt(key, from) == value) {
    *j = from;
    return true;
  }
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  const auto &points = it->second;
  auto p = std::upper_bound(points.begin(), points.end(), from,
                            [](size_t s, const Point &pt) { return s < pt.state; });
  for (; p != points.end() && p->state <= hi; ++p) {
    if (p->value == value) {
      *j = p->state;
      return true;
    }
  }
  return false;
}

std::string History::Ms(uint64_t t) const {
  if (t == kNever) return "never";
  char buf[48];
  // A time 2,500,000 ns after the epoch prints as "+2.500 ms".
  std::snprintf(buf, sizeof buf, "+%.3f ms", static_cast<double>(t - epoch_) / 1e6);
  return buf;
}

std::string History::DescribeValue(uint32_t value) const {
  return value == kAbsentValue ? "absent" : "content #" + std::to_string(value);
}

std::string History::Allowed(uint32_t key, size_t lo, size_t hi) const {
  // Starts with the value in force at lo, then adds each different value set later in the window.
  // At most six are printed.
  std::vector<uint32_t> values{ValueAt(key, lo)};
  auto it = keys_.find(key);
  if (it != keys_.end()) {
    for (const Point &p : it->second)
      if (p.state > lo && p.state <= hi && std::find(values.begin(), values.end(), p.value) == values.end())
        values.push_back(p.value);
  }
  std::string out;
  for (size_t i = 0; i < values.size() && i < 6; ++i) out += (i ? " or " : "") + DescribeValue(values[i]);
  if (values.size() > 6) out += " or ...";
  return out + " (states " + std::to_string(lo) + " to " + std::to_string(hi) + ")";
}

void History::Check(const Lane &lane, const std::string &who, Verdict *v) const {
  // Raised to the earliest state that fits each answer. Taking the earliest leaves the most room
  // for later answers, so a thread is reported only when no non-decreasing choice of states
  // exists.
  size_t floor = 0;  // the earliest state this thread may still see
  for (uint64_t i = 0; i < lane.size(); ++i) {
    const Entry &e = lane.at(i);
    const std::string when = "[" + Ms(e.begin) + ", " + Ms(e.end) + "]";
    if (e.kind == kWalk || e.kind == kWalkAll) {
      // Moves i to the walk's last entry, and the loop's own increment then steps to the next
      // call.
      CheckWalk(lane, &i, who, v);
      continue;
    }
    if (e.kind != kFetch && e.kind != kCount) {
      v->Problem(who + ": an entry of unknown kind " + std::to_string(e.kind) + " in the log");
      continue;
    }
    const std::string what = e.kind == kFetch ? "fetch of key " + std::to_string(e.key) : std::string("count");
    // A busy answer says nothing about the records, so it leaves `floor` alone and is not counted
    // as a fetch or count.
    if (e.outcome == kBusy) {
      ++v->busy;
      continue;
    }
    if (e.kind == kFetch) ++v->fetches;
    else ++v->counts;
    if (e.outcome == kFailed) {
      v->Problem(who + ": " + what + " " + when + " failed: " + CodeText(e.code));
      continue;
    }
    if (e.outcome == kGarbled) {
      v->Problem(who + ": " + what + " " + when + " answered " + std::to_string(e.extra) +
                 " bytes that no change of the writer stored (a torn or misplaced content)");
      continue;
    }
    size_t lo, hi, j;
    Window(e.begin, e.end, &lo, &hi);
    if (e.kind == kCount) {
      // Joins the two halves: value 5 with extra 1 is 4294967301.
      const uint64_t n = e.value | static_cast<uint64_t>(e.extra) << 32;
      auto holds = [&](size_t from) -> std::optional<size_t> {
        for (size_t s = from; s <= hi && s < counts_.size(); ++s)
          if (counts_[s] == n) return s;
        return std::nullopt;
      };
      // Searched from lo first and from `floor` second, to tell a count that no allowed state held
      // from one that only lies before what this thread already saw.
      if (!holds(lo)) {
        std::string range = std::to_string(counts_[std::min(lo, counts_.size() - 1)]);
        // Lists at most six counts, those of states lo to lo + 5; the message adds "..." when the
        // window goes on.
        for (size_t s = lo + 1; s <= hi && s < counts_.size() && s < lo + 6; ++s) range += ", " + std::to_string(counts_[s]);
        v->Problem(who + ": count " + when + " answered " + std::to_string(n) + "; the states " +
                   std::to_string(lo) + " to " + std::to_string(hi) + " held " + range + (hi > lo + 5 ? ", ..." : ""));
      } else if (auto s = holds(std::max(lo, floor))) {
        floor = *s;
      } else {
        v->Problem(who + ": count " + when + " answered " + std::to_string(n) +
                   ", a state before one this thread had already seen (state " + std::to_string(floor) + ")");
      }
      continue;
    }
    // Any outcome other than kFound that gets this far is judged as "absent".
    const uint32_t answer = e.outcome == kFound ? e.value : kAbsentValue;
    if (!FirstHolding(e.key, answer, lo, hi, &j)) {
      std::string detail;
      auto by = stored_by_.find(answer);
      if (answer != kAbsentValue && by == stored_by_.end()) {
        detail = "; no change stored that content";
      } else if (answer != kAbsentValue) {
        // The last change that stored this content; 0 stands for S0, which has no entry in
        // changes_.
        const size_t c = by->second;
        detail = "; it was stored by change " + std::to_string(c);
        if (c == 0) {
          detail += " (before the first)";
        } else {
          detail += " (begun " + Ms(changes_[c - 1].begin) + ")";
          if (changes_[c - 1].key != e.key) detail += " for key " + std::to_string(changes_[c - 1].key);
        }
      }
      v->Problem(who + ": " + what + " " + when + " answered " + DescribeValue(answer) + "; allowed: " +
                 Allowed(e.key, lo, hi) + detail);
    } else if (FirstHolding(e.key, answer, std::max(lo, floor), hi, &j)) {
      // If an earlier answer set the floor to 3 and this call's window is 1 to 5, the answer must
      // fit a state from 3 to 5. One that fits only state 1 or 2 is the "back in time" case below.
      floor = j;
    } else {
      v->Problem(who + ": " + what + " " + when + " answered " + DescribeValue(answer) +
                 ", the key's value before state " + std::to_string(floor) +
                 ", which this thread had already seen: it went back in time");
    }
  }
}

void History::CheckWalk(const Lane &lane, uint64_t *i, const std::string &who, Verdict *v) const {
  const Entry head = lane.at(*i);
  // Never reads past the lane: a head at index 9 that announces 50 entries in a lane of 30 gets
  // the 20 that are there.
  const uint64_t n = std::min<uint64_t>(head.extra, lane.size() - *i - 1);
  const uint64_t first = *i + 1;
  *i += n;
  ++v->walks;
  v->walk_keys += n;
  const std::string when = "[" + Ms(head.begin) + ", " + Ms(head.end) + "]";
  const std::string name = who + ": walk" + (head.kind == kWalkAll ? " by visits " : " ") + when + " (" +
                           std::to_string(n) + " keys)";
  size_t lo, hi;
  Window(head.begin, head.end, &lo, &hi);

  // True if a rebuild touched the walk at all, ends included. It excuses only a kFailed outcome; a
  // walk that completed is checked as usual.
  bool cut = false;
  for (const auto &[b, e] : reorganizes_)
    if (b <= head.end && e >= head.begin) cut = true;
  const bool ended = head.outcome == kFound;
  std::vector<std::string> found;
  // A walk that stopped early still has the keys it returned checked below; only the search for
  // missing keys is skipped.
  if (!ended) {
    if (head.outcome == kBusy) {
      ++v->busy;
    } else if (cut && head.outcome == kFailed) {
      ++v->walks_cut;
    } else if (head.outcome == kTooLong) {
      found.push_back("did not end within " + std::to_string(n) + " steps");
    } else {
      found.push_back("failed: " + CodeText(head.code));
    }
  }

  // Whether a key stayed stored in every state of the window.
  auto throughout = [&](uint32_t key) {
    // Stored at lo and not removed by any change up to hi. New content for the key does not break
    // this, but a removal does, even if the key was stored again afterwards.
    if (ValueAt(key, lo) == kAbsentValue) return false;
    auto it = keys_.find(key);
    if (it != keys_.end())
      for (const Point &p : it->second)
        if (p.state > lo && p.state <= hi && p.value == kAbsentValue) return false;
    return true;
  };
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> twice, never, bad_content;
  for (uint64_t k = first; k < first + n; ++k) {
    const Entry &e = lane.at(k);
    if (e.outcome == kGarbled) {
      found.push_back("returned a key that no change stored (" + std::to_string(e.extra) + " bytes)");
      continue;
    }
    // Only the first meeting with a key goes on to the checks below.
    if (!seen.insert(e.key).second) {
      // A key deleted and stored again during the walk may be met again
      // where it was stored the second time; one that stayed must not.
      if (throughout(e.key)) twice.push_back(e.key);
      continue;
    }
    // Stored in some state of the walk's window.
    bool stored = ValueAt(e.key, lo) != kAbsentValue;
    // Not stored at lo, so look for a change inside the window that stored it; one such state is
    // enough to allow the key.
    if (!stored) {
      auto it = keys_.find(e.key);
      if (it != keys_.end())
        for (const Point &p : it->second)
          if (p.state > lo && p.state <= hi && p.value != kAbsentValue) stored = true;
    }
    if (!stored) never.push_back(e.key);
    if (e.kind == kVisit) {
      size_t vlo, vhi, j;
      // Ends the window at the visit and not at the end of the walk. In a walk over [100, 200],
      // content from a change begun at 150 is not allowed in a visit at 120, though the key itself
      // is judged over the whole walk.
      Window(head.begin, e.end, &vlo, &vhi);
      const uint32_t answer = e.outcome == kFound ? e.value : kAbsentValue;
      if (!FirstHolding(e.key, answer, lo, vhi, &j)) bad_content.push_back(e.key);
    }
  }
  std::vector<uint32_t> missing;
  // A walk that stopped early may simply not have reached a key, so keys can be missing only from
  // one that ended.
  if (ended) {
    for (const auto &[key, points] : keys_) {
      if (!seen.count(key) && throughout(key)) missing.push_back(key);
    }
  }
  auto list = [](std::vector<uint32_t> keys) {
    // Sorted because keys_ has no fixed order, which would make messages vary. For 7 keys it
    // prints the five smallest, then ", ... (7)".
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (size_t k = 0; k < keys.size() && k < 5; ++k) out += (k ? ", " : "") + std::to_string(keys[k]);
    if (keys.size() > 5) out += ", ... (" + std::to_string(keys.size()) + ")";
    return out;
  };
  if (!twice.empty()) found.push_back("returned twice: keys " + list(twice));
  if (!never.empty()) found.push_back("returned keys stored at no moment of the walk: " + list(never));
  if (!missing.empty()) found.push_back("left out keys that stayed stored for the whole walk: " + list(missing));
  if (!bad_content.empty()) found.push_back("gave contents the keys did not hold meanwhile: keys " + list(bad_content));
  if (found.empty()) return;
  std::string text = name;
  // All findings of one walk are joined into a single problem, so a bad walk counts once in the
  // verdict.
  for (size_t k = 0; k < found.size(); ++k) text += (k ? "; " : " ") + found[k];
  v->Problem(text + " (states " + std::to_string(lo) + " to " + std::to_string(hi) + ")");
}

}  // namespace kesh_test::sharing
