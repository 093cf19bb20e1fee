// Reader: every read of a native file that may run beside its writer
// (another process, another handle, another thread of this handle): fetch,
// count, and the walk (docs/concurrency.md has the protocol, docs/format.md
// the walk's rule).
//
// Each read is made of attempts. An attempt acquire-loads the change
// counter of every place before it reads there (the header's root line, the
// directory entry, the bucket, the record; a walk: the extents it steps
// over, each boundary's counter checked as it goes on), bounds every address and length it reads
// by the file size it knows, copies out what it answers, and then loads
// the counters again: when one was odd or has moved, the answer is thrown
// away and the next attempt starts from the beginning. An attempt that
// finds damage is repeated once with the header's hot line counted too;
// damage that a stable attempt shows again is reported. A read that has
// retried for kBusyAfterNs answers KESH_ERR_BUSY.
//
// A killed writer leaves counters odd. When they stay odd and nobody holds
// the writer's lock, the state of the last sealed change is read through
// an overlay: a private mapping of the file with the journal's current
// epoch applied, valid until the writer generation moves (read_file.h).
//
// Nothing here takes a lock on the normal path; the handle's mutex is
// taken only to build an overlay, to follow a reorganize (the handle's
// reopen) and to record damage, and while the handle has a batch open:
// then every read of the handle, from any thread, takes the mutex and
// reads the batch's view (SetView), whose writes are not marked, so that
// it is serialized with the batch's changes. Other handles and processes
// read the shared mapping, which the batch leaves alone until its commit's
// one marked apply.
#ifndef KESH_NATIVE_READER_H
#define KESH_NATIVE_READER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crc32c.h"
#include "common/status.h"
#include "native/lookup.h"
#include "native/read_file.h"

namespace kesh::native {

// How long one read retries before it answers KESH_ERR_BUSY, in ns of the
// monotonic clock: a second of a writer changing the places it reads
// without a pause, which outlasts the apply of the largest batch (some
// 50 ms for 1,000,000 changes) many times over. The clock is read only
// from attempt kUnclockedAttempts on, so a read that succeeds at once, or
// after a few spins, never reads it. Between attempts the reader pauses:
// a spin for the first 32, then yields up to 256, then sleeps growing to
// 50 us. (A bound by count of attempts would last as long as the sleeps'
// slack and the machine's load made it.)
constexpr uint64_t kBusyAfterNs = 1000000000;
constexpr int kUnclockedAttempts = 32;

// Cache-line aligned, and its positions on lines of their own, so that
// what every read loads (the handle's hooks, the published file) shares no
// line with what a writer or a walk writes.
class alignas(64) Reader {
 public:
  // A boundary counter's value that vouches for nothing (an origin seen
  // while its counter was odd, or never seen as a boundary).
  static constexpr uint64_t kNoBoundary = ~uint64_t{0};

  struct Handle {
    std::mutex *mutex = nullptr;  // the handle's
    Lookup *view = nullptr;       // the memo and current bucket the view shows
    DamageRecord *damage = nullptr;
    Crc32cFunctions crc{};
    // Called (under the mutex) when the published file was replaced by a
    // reorganize and this handle is not its writer: publishes the file the
    // name now leads to, or fails.
    std::function<Status()> reopen;
  };
  explicit Reader(Handle handle) : handle_(std::move(handle)) {}
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  void Publish(ReadFile *file) {
    numbered_[file->number % kNumbered].store(file, std::memory_order_release);
    file_.store(file, std::memory_order_release);
  }
  void set_crc(Crc32cFunctions crc) { handle_.crc = crc; }  // before the first read
  ReadFile *file() const { return file_.load(std::memory_order_acquire); }
  // A batch's view (under the handle's mutex; nullptr when the batch
  // ends): every read of the handle then reads it, under the mutex.
  void SetView(ReadFile *view) { view_.store(view, std::memory_order_release); }
  // From now on the inspection view follows the calling thread's fetches
  // only (a writer's handle calls it at each change, so that the writing
  // thread, whose changes set the view anyway, is the one it follows and
  // reading threads never write the lines the writer's lookups use).
  void FollowThisThread();

