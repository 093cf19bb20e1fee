/*
 * Drives a kesh database from one writing side and many reading sides, and turns each call into
 * log entries that can be judged afterwards. A codec maps key and content numbers to bytes and
 * back, so an answer is logged as numbers or as garbled. The writer puts an entry in its lane
 * before each change and finishes it after, so a change cut off midway stays pending and
 * OpenWriter can probe its key on the next open. Readers time each call, copy kesh_errno before
 * doing anything else, and log the answer once the call is over. Where a plan carries a mutex,
 * both sides hold it around their calls.
 */
#include "support/sharing_workload.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <kesh/view.h>

#include "support/sharing_features.h"

namespace kesh_test::sharing {

namespace {

// The splitmix64 step: a fixed, stateless scramble, so the same key and value give the same
// content in every process.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Takes at most 10 digits, so n stays below 10^10 and cannot overflow before the range check. An
// 11th digit is left in *text, where the callers' next check refuses it. Leading zeros pass here;
// the callers catch them by encoding the number again and comparing. On failure neither argument
// is changed.
bool ParseNumber(std::string_view *text, uint32_t *out) {
  uint64_t n = 0;
  size_t i = 0;
  while (i < text->size() && i < 10 && (*text)[i] >= '0' && (*text)[i] <= '9') n = n * 10 + ((*text)[i++] - '0');
  if (i == 0 || n > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(n);
  text->remove_prefix(i);
  return true;
}

class Mixed : public Codec {
 public:
  std::string Key(uint32_t key) const override {
    std::string k = "k" + std::to_string(key);
    // Key 45 becomes "k45-" and 30 + 5 = 35 x's, 39 bytes in all.
    if (key % 5 == 0) k += "-" + std::string(30 + key % 40, 'x');
    return k;
  }
  bool ParseKey(std::string_view text, uint32_t *key) const override {
    std::string_view rest = text;
    if (rest.empty() || rest[0] != 'k') return false;
    rest.remove_prefix(1);
    // Comparing with the re-encoded key refuses a wrong suffix, trailing bytes and forms such as
    // "k07". *key may already be set when this returns false.
    return ParseNumber(&rest, key) && Key(*key) == text;
  }
  std::string Content(uint32_t key, uint32_t value) const override {
    const uint64_t h = Mix(static_cast<uint64_t>(value) << 32 | key);
    size_t size;
    switch (value % 4) {
      case 0:
      // The size depends on the key alone, so these values replace each other at equal length: key
      // 70 gives 24 + 6 = 30 bytes. The prefix is at most 22 bytes, so it never stretches this
      // size.
      case 1: size = 24 + key % 64; break;
      case 2: size = 1 + h % 300; break;
      // One in eight of these is large, 4000 to 19999 bytes; the rest ask for 1 to 90.
      default: size = (h >> 40) % 8 == 0 ? 4000 + h % 16000 : 1 + h % 90; break;
    }
    std::string c = std::to_string(key) + "." + std::to_string(value) + ":";
    // The prefix is kept whole even when a smaller size was drawn, since ParseContent needs both
    // numbers to rebuild the content.
    size = std::max(size, c.size());
    uint64_t x = h;
    while (c.size() < size) {
      x = Mix(x);
      for (int b = 0; b < 8 && c.size() < size; ++b) c.push_back(static_cast<char>('a' + ((x >> (8 * b)) & 0xFF) % 26));
    }
    return c;
  }
  bool ParseContent(uint32_t key, std::string_view text, uint32_t *value) const override {
    std::string_view rest = text;
    uint32_t k;
    // A content stored under another key is refused here, before its value is looked at.
    if (!ParseNumber(&rest, &k) || k != key || rest.empty() || rest[0] != '.') return false;
    rest.remove_prefix(1);
    if (!ParseNumber(&rest, value) || rest.empty() || rest[0] != ':') return false;
    return Content(key, *value) == text;
  }
};

}  // namespace

const Codec &MixedCodec() {
  static const Mixed codec;
  return codec;
}

// Borrows the bytes of s without copying them, so s must outlive every use of the datum and stay
// unmodified. That is why callers keep the encoded key in a named local.
datum Datum(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

std::map<std::string, std::string> Spelled(const std::map<uint32_t, uint32_t> &state, const Codec &codec) {
  std::map<std::string, std::string> out;
  for (const auto &[key, value] : state) out[codec.Key(key)] = codec.Content(key, value);
  return out;
}

Writer::Writer(kesh_db db, Lane lane, const std::string &path, const WriterPlan &plan, const Codec &codec)
    : db_(db), lane_(lane), path_(path), plan_(plan), codec_(codec), rng_(plan.seed), next_value_(plan.first_value) {
  const kesh_header_view *h = kesh_view_header(db_);
  LaneHead &head = lane_.head();
  // Zero stands for not yet recorded, so a later writer on the same lane keeps the first depth.
  if (h != nullptr && head.figures[kFirstDirBits] == 0) {
    head.figures[kFirstDirBits] = static_cast<uint64_t>(h->dir_bits);
    head.figures[kLastDirBits] = static_cast<uint64_t>(h->dir_bits);
  }
  struct stat st;
  // Starting from the present size keeps a file that already has data from counting as a growth at
  // the first Observe.
  if (::stat(path_.c_str(), &st) == 0) last_size_ = static_cast<uint64_t>(st.st_size);
}

// Takes the plan's mutex itself, so the caller must not hold it: std::mutex is not recursive.
void Writer::Observe() {
  std::unique_lock<std::mutex> serial;
  if (plan_.serialize) serial = std::unique_lock<std::mutex>(*plan_.serialize);
  LaneHead &head = lane_.head();
  // The header view is the handle's own buffer: only the thread that
  // changes the database asks for it.
  if (const kesh_header_view *h = kesh_view_header(db_))
    head.figures[kLastDirBits] = std::max<uint64_t>(head.figures[kLastDirBits], static_cast<uint64_t>(h->dir_bits));
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > last_size_) ++head.figures[kFileGrowths];
    // Follows the size down as well as up, so growth after a shrink counts again: 100, 80, 90 adds
    // one growth.
    last_size_ = size;
    head.figures[kLargestFile] = std::max(head.figures[kLargestFile], size);
  }
}

// Logs the change, makes the call, then finishes the entry with its outcome. An insert of a
// present key or a delete of an absent one is a normal answer, logged as kNoEffect, and still
// returns true.
bool Writer::Change(uint8_t kind, uint32_t key, bool insert) {
  Entry e;
  e.kind = kind;
  e.key = key;
  e.extra = insert ? 1 : 0;
  std::string content;
  if (kind == kSet) {
    // The number is used up even if the store then has no effect or fails, so no two entries of
    // this writer share one.
    e.value = next_value_++;
    content = codec_.Content(key, e.value);
  }
  const std::string k = codec_.Key(key);
  // Serialized, the whole interval is inside the lock: no reader's call
  // overlaps it, and each sees exactly one state.
  std::unique_lock<std::mutex> serial;
  if (plan_.serialize) serial = std::unique_lock<std::mutex>(*plan_.serialize);
  e.begin = NowNs();
  // The entry must be in the lane before the database is touched; without room for it the change
  // is not made, so none goes unlogged.
  Entry *logged = lane_.Begin(e);
  if (logged == nullptr) return false;
  int r = 0;
  uint8_t outcome = kEffect;
  switch (kind) {
    case kSet:
      r = kesh_store(db_, Datum(k), Datum(content), insert ? KESH_STORE_INSERT : KESH_STORE_REPLACE);
      if (r == 1) outcome = kNoEffect;
      break;
    case kRemove:
      r = kesh_delete(db_, Datum(k));
      // A missing key is turned into r = 0 so that the failure test below does not stop the
      // writer.
      if (r != 0 && kesh_errno == KESH_ERR_NOT_FOUND) r = 0, outcome = kNoEffect;
      break;
    default:
      r = kesh_reorganize(db_);
      outcome = kNoEffect;
      break;
  }
  const int code = kesh_errno;
  if (r < 0) {
    Lane::Finish(logged, kFailed, static_cast<uint16_t>(code));
    lane_.Note(std::string("the writer's ") + (kind == kSet ? "store" : kind == kRemove ? "delete" : "reorganize") +
               " failed: " + kesh_strerror(code));
    lane_.Mark(kLaneFailed);
    return false;
  }
  Lane::Finish(logged, outcome, 0);
  // Released before Observe, which locks the same mutex.
  if (serial.owns_lock()) serial.unlock();
  ++made_;
  if (kind == kReorganize) ++lane_.head().figures[kReorganizes];
  if (made_ % 16 == 0 || kind == kReorganize) Observe();
  return true;
}

bool Writer::Step() {
  // made_ counts reorganizes too. With reorganize_every at 10, one runs when made_ is 10 and takes
  // it to 11, so nine other changes follow before the next at 20.
  if (plan_.reorganize_every != 0 && made_ > 0 && made_ % plan_.reorganize_every == 0) {
    if (!Reorganize()) return false;
  }
  // The key is drawn before the dice on every step, so a seed replays the same sequence; swapping
  // the draws would change every run. plan_.keys must not be 0.
  const uint32_t key = static_cast<uint32_t>(rng_() % plan_.keys);
  const uint64_t dice = rng_() % 100;
  if (dice < 40) return Change(kSet, key, true);
  if (dice < 75) return Change(kSet, key, false);
  return Change(kRemove, key, false);
}

// True does not mean that the key was new: an insert of a present key is logged as kNoEffect and
// also succeeds.
bool Writer::Insert(uint32_t key) { return Change(kSet, key, true); }

// Key 0 is only a filler here, but it is the key OpenWriter probes when a reorganize was left
// pending.
bool Writer::Reorganize() { return Change(kReorganize, 0, false); }

kesh_db OpenWriter(const std::string &path, int flags, Lane lane, int block_size, const Codec &codec) {
  // The change the writer before was killed in, if any.
  const Entry *pending = nullptr;
  // Searches backwards past sessions and probes to the last change and stops there: Change
  // finishes one entry before it begins another, so only the last can be pending.
  for (uint64_t i = lane.size(); i-- > 0;) {
    const Entry &e = lane.at(i);
    if (e.kind == kSet || e.kind == kRemove || e.kind == kReorganize) {
      if (std::atomic_ref<uint8_t>(const_cast<uint8_t &>(e.outcome)).load(std::memory_order_acquire) == kPending) pending = &e;
      break;
    }
  }
  Entry session;
  session.kind = kSession;
  session.begin = NowNs();
  kesh_db db = kesh_open(path.c_str(), block_size, flags, 0664, nullptr);
  session.end = NowNs();
  const int code = kesh_errno;
  session.outcome = db != nullptr ? kFound : kFailed;
  session.code = db != nullptr ? 0 : static_cast<uint16_t>(code);
  // The session goes in ahead of the probe, in the order they happened. pending points into the
  // lane and is read after this, so appending must not move entries.
  lane.Append(session);
  if (db == nullptr) {
    lane.Note(std::string("the writer's open failed: ") + kesh_strerror(code) + " (kesh_errno " +
              std::to_string(code) + ")");
    lane.Mark(kLaneFailed);
    return nullptr;
  }
  if (pending != nullptr) {
    Entry probe;
    probe.kind = kProbe;
    probe.key = pending->key;
    probe.begin = NowNs();
    const std::string k = codec.Key(pending->key);
    datum d = kesh_fetch(db, Datum(k));
    probe.end = NowNs();
    if (d.dptr != nullptr) {
      // The fetched bytes belong to the caller: they are parsed first and then freed. A garbled or
      // failed probe is only logged, and the open still succeeds.
      probe.outcome = codec.ParseContent(pending->key, std::string_view(d.dptr, d.dsize), &probe.value) ? kFound : kGarbled;
      std::free(d.dptr);
    } else {
      probe.outcome = kesh_errno == KESH_ERR_NOT_FOUND ? kAbsent : kFailed;
    }
    lane.Append(probe);
  }
  return db;
}

// Counts every store in the lane whatever its outcome, pending ones included, because a store that
// was cut off may still have reached the file. A lane without stores gives 1.
uint32_t NextValue(const Lane &lane) {
  uint32_t next = 1;
  for (uint64_t i = 0; i < lane.size(); ++i)
    if (lane.at(i).kind == kSet) next = std::max(next, lane.at(i).value + 1);
  return next;
}

namespace {

// Bounded so that a walk that cycles ends: no walk of these tests can
// return more keys than were ever stored.
uint64_t WalkBound(const ReaderPlan &plan) { return 4ull * plan.keys + 100; }

// Takes the end time itself, so it must be called straight after the call being timed; work done
// in between would widen the logged interval.
Entry Answer(uint8_t kind, uint64_t begin) {
  Entry e;
  e.kind = kind;
  e.begin = begin;
  e.end = NowNs();
  return e;
}

void Failed(Entry *e, int code) {
  e->outcome = IsBusy(code) ? kBusy : kFailed;
  e->code = static_cast<uint16_t>(code);
}

// All or nothing: a walk of 3 keys needs room for 4 entries, the head with extra = 3 and then the
// keys. Checking first means that a head is never logged without the entries it counts.
bool LogWalk(Lane &lane, const Entry &head, const std::vector<Entry> &keys) {
  if (!lane.Room(keys.size() + 1)) {
    lane.Mark(kLaneFull);
    return false;
  }
  Entry h = head;
  h.extra = static_cast<uint32_t>(keys.size());
  lane.Append(h);
  for (const Entry &k : keys) lane.Append(k);
  return true;
}

}  // namespace

void ReadUntilStopped(kesh_db db, Lane lane, const ReaderPlan &plan, const std::atomic<uint32_t> &stop,
                      const Codec &codec) {
  std::mt19937_64 rng(plan.seed);
  // A call not in kesh.h yet leaves its share to the fetches (the last case).
  const int walk = plan.walk, walk_all = kHaveWalk ? plan.walk_all : 0, count = kHaveCount ? plan.count : 0;
  // Uses the plan's full weights, so the share of an unavailable call falls through to the
  // fetches. By default 0-2 walks, 3-4 walks all, 5-14 counts and 15-99 fetches. The minimum of 1
  // avoids a modulo by zero when all weights are 0.
  const int total = std::max(1, plan.fetch + plan.walk + plan.walk_all + plan.count);
  const uint32_t asked = plan.keys + plan.keys / 10 + 1;
  for (uint64_t calls = 1; stop.load(std::memory_order_acquire) == 0; ++calls) {
    // Sleeps before the mutex is taken, so a pausing reader does not hold up the writer.
    if (plan.burst > 0 && calls % plan.burst == 0) std::this_thread::sleep_for(std::chrono::microseconds(plan.pause_us));
    const int dice = static_cast<int>(rng() % static_cast<uint64_t>(total));
    std::unique_lock<std::mutex> serial;
    if (plan.serialize) serial = std::unique_lock<std::mutex>(*plan.serialize);
    if (dice < walk) {
      const uint64_t begin = NowNs();
      // Kept aside until the walk ends, since the head is logged first and carries their number.
      std::vector<Entry> keys;
      bool too_long = false;
      // One key met; true once the walk is longer than any could be.
      auto met = [&](datum k) {
        Entry e;
        e.kind = kWalkKey;
        e.outcome = codec.ParseKey(std::string_view(k.dptr, k.dsize), &e.key) ? kFound : kGarbled;
        e.extra = static_cast<uint32_t>(k.dsize);
        keys.push_back(e);
        too_long = keys.size() >= WalkBound(plan);
        return too_long;
      };
      Entry head;
      // Half the walks of keys hand them to a callback (kesh_walk_keys),
      // half step by kesh_nextkey: the same answers are asked of both.
      if (kHaveWalk && (rng() & 1) != 0) {
        const int r = WalkKeys(db, [&](datum key, datum) { return met(key) ? 1 : 0; });
        const int code = kesh_errno;
        head = Answer(kWalk, begin);
        // Tested before r, because stopping at the bound also makes the walk return 1.
        if (too_long) head.outcome = kTooLong;
        else if (r == 0) head.outcome = kFound;
        else if (r == 1) Failed(&head, KESH_ERR_INTERNAL);  // visit never stops it otherwise
        else Failed(&head, code);
      } else {
        datum k = kesh_firstkey(db);
        while (k.dptr != nullptr) {
          if (met(k)) {
            std::free(k.dptr);
            break;
          }
          // The next key is asked for while k is still allocated, as the call reads it; only then
          // is k freed.
          datum next = kesh_nextkey(db, k);
          std::free(k.dptr);
          k = next;
        }
        // The loop ends on a null key both at the end of the keys and on an error; only the code
        // tells them apart, and KESH_ERR_NOT_FOUND is the normal end.
        const int code = kesh_errno;
        head = Answer(kWalk, begin);
        if (too_long) head.outcome = kTooLong;
        else if (code == KESH_ERR_NOT_FOUND) head.outcome = kFound;
        else Failed(&head, code);
      }
      if (!LogWalk(lane, head, keys)) return;
    } else if (dice < walk + walk_all) {
      const uint64_t begin = NowNs();
      std::vector<Entry> visits;
      bool too_long = false;
      const int r = WalkAll(db, [&](datum key, datum content) {
        Entry e;
        e.kind = kVisit;
        if (!codec.ParseKey(std::string_view(key.dptr, key.dsize), &e.key)) {
          e.outcome = kGarbled;
          // For a garbled visit extra holds the size of the part that did not parse: the key's
          // here, the content's below.
          e.extra = static_cast<uint32_t>(key.dsize);
        } else if (codec.ParseContent(e.key, std::string_view(content.dptr, content.dsize), &e.value)) {
          e.outcome = kFound;
        } else {
          e.outcome = kGarbled;
          e.extra = static_cast<uint32_t>(content.dsize);
        }
        // Each visit has its own end time, as a record may be met long before the whole walk ends.
        e.end = NowNs();
        visits.push_back(e);
        if (visits.size() >= WalkBound(plan)) {
          too_long = true;
          return 1;
        }
        return 0;
      });
      const int code = kesh_errno;
      Entry head = Answer(kWalkAll, begin);
      if (too_long) head.outcome = kTooLong;
      else if (r == 0) head.outcome = kFound;
      else if (r == 1) Failed(&head, KESH_ERR_INTERNAL);  // visit never stops it otherwise
      else Failed(&head, code);
      if (!LogWalk(lane, head, visits)) return;
    } else if (dice < walk + walk_all + count) {
      const uint64_t begin = NowNs();
      const long long n = Count(db);
      const int code = kesh_errno;
      Entry e = Answer(kCount, begin);
      if (n >= 0) {
        e.outcome = kFound;
        e.value = static_cast<uint32_t>(n);
        // The 64-bit count is split over two fields: 2^32 + 5 is logged as value 5 and extra 1.
        e.extra = static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32);
      } else {
        Failed(&e, code);
      }
      if (!lane.Append(e)) return;
    } else {
      const uint32_t key = static_cast<uint32_t>(rng() % asked);
      const std::string k = codec.Key(key);
      const uint64_t begin = NowNs();
      datum d = kesh_fetch(db, Datum(k));
      const int code = kesh_errno;
      Entry e = Answer(kFetch, begin);
      e.key = key;
      if (d.dptr != nullptr) {
        if (codec.ParseContent(key, std::string_view(d.dptr, d.dsize), &e.value)) {
          e.outcome = kFound;
        } else {
          e.outcome = kGarbled;
          e.extra = static_cast<uint32_t>(d.dsize);
        }
        std::free(d.dptr);
      } else if (code == KESH_ERR_NOT_FOUND) {
        e.outcome = kAbsent;
      } else {
        Failed(&e, code);
      }
      if (!lane.Append(e)) return;
    }
  }
}