  // The content of KEY, handed to sink(ctx, bytes, size) inside an attempt
  // (again at every attempt that gets that far: the last call's bytes are
  // the answer when Fetch returns Ok with *found).
  using Sink = void (*)(void *ctx, const char *data, uint32_t size);
  Status Fetch(const char *key, uint32_t key_size, Sink sink, void *ctx, bool *found);
  Status Count(uint64_t *count);
  // The header's root and hot lines as they stood at one moment
  // (kHeaderEnd bytes).
  Status CopyHeader(char *block);
  // A read-only open: when no writer lives and a counter is odd (its
  // writer was killed in a change), or `force` (a sealed change is not yet
  // applied), the overlay is built at once.
  void PrepareOverlay(bool force);

  // The walk (kesh_firstkey, kesh_nextkey): the key found is handed to
  // sink(ctx, bytes, size) once, from the walk's copy of it.
  Status First(Sink sink, void *ctx, bool *found);
  Status Next(const char *key, uint32_t key_size, Sink sink, void *ctx, bool *found);
  // The same into a string.
  Status First(std::string *key, bool *found) { return First(&AssignSink, key, found); }
  Status Next(const char *key, uint32_t key_size, std::string *next, bool *found) {
    return Next(key, key_size, &AssignSink, next, found);
  }

  // Every record in walk order until visit(key, key_size, data, data_size)
  // returns false (*stopped then); the bytes are copies, valid during the
  // visit. Without `with_data` no content is read: data is null and
  // data_size 0, and a stretch holds as many keys as a walk by Next.
  template <typename Visit>
  Status ForEach(Visit visit, bool *stopped, bool with_data = true) {
    *stopped = false;
    WalkState state;
    Stretch stretch;
    std::string anchor;
    const uint32_t max_items = with_data ? kWalkItems : kWalkKeys;
    for (;;) {
      const Stretch::Item *item = nullptr;
      KESH_RETURN_IF_ERROR(Take(&stretch, &state, &anchor, with_data, max_items, &item));
      if (item == nullptr) return Status::Ok();
      const char *data = with_data ? stretch.data(*item) : nullptr;
      if (!visit(stretch.key(*item), item->key_size, data, with_data ? item->data_size : 0)) {
        *stopped = true;
        return Status::Ok();
      }
    }
  }

 private:
  // Where a walk stands: the unit after the last key's origin extent, the
  // value the data counter of that unit's slot had when the unit was a
  // boundary between extents (a change that removes the boundary raises
  // that counter, so the unit is one still while the value stands; in an
  // overlay, the overlay's state instead), and the last key (the anchor a
  // lost position is found again from) with its origin and the value of
  // the origin's boundary counter when the origin was a boundary (the
  // origin is one still while that value stands: the only vouch for
  // reading an extent word there again).
  // A walk stays in the file it began in (its mapping stays with the
  // handle): a reorganize meanwhile replaces the file but not the walk's
  // view, which is the file as the reorganize left it. (A walk by
  // kesh_nextkey whose position is no longer remembered goes on in the
  // published file from its key's place: a reorganize copies the records
  // in walk order, so that is where it stands.)
  struct WalkState {
    ReadFile *in = nullptr;
    bool started = false;
    uint64_t unit = 0;
    uint64_t layout = 0;  // the counter's value at unit (reader.cc: kUntrusted)
    uint32_t file = 0;  // ReadFile::number
    bool have_anchor = false;
    std::string_view anchor;  // the caller's bytes, never the step's output
    uint32_t origin = 0;  // of the last key found, when origin_known
    bool origin_known = false;
    uint64_t origin_seq = kNoBoundary;  // its boundary counter, as Stretch::Item
    // A remembered position: the anchor must be found at this origin
    // before the position is trusted (0: nothing to check).
    uint32_t check_origin = 0;
    // The step ended the walk because the anchor is gone and the
    // position was not known.
    bool lost = false;
  };
  // Keys (and contents) of consecutive extents as one attempt read them,
  // handed out one at a time while the counters they were read under stand
  // still: one attempt (its header read, its counters' check) serves many
  // keys, and each key handed out is as a fresh step would read it then,
  // since nothing it was read from has changed (docs/concurrency.md, "The
  // walk"). A stretch read from an overlay (a killed writer's state, a
  // batch's view) is handed out only in the call that read it.
  struct Stretch {
    struct Item {
      uint32_t origin;  // the key's extent
      uint32_t after;   // the unit after that extent
      uint64_t after_seq;  // its counter, as WalkState::layout
      // The origin's boundary counter, loaded while the attempt's chain
      // held the origin as a boundary (kNoBoundary: it was odd).
      uint64_t origin_seq;
      uint32_t key_at, key_size, data_at, data_size;  // in `bytes`
    };
    ReadFile *in = nullptr;
    uint32_t file = 0;      // ReadFile::number
    uint64_t end_unit = 0;  // the unit after the last extent read
    uint64_t end_seq = 0;   // its counter, as WalkState::layout
    bool at_end = false;    // end_unit is next block
    bool reusable = false;  // read from the shared mapping
    uint32_t unit_shift = 0;  // of the file it was read from
    std::vector<Item> items;
    std::string bytes;
    size_t next = 0;  // the item handed out next
    std::vector<std::pair<uint32_t, uint64_t>> counters;  // as validated
    // The last keys handed out from this stretch and those read before it
    // in the same walk and file, in walk order, with their origins, the
    // latest of each 4 KiB granule: where a walk whose last key's origin
    // no longer holds finds its place again (reader.cc, FillIn). Kept
    // across reads of the stretch; the last is the walk's anchor, else
    // they are of another walk and are dropped.
    static constexpr size_t kHistory = 5;
    struct Handed {
      uint32_t origin;
      uint64_t origin_seq;  // as Item
      std::string key;
    };
    std::vector<Handed> history;
    uint32_t history_file = 0;
    // The items handed out so far joined to the history (before a read
    // over them); it is dropped unless its last key is state's anchor.
    void NoteHanded(const WalkState &state);

    const char *key(const Item &i) const { return bytes.data() + i.key_at; }
    const char *data(const Item &i) const { return bytes.data() + i.data_at; }
    void Clear() {
      items.clear();
      bytes.clear();
      counters.clear();
      next = 0;
      at_end = false;
      reusable = false;
    }
    // Every counter still as the attempt that read the stretch saw it.
    bool Stands() const {
      std::atomic_thread_fence(std::memory_order_acquire);
      for (const auto &[index, value] : counters)
        if (in->Counter(index) != value) return false;
      return true;
    }
  };
  // Keys a stretch holds at most: a walk of keys, and one of keys and
  // contents; and the bytes it copies before it stops (at least one key).
  // A stretch whose attempt failed is read again half as long, down to
  // one key, so a walk beside a busy writer retries no more than before.
  static constexpr uint32_t kWalkKeys = 128, kWalkItems = 64;
  static constexpr size_t kStretchBytes = 32 << 10;

  // The next key after state's position: from the stretch while it stands
  // and has keys left, else from a stretch read afresh (at most max_items
  // keys; with_data: their contents too). *item is null at the end of the
  // walk; state then says so (lost, when the walk ended because its last
  // key is gone and its place was unknown). `anchor` keeps the copy of the
  // last key that a fresh stretch is found from.
  Status Take(Stretch *stretch, WalkState *state, std::string *anchor, bool with_data, uint32_t max_items,
              const Stretch::Item **item);
  // One attempt's stretch after state's position (state: the position as
  // found again, when its counter moved).
  Status Fill(WalkState *state, std::string *anchor, bool with_data, uint32_t max_items, Stretch *out);
  Status FillIn(ReadFile *view, WalkState *state, std::string *anchor, bool with_data, uint32_t max_items,
                Stretch *out);
  Status FetchIn(ReadFile *view, const char *key, uint32_t key_size, Sink sink, void *ctx, bool *found);
  // Calls read(view): with the batch's view under the handle's mutex while
  // one is set, else with nullptr and no lock.
  template <typename Read>
  Status InView(Read read);