// With lanes to run, handles must be at least 1, because threads choose theirs modulo the number
// opened. Three lanes on two handles put threads 0 and 2 on the first.
int ReaderProcess(const std::string &path, SharedArena *arena, const std::vector<int> &lanes, int handles,
                  const ReaderPlan &plan, const Codec &codec) {
  std::vector<kesh_db> dbs;
  for (int h = 0; h < handles; ++h) {
    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    if (db == nullptr) {
      const int code = kesh_errno;
      // No thread has started yet, so the reason is written to every lane, and the handles already
      // open are closed.
      for (int l : lanes) {
        Lane lane = arena->lane(l);
        lane.Note(std::string("a read-only open (handle ") + std::to_string(h + 1) + " of this process) failed: " +
                  kesh_strerror(code) + " (kesh_errno " + std::to_string(code) + ")");
        lane.Mark(kLaneFailed);
      }
      for (kesh_db d : dbs) kesh_close(d);
      return 3;
    }
    dbs.push_back(db);
  }
  for (int l : lanes) arena->lane(l).Mark(kLaneReady);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < lanes.size(); ++t) {
    ReaderPlan p = plan;
    // Gives each thread its own stream: plan seed 2 yields 2000006, 2000007 and so on.
    p.seed = plan.seed * 1000003u + static_cast<uint32_t>(t);
    // t and p are copied because they end with this loop pass; what is captured by reference lives
    // until the joins below.
    threads.emplace_back([&, t, p] {
      ReadUntilStopped(dbs[t % dbs.size()], arena->lane(lanes[t]), p, arena->stop(), codec);
      arena->lane(lanes[t]).Mark(kLaneDone);
    });
  }
  // All threads must be joined before a handle is closed, since several may share it.
  for (auto &t : threads) t.join();
  for (kesh_db d : dbs) kesh_close(d);
  return 0;
}

}  // namespace kesh_test::sharing