  // The walk of each thread by kesh_firstkey and kesh_nextkey: its
  // stretch and position, in a slot chosen by a hash of the thread. A key
  // asked for that is the slot's last key is followed from the stretch;
  // any other key (a second walk of the thread) parks the walk the slot
  // followed: its last position goes to the table of recent positions,
  // where that walk finds it again.
  //
  // A thread holds its slot from its first walk on, across calls, so that
  // a call pays no atomic exchange: only the holder reads or writes the
  // slot's walk. A thread whose slot another holds walks without one (a
  // stretch of one key, as a walk of the table) and asks for it (wanted);
  // the holder lets it go, parked, at the end of its next call. (A slot
  // whose thread ended without walking again stays held until a thread of
  // the same id comes: the others walk without it.)
  struct alignas(64) WalkSlot {
    std::atomic<uint64_t> holder{0};  // ThreadTag() of its thread; 0: free
    std::atomic<uint32_t> wanted{0};
    uint32_t handed = 0;  // keys handed out since its walk began here
    WalkState state;
    std::string anchor;
    Stretch stretch;
  };
  static constexpr uint32_t kWalkSlots = 64;
  WalkSlot &SlotOf(uint64_t tag) { return slots_[(tag * 0x9E3779B97F4A7C15ull >> 40) % kWalkSlots]; }
  // This thread's slot, held; null when another thread holds it.
  WalkSlot *HoldSlot(uint64_t tag);
  void LetGoIfWanted(WalkSlot *slot, uint64_t tag);
  void Park(WalkSlot *slot, uint64_t tag);
  // The key after state's position to sink (*found), a stretch of at most
  // max_items keys read when needed; with `remember`, its position goes to
  // the table at once (a walk without a slot).
  Status NextInto(Stretch *stretch, WalkState *state, std::string *anchor, uint32_t max_items, bool remember,
                  uint64_t tag, Sink sink, void *ctx, bool *found);
  // A slot's walk: its stretch grows with the keys it handed out since it
  // began (or was taken over), so that two walks of one thread in turn,
  // each taking the slot from the other at every call, read one key a
  // call and not a whole stretch.
  Status SlotNext(WalkSlot *slot, uint64_t tag, Sink sink, void *ctx, bool *found);
  static void AssignSink(void *ctx, const char *data, uint32_t size) {
    static_cast<std::string *>(ctx)->assign(data, size);
  }
  // The table of recent walk positions (kesh_nextkey), per thread and key:
  // a small seqlock per entry, so that threads of one handle may share it.
  // Each thread finds its own walks' positions, so that another thread's
  // walk of the same key (met elsewhere after the key was deleted and
  // stored again) never moves this one, and other threads' walks do not
  // push its positions out.
  struct Position {
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> where{0};   // fingerprint << 32 | origin unit
    std::atomic<uint64_t> after{0};   // file << 32 | unit after the origin extent
    std::atomic<uint64_t> layout{0};
    std::atomic<uint64_t> origin_seq{0};  // WalkState::origin_seq
    std::atomic<uint64_t> owner{0};   // the thread that remembered it
    std::atomic<uint32_t> turn{0};    // a group's first: the way replaced next
  };
  // A group of ways per thread (by a hash of its id): the last few keys
  // each thread's walks returned.
  static constexpr uint32_t kGroups = 256, kWays = 4;
  static constexpr uint32_t kPositions = kGroups * kWays;
  // `tag`: the thread whose walk it is (ThreadTag()).
  void Remember(std::string_view key, uint32_t origin, const WalkState &state, uint64_t tag);
  // The remembered position after KEY (in the file it was found in).
  bool Recall(const char *key, uint32_t key_size, WalkState *state) const;

  // The attempts of one read, in `pinned` when given, else in the
  // published file.
  template <typename Body>
  Status Run(Body body, ReadFile *pinned = nullptr, bool locked = false);
  ReadFile *Current(Status *st);
  void BuildOverlay(ReadFile *file, uint64_t generation);
  void RecordDamage(const DamageRecord &seen, bool locked);

  // The files published last, by number (ReadFile::number): a walk by
  // kesh_nextkey that began before a reorganize goes on in its own file.
  static constexpr uint32_t kNumbered = 64;
  ReadFile *Numbered(uint32_t number) const {
    ReadFile *f = numbered_[number % kNumbered].load(std::memory_order_acquire);
    return f != nullptr && f->number == number ? f : nullptr;
  }

  Handle handle_;
  std::atomic<uint64_t> view_thread_{0};  // the thread whose reads the view shows
  std::atomic<ReadFile *> file_{nullptr};
  std::atomic<ReadFile *> view_{nullptr};
  std::atomic<ReadFile *> numbered_[kNumbered] = {};
  alignas(64) Position positions_[kPositions];
  WalkSlot slots_[kWalkSlots];
};

// A cheap fingerprint of a key (its size and its first and last eight
// bytes): what the walk's position table is keyed by.
uint32_t KeyFingerprint(const char *key, uint32_t key_size);

}  // namespace kesh::native

#endif  // KESH_NATIVE_READER_H
