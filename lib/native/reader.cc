#include "native/reader.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "common/coding.h"
#include "common/lock.h"
#include "native/bucket.h"
#include "native/directory.h"
#include "native/extent.h"
#include "native/hash.h"
#include "native/journal.h"
#include "native/record.h"
#include "native/recovery.h"

namespace kesh::native {

bool ReadFile::RefreshSize() {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t known = known_size.load(std::memory_order_relaxed);
  while (size > known && !known_size.compare_exchange_weak(known, size, std::memory_order_relaxed)) {
  }
  return true;
}

uint32_t KeyFingerprint(const char *key, uint32_t n) {
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    std::memcpy(&a, key, 8);
    std::memcpy(&b, key + n - 8, 8);
  } else if (n > 0) {
    std::memcpy(&a, key, n);
  }
  const uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ (uint64_t{n} << 17);
  return static_cast<uint32_t>(h >> 32) | 1;  // never 0, so an empty entry matches nothing
}

namespace {

enum class Outcome { kDone, kRetry, kDamage };

// The writer stores whole aligned words; a reader loads them as atomics so
// that a word is never torn (what it reads between words is checked by the
// counters afterwards).
inline uint32_t LoadU32(const char *p) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(const_cast<char *>(p)))
      .load(std::memory_order_relaxed);
}

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

uint64_t MonotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec) + 1;  // never 0
}

void Pause(int attempt) {
  if (attempt < 32) {
    for (int i = 0; i < 8; ++i) CpuPause();
  } else if (attempt < 256) {
    ::sched_yield();
  } else {
    const long us = std::min(attempt / 16, 50);
    struct timespec ts {0, us * 1000};
    ::nanosleep(&ts, nullptr);
  }
}

// One attempt's counters: each acquire-loaded before the bytes it covers
// are read, and checked again at the end (Valid). In the overlay nobody
// writes, and only the generation is checked.
class Attempt {
 public:
  Attempt(ReadFile *file, const char *base, bool overlay, uint64_t generation, uint64_t limit)
      : file_(file), base_(base), overlay_(overlay), generation_(generation), limit_(limit) {}

  ReadFile *file() const { return file_; }
  const char *base() const { return base_; }
  uint64_t generation() const { return generation_; }
  bool overlay() const { return overlay_; }
  bool saw_odd() const { return odd_; }
  DamageRecord &damage() { return damage_; }

  // The bytes readable now; when `need` is more, the file's size is asked
  // for again (a writer grows the file before it publishes next block).
  uint64_t limit() const { return limit_; }
  bool Readable(uint64_t need) {
    if (need <= limit_) return true;
    if (overlay_ || !file_->RefreshSize()) return false;
    limit_ = std::min(file_->known_size.load(std::memory_order_relaxed), file_->reserve);
    return need <= limit_;
  }

  bool Enter(uint32_t counter) {
    if (overlay_) return true;
    for (size_t i = 0; i < n_; ++i)
      if (index_[i] == counter) return true;
    const uint64_t v = file_->Counter(counter);
    if (v & 1) {
      odd_ = true;
      return false;
    }
    if (n_ == kInline) {
      more_.emplace_back(counter, v);
      return true;
    }
    index_[n_] = counter;
    value_[n_] = v;
    ++n_;
    return true;
  }
  // The counters of the bytes [offset, offset + length) past the header.
  bool EnterBytes(uint64_t offset, uint64_t length) {
    if (overlay_ || length == 0) return true;
    const uint64_t first = offset >> kCounterSlotShift, last = (offset + length - 1) >> kCounterSlotShift;
    // A walk reads many places of one slot in a row.
    if (first == last && first == last_slot_) return true;
    for (uint64_t s = first; s <= last && s < first + kDataCounters; ++s)
      if (!Enter(kFirstDataCounter + static_cast<uint32_t>(s % kDataCounters))) return false;
    last_slot_ = last;
    return true;
  }
  // A counter loaded but not held in the attempt's set (a walk's chain of
  // boundaries, ChainStep): false when odd. In the overlay, the value
  // stands for the overlay's whole state (its generation and epoch), so
  // that a position taken there holds only there.
  bool Peek(uint32_t counter, uint64_t *value) {
    if (overlay_) {
      *value = OverlayState();
      return true;
    }
    const uint64_t v = file_->Counter(counter);
    if (v & 1) {
      odd_ = true;
      return false;
    }
    *value = v;
    return true;
  }
  // A boundary counter's value to keep with a key's origin
  // (Reader::kNoBoundary when odd: a boundary in its granule is going away
  // now, so nothing is kept), and whether it still has the value kept. In
  // the overlay, as Peek: the overlay's state.
  uint64_t BoundaryValue(uint32_t counter) const {
    if (overlay_) return OverlayState();
    const uint64_t v = file_->Counter(counter);
    return (v & 1) ? Reader::kNoBoundary : v;
  }
  bool BoundaryStands(uint32_t counter, uint64_t value) const {
    if (value == Reader::kNoBoundary) return false;
    if (overlay_) return value == OverlayState();
    std::atomic_thread_fence(std::memory_order_acquire);
    return file_->Counter(counter) == value;
  }
  // Whether a peeked counter still has its value.
  bool Still(uint32_t counter, uint64_t value) const {
    if (overlay_) return true;
    std::atomic_thread_fence(std::memory_order_acquire);
    return file_->Counter(counter) == value;
  }

  // The counters entered after `mark` (a size()) checked now and dropped:
  // a walk checks each extent word it steps over at once, so that its set
  // stays small however many it passes.
  size_t mark() const { return n_ + more_.size(); }
  bool CheckSince(size_t mark) {
    if (overlay_) return true;
    std::atomic_thread_fence(std::memory_order_acquire);
    bool ok = true;
    // A slot whose counter is dropped here must be entered again.
    if (mark < n_ + more_.size()) last_slot_ = kNoSlot;
    while (mark < n_ + more_.size()) {
      if (!more_.empty()) {
        ok = ok && file_->Counter(more_.back().first) == more_.back().second;
        more_.pop_back();
      } else {
        --n_;
        ok = ok && file_->Counter(index_[n_]) == value_[n_];
      }
    }
    return ok;
  }
  bool Valid() {
    std::atomic_thread_fence(std::memory_order_acquire);
    if (overlay_) return file_->generation() == generation_;
    for (size_t i = 0; i < n_; ++i)
      if (file_->Counter(index_[i]) != value_[i]) return false;
    for (const auto &[index, value] : more_)
      if (file_->Counter(index) != value) return false;
    return true;
  }

  // The counters held so far, as loaded (valid once Valid() holds).
  void CopyCounters(std::vector<std::pair<uint32_t, uint64_t>> *out) const {
    out->clear();
    for (size_t i = 0; i < n_; ++i) out->emplace_back(index_[i], value_[i]);
    out->insert(out->end(), more_.begin(), more_.end());
  }
  size_t counters() const { return n_ + more_.size(); }

  Outcome Damage(const char *what, uint64_t offset) {
    (void)Damaged(&damage_, what, offset);
    return Outcome::kDamage;
  }

 private:
  static constexpr size_t kInline = 16;
  static constexpr uint64_t kNoSlot = ~uint64_t{0};
  // What stands for a counter's value in the overlay: its generation and
  // epoch, with the top bit set, which no counter of a shared area reaches.
  uint64_t OverlayState() const {
    return (uint64_t{1} << 63) | ((file_->overlay_epoch.load(std::memory_order_relaxed) & 0x3FFFFFFFu) << 32) |
           (generation_ & 0xFFFFFFFFu);
  }
  ReadFile *file_;
  const char *base_;
  bool overlay_;
  uint64_t generation_;
  uint64_t limit_;
  bool odd_ = false;
  uint64_t last_slot_ = kNoSlot;  // the data slot EnterBytes entered last
  uint32_t index_[kInline];
  uint64_t value_[kInline];
  size_t n_ = 0;
  std::vector<std::pair<uint32_t, uint64_t>> more_;
  DamageRecord damage_;
};

// The header's root fields and next block as one attempt reads them, each
// value checked against the others and the file's size before anything is
// read through them (the cheap part of CheckHeader: what a read relies on).
//
// A fetch does not read next block (with_next_block false): the hot line
// that holds it is written by every change, and a load of it by every
// fetch would pull the line from the writer's cache each time and make the
// writer take it back from every reader. Every published place lies inside
// the file, which never shrinks under a reader, so the file's size (as the
// handle knows it) bounds the fetch instead; an attempt that finds damage
// is repeated strict, with the real next block under the hot counter.
Outcome ReadHeader(Attempt &a, bool strict, bool with_next_block, Header *h) {
  if (!a.Enter(kRootCounter)) return Outcome::kRetry;
  if (strict && !a.Enter(kHotCounter)) return Outcome::kRetry;
  const char *b = a.base();
  h->magic = LoadU32(b + kOffMagic);
  h->version = LoadU32(b + kOffVersion);
  h->block_size = LoadU32(b + kOffBlockSize);
  h->unit_shift = LoadU32(b + kOffUnitShift);
  h->dir = LoadU32(b + kOffDir);
  h->dir_bits = LoadU32(b + kOffDirBits);
  h->bucket_size = LoadU32(b + kOffBucketSize);
  h->bucket_elems = LoadU32(b + kOffBucketElems);
  h->shared = LoadU32(b + kOffShared);
  h->journal = LoadU32(b + kOffJournal);
  h->journal_slot = LoadU32(b + kOffJournalSlot);
  if (strict || with_next_block) {
    h->next_block = std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(const_cast<char *>(b) + kOffNextBlock))
                        .load(std::memory_order_acquire);
  } else {
    const uint64_t units = a.limit() >> (h->unit_shift <= kMaxUnitShift ? h->unit_shift : kMaxUnitShift);
    h->next_block = static_cast<uint32_t>(std::min<uint64_t>(units, kUnitLimit - 1));
  }
  if (h->magic != kMagic || h->version != kFormatVersion)
    return a.Damage("header magic or version changed", kOffMagic);
  if (!IsValidBlockSize(h->block_size) || h->unit_shift < kMinUnitShift || h->unit_shift > kMaxUnitShift ||
      h->unit() > h->block_size)
    return a.Damage("block size or unit size out of range", kOffBlockSize);
  if (h->Bytes(h->journal) != h->block_size + SharedAreaSpan(h->block_size))
    return a.Damage("journal not after the shared area", kOffJournal);
  const uint64_t bucket_bytes = h->bucket_bytes();
  if (bucket_bytes < kBucketHeaderSize + uint64_t{kRowSize} * kMinBucketElems || bucket_bytes > kMaxBucketSize ||
      h->bucket_elems != BucketElemsFor(bucket_bytes))
    return a.Damage("bucket size or bucket elems out of range", kOffBucketSize);
  if (h->next_block >= kUnitLimit || !a.Readable(h->Bytes(h->next_block)))
    return a.Damage("next block past the end of the file", kOffNextBlock);
  if (h->data_start() > h->next_block) return a.Damage("journal runs past next block", kOffJournal);
  if (h->dir_bits > kMaxDirBits || h->dir < h->data_start() || !RangeInside(h->dir, h->dir_units(), h->next_block))
    return a.Damage("directory outside the used file", kOffDir);
  return Outcome::kDone;
}

// Where a key is, as one attempt finds it.
struct Found {
  bool found = false;
  uint32_t entry = 0, bucket = 0, hash = 0;
  RecordRef record;
};

Outcome FindKey(Attempt &a, const Header &h, const char *key, uint32_t key_size, uint32_t hash, Found *out) {
  const char *base = a.base();
  out->hash = hash;
  out->entry = DirIndex(hash, h.dir_bits);
  const uint64_t entry_at = h.dir_entries_offset() + uint64_t{kDirEntrySize} * out->entry;
  if (!a.EnterBytes(entry_at, kDirEntrySize)) return Outcome::kRetry;
  const uint32_t b = LoadU32(base + entry_at);
  if (b < h.data_start() || !RangeInside(b, h.bucket_size, h.next_block))
    return a.Damage("directory entry outside the used file", entry_at);
  out->bucket = b;
  const uint64_t at = h.Bytes(b);
  const uint32_t elems = h.bucket_elems;
  __builtin_prefetch(base + at + RowOffset(hash % elems));
  if (!a.EnterBytes(at, h.bucket_bytes())) return Outcome::kRetry;
  const char *bucket = base + at;
  uint32_t i = hash % elems;
  for (uint32_t probes = 0; probes < elems; ++probes) {
    const uint32_t row_hash = LoadU32(bucket + RowOffset(i));
    if (row_hash == kEmptyHash) break;
    if (row_hash == hash) {
      const uint32_t unit = LoadU32(bucket + RowOffset(i) + 4);
      if (unit < h.data_start() || unit >= h.next_block)
        return a.Damage("record address outside the data area", at + RowOffset(i) + 4);
      // The record's second cache line with its first (Lookup::Locate).
      __builtin_prefetch(base + h.Bytes(unit) + 64);
      if (!a.EnterBytes(h.Bytes(unit), h.unit())) return Outcome::kRetry;
      RecordRef rec;
      if (!DecodeRecord(base, h, unit, &a.damage(), &rec).ok()) return Outcome::kDamage;
      if (!a.EnterBytes(h.Bytes(rec.unit), h.Bytes(rec.units))) return Outcome::kRetry;
      if (rec.key_size == key_size && std::memcmp(rec.key, key, key_size) == 0) {
        out->found = true;
        out->record = rec;
        return Outcome::kDone;
      }
    }
    i = (i + 1 == elems) ? 0 : i + 1;
  }
  out->found = false;
  return Outcome::kDone;
}

// A boundary between extents that a walk's chain of extent words has
// reached, with the counter of its unit's slot as loaded there.
struct Link {
  uint32_t counter = 0;
  uint64_t value = 0;
  bool set = false;
};

// The walk's step onto `unit`, reached through the extent word that `link`
// covers (unset: a unit known to be a boundary, the data area's start or a
// live record's origin). The unit's own counter is loaded first and then
// link's checked again, so that the unit was still a boundary when its
// counter was loaded; from then on a merge across it, or next block coming
// down below it, raises that counter (free_space.h), so the link it
// becomes holds the boundary as long as the counter stands: a position
// kept between attempts, or the next step's check. With `e`, the extent
// word at unit (below next block) is read under it.
//
// With `boundary`, when the word is a key's (a record or a forward), the
// unit's boundary counter is loaded too, after the unit's data counter and
// before that counter's check: the unit is a boundary from the data
// counter's load for as long as that counter stands, so when the checks
// that follow hold, it was one when the boundary counter was loaded, and
// stays one while that counter keeps its value (every change that removes
// a boundary raises the boundary counter of its unit, odd before its
// apply, even after: NoteBoundaryGone). That is what lets a walk read this
// unit's word again later (AnchorAt) without trusting its content.
Outcome ChainStep(Attempt &a, const Header &h, uint64_t unit, Link *link, ExtentHead *e,
                  uint64_t *boundary = nullptr) {
  const uint32_t counter = DataCounterOf(h.Bytes(unit));
  uint64_t value = 0;
  if (!a.Peek(counter, &value)) return Outcome::kRetry;
  if (link->set && !a.Still(link->counter, link->value)) return Outcome::kRetry;
  *link = Link{counter, value, true};
  if (e == nullptr) return Outcome::kDone;
  *e = DecodeExtentWord(LoadU32(a.base() + h.Bytes(unit)));
  if (boundary != nullptr && (e->kind == ExtentKind::kRecord || e->kind == ExtentKind::kForward))
    *boundary = a.BoundaryValue(BoundaryCounterOf(h.Bytes(unit), h.block_size));
  if (!a.Still(counter, value)) return Outcome::kRetry;
  if (e->kind == ExtentKind::kNone || e->units == 0 || e->units > h.next_block - unit)
    return a.Damage("extent word unreadable", h.Bytes(unit));
  return Outcome::kDone;
}

// A walk's position that no counter vouches for: found again from its
// last key.
constexpr uint64_t kUntrusted = ~uint64_t{0};

// Whether the extent at `origin` is ANCHOR's: a record of that key there,
// or a forward to its moved record (*holds). `seq` is the value the
// origin's boundary counter had when a walk's chain held the origin as a
// boundary (ChainStep); the word at the origin is read only while that
// counter still has it, loaded before the word is read and checked again
// after. The writer raises the counter odd before the apply of a change
// that removes a boundary in its granule (relaxed stores, then a release
// fence), copies, and raises it even after: so the same even value on both
// sides of the word's read means no such change was applied since the walk
// saw the origin as a boundary, nor during the read, and the origin is a
// boundary still. Its word is then an extent word, never the bytes of a
// later record's content that covered it (which could spell a record of
// any key, and lead the walk anywhere); a record of the key there is a
// record of the key published at the walk's own place (the delete that
// ends a record rewrites its first word, free). When the counter moved,
// nothing is read: the caller finds the place through the key's bucket.
//
// Nothing read there is taken for damage (the word was read outside the
// chain's checks). When it holds, *at is the unit as a link of the walk's
// chain (its data counter as loaded before its word, which was read under
// it) and *e its extent word; the record's bytes are held by the attempt.
Outcome AnchorAt(Attempt &a, const Header &h, uint64_t origin, uint64_t seq, std::string_view anchor, Link *at,
                 ExtentHead *e, bool *holds) {
  *holds = false;
  if (origin < h.data_start() || origin >= h.next_block) return Outcome::kDone;
  const uint32_t boundary = BoundaryCounterOf(h.Bytes(origin), h.block_size);
  if (!a.BoundaryStands(boundary, seq)) return Outcome::kDone;
  // Held first, so that the word read under the peek below and the
  // record read after it are of one state of the slot.
  if (!a.EnterBytes(h.Bytes(origin), h.unit())) return Outcome::kRetry;
  const uint32_t counter = DataCounterOf(h.Bytes(origin));
  uint64_t value = 0;
  if (!a.Peek(counter, &value)) return Outcome::kRetry;
  const ExtentHead word = DecodeExtentWord(LoadU32(a.base() + h.Bytes(origin)));
  if (!a.Still(counter, value)) return Outcome::kRetry;
  if (!a.BoundaryStands(boundary, seq)) return Outcome::kDone;
  if (word.units == 0 || word.units > h.next_block - origin) return Outcome::kDone;
  RecordRef rec;
  Status decoded = Status(KESH_ERR_NOT_FOUND);
  if (word.kind == ExtentKind::kRecord) {
    decoded = DecodeRecord(a.base(), h, origin, nullptr, &rec);
    if (decoded.ok() && rec.moved) decoded = Status(KESH_ERR_NOT_FOUND);
  } else if (word.kind == ExtentKind::kForward) {
    const uint32_t target = LoadU32(a.base() + h.Bytes(origin) + kLinkOffset);
    if (target < h.data_start() || target >= h.next_block) return Outcome::kDone;
    if (!a.EnterBytes(h.Bytes(target), h.unit())) return Outcome::kRetry;
    decoded = DecodeForwarded(a.base(), h, origin, nullptr, &rec);
  }
  if (!decoded.ok()) return Outcome::kDone;
  if (!a.EnterBytes(h.Bytes(rec.unit), h.Bytes(rec.units))) return Outcome::kRetry;
  *holds = rec.key_size == anchor.size() && std::memcmp(rec.key, anchor.data(), rec.key_size) == 0;
  if (*holds) {
    *at = Link{counter, value, true};
    *e = word;
  }
  return Outcome::kDone;
}

}  // namespace

// ---------------------------------------------------------------- attempts

ReadFile *Reader::Current(Status *st) {
  ReadFile *f = file();
  if (!f->replaced()) return f;
  if (f->ours) return file();  // the writer published its new file first
  std::lock_guard<std::mutex> lock(*handle_.mutex);
  f = file();
  if (f->replaced() && handle_.reopen) {
    *st = handle_.reopen();
    f = file();
  }
  return f;
}

void Reader::RecordDamage(const DamageRecord &seen, bool locked) {
  std::unique_lock<std::mutex> lock(*handle_.mutex, std::defer_lock);
  if (!locked) lock.lock();
  if (handle_.damage != nullptr && !handle_.damage->seen && seen.seen) *handle_.damage = seen;
}

// A killed writer: nobody holds its lock, and counters stay odd. The
// overlay is built from the journal as the writer's own recovery would
// apply it, into a private mapping of the file.
void Reader::BuildOverlay(ReadFile *f, uint64_t generation) {
  std::lock_guard<std::mutex> lock(*handle_.mutex);
  if (f->overlay.load(std::memory_order_acquire) != nullptr &&
      f->overlay_generation.load(std::memory_order_acquire) == generation)
    return;
  if (ByteHeldByOthers(f->fd, kWriterByte) || f->generation() != generation) return;
  Status st;
  if (f->overlay_storage == nullptr) {
    auto storage = std::make_unique<Storage>();
    const int fd = ::fcntl(f->fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;
    st = File::Adopt(fd, &storage->file());
    if (st.ok()) st = storage->Map(Storage::MapKind::kPrivate, f->reserve);
    if (!st.ok()) return;
    f->overlay_storage = std::move(storage);
  } else {
    // Threads may still read the old overlay: the range stays mapped (the
    // new mapping replaces it in place), and what they read there is
    // refused by the generation they check.
    f->overlay.store(nullptr, std::memory_order_release);
    if (!f->overlay_storage->MapPrivateAgain().ok()) return;
  }
  Storage &s = *f->overlay_storage;
  if (!s.ReadSize().ok()) return;
  Journal journal;
  Header header;
  DamageRecord damage;
  if (!RecoverHeader(s, handle_.crc, &journal, &header, &damage).ok()) return;
  // The writer generation is read again: a writer that came meanwhile
  // makes this overlay useless, never wrong.
  if (f->generation() != generation) return;
  f->overlay_size.store(std::min(s.size(), s.reserved()), std::memory_order_relaxed);
  f->overlay_generation.store(generation, std::memory_order_release);
  f->overlay.store(s.base(), std::memory_order_release);
}

void Reader::PrepareOverlay(bool force) {
  ReadFile *f = file();
  if (f->ours || ByteHeldByOthers(f->fd, kWriterByte)) return;
  const uint64_t generation = f->generation();
  if (force) {
    BuildOverlay(f, generation);
    return;
  }
  for (uint32_t i = 0; i < kCounterWords; ++i) {
    if (IsCounter(i) && (f->Counter(i) & 1)) {
      BuildOverlay(f, generation);
      return;
    }
  }
}

template <typename Body>
Status Reader::Run(Body body, ReadFile *pinned, bool locked) {
  ReadFile *f = nullptr;
  bool strict = false;
  int odd_run = 0;
  uint64_t first_clock = 0;  // ns, at attempt kUnclockedAttempts; 0 before
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kUnclockedAttempts) {
      // Only a read that has already failed this often pays for the clock.
      const uint64_t now = MonotonicNs();
      if (first_clock == 0) first_clock = now;
      else if (now - first_clock >= kBusyAfterNs) break;
    }
    if (attempt > 0) Pause(attempt);
    // The published file, asked at the first attempt and now and then
    // (a reorganize's rename is checked by name: a system call or two).
    Status st;
    if (f == nullptr || (pinned == nullptr && attempt % 64 == 0)) f = pinned != nullptr ? pinned : Current(&st);
    if (!st.ok()) return st;
    const uint64_t generation = f->generation();
    const char *overlay = f->overlay.load(std::memory_order_acquire);
    const bool use_overlay =
        overlay != nullptr && f->overlay_generation.load(std::memory_order_acquire) == generation;
    const uint64_t limit = use_overlay ? f->overlay_size.load(std::memory_order_relaxed)
                                       : std::min(f->known_size.load(std::memory_order_relaxed), f->reserve);
    Attempt a(f, use_overlay ? overlay : f->base, use_overlay, generation, limit);
    const Outcome o = body(a, strict);
    const bool valid = a.Valid();
    if (valid && o == Outcome::kDone) return Status::Ok();
    if (valid && o == Outcome::kDamage) {
      if (strict) {
        RecordDamage(a.damage(), locked);
        return Status(KESH_ERR_DAMAGED);
      }
      strict = true;
      continue;
    }
    if (a.saw_odd() && !use_overlay) {
      if (++odd_run >= 64) {
        if (!f->ours) BuildOverlay(f, generation);
        odd_run = 0;
      }
    } else {
      odd_run = 0;
    }
  }
  return Status(KESH_ERR_BUSY);
}

namespace {

// The calling thread, as the position table keys it: each thread's walks
// find their own positions, so that another thread's walk of the same key
// (met elsewhere after the key was deleted and stored again) never moves
// this one.
uint64_t ThreadTag() { return static_cast<uint64_t>(::pthread_self()) | 1; }

}  // namespace

void Reader::FollowThisThread() {
  const uint64_t me = ThreadTag();
  // Stored only when it moves: every fetch loads this word.
  if (view_thread_.load(std::memory_order_relaxed) != me)
    view_thread_.store(me, std::memory_order_relaxed);
}

template <typename Read>
Status Reader::InView(Read read) {
  if (view_.load(std::memory_order_acquire) != nullptr) {
    std::lock_guard<std::mutex> lock(*handle_.mutex);
    if (ReadFile *view = view_.load(std::memory_order_acquire)) return read(view);
  }
  return read(nullptr);
}

// ---------------------------------------------------------------- reads

Status Reader::Fetch(const char *key, uint32_t key_size, Sink sink, void *ctx, bool *found) {
  return InView([&](ReadFile *view) { return FetchIn(view, key, key_size, sink, ctx, found); });
}

Status Reader::FetchIn(ReadFile *view, const char *key, uint32_t key_size, Sink sink, void *ctx,
                       bool *found) {
  const uint32_t hash = RowHash(key, key_size);
  Found where;
  Status st = Run([&](Attempt &a, bool strict) {
    Header h;
    Outcome o = ReadHeader(a, strict, false, &h);
    if (o != Outcome::kDone) return o;
    o = FindKey(a, h, key, key_size, hash, &where);
    if (o == Outcome::kDone && where.found) sink(ctx, where.record.data, where.record.data_size);
    return o;
  }, view, view != nullptr);
  if (!st.ok()) return st;
  *found = where.found;
  // The view follows the reads of one thread, the first that fetched or,
  // on a writer's handle, the one that changed last (FollowThisThread):
  // the reads of others would only fight over its cache lines, and under
  // threads it is informational anyway.
  if (handle_.view != nullptr) {
    const uint64_t me = ThreadTag();
    uint64_t owner = view_thread_.load(std::memory_order_relaxed);
    if (owner == 0 && view_thread_.compare_exchange_strong(owner, me, std::memory_order_relaxed)) owner = me;
    if (owner == me) handle_.view->NoteRead(where.entry, where.bucket, where.found, hash);
  }
  return Status::Ok();
}

Status Reader::Count(uint64_t *count) {
  return InView([&](ReadFile *view) {
    return Run([&](Attempt &a, bool) {
      if (!a.Enter(kHotCounter)) return Outcome::kRetry;
      *count = LoadU32(a.base() + kOffRecordCount);
      return Outcome::kDone;
    }, view, view != nullptr);
  });
}

Status Reader::CopyHeader(char *block) {
  return Run([&](Attempt &a, bool) {
    if (!a.Enter(kRootCounter) || !a.Enter(kHotCounter)) return Outcome::kRetry;
    if (!a.Readable(kHeaderEnd)) return a.Damage("header block past the end of the file", 0);
    for (uint32_t o = 0; o < kHeaderEnd; o += 4) EncodeU32(block + o, LoadU32(a.base() + o));
    return Outcome::kDone;
  });
}

// ---------------------------------------------------------------- the walk

Status Reader::Fill(WalkState *state, std::string *anchor, bool with_data, uint32_t max_items, Stretch *out) {
  return InView([&](ReadFile *view) { return FillIn(view, state, anchor, with_data, max_items, out); });
}

void Reader::Stretch::NoteHanded(const WalkState &state) {
  if (history_file != file || in != state.in) history.clear();
  history_file = file;
  const size_t handed = std::min(next, items.size());
  // The latest key of each of the last few 4 KiB granules (boundary
  // counters) handed out: items lie in file order, so a granule's are
  // consecutive.
  auto granule = [&](uint32_t origin) { return (uint64_t{origin} << unit_shift) >> kBoundaryGranuleShift; };
  size_t picks[kHistory];
  size_t n = 0;
  for (size_t i = handed; i-- > 0 && n < kHistory;)
    if (n == 0 || granule(items[i].origin) != granule(items[picks[n - 1]].origin)) picks[n++] = i;
  if (n > 0 && !history.empty() && granule(history.back().origin) == granule(items[picks[n - 1]].origin))
    history.pop_back();
  while (n > 0) {
    const Item &i = items[picks[--n]];
    history.push_back(Handed{i.origin, i.origin_seq, std::string(key(i), i.key_size)});
  }
  if (history.size() > kHistory) history.erase(history.begin(), history.end() - kHistory);
  if (history.empty() || !state.have_anchor || !state.origin_known || history.back().origin != state.origin ||
      history.back().key != state.anchor)
    history.clear();
}

// A stretch in the batch's view when `view`, else in the walk's own file; a
// walk that was in a view which has gone goes on in the published file
// (as across a reorganize: its position is found again from its anchor).
Status Reader::FillIn(ReadFile *view, WalkState *state, std::string *anchor, bool with_data,
                      uint32_t max_items, Stretch *out) {
  ReadFile *in = view != nullptr ? view : state->in;
  if (view == nullptr && in != nullptr && in->batch_view) in = nullptr;
  // The anchor may lie in the stretch about to be read over.
  if (state->have_anchor && state->anchor.data() != anchor->data()) {
    anchor->assign(state->anchor);
    state->anchor = *anchor;
  }
  out->NoteHanded(*state);
  WalkState next;
  uint32_t want = max_items * 2;
  Status st = Run([&](Attempt &a, bool strict) {
    // Each attempt after the first follows a failed one: half as long.
    want = std::max<uint32_t>(1, want / 2);
    next = *state;
    out->Clear();
    Header h;
    Outcome o = ReadHeader(a, strict, true, &h);
    if (o != Outcome::kDone) return o;
    next.in = a.file();
    const uint32_t file_number = a.file()->number;
    // Origins kept from another file say nothing of this one.
    const bool same_file = next.started && next.file == file_number;
    if (!same_file) next.origin_seq = kNoBoundary;
    if (!next.started || next.file != file_number) {
      // A walk starts (or a handle moved to a reorganized file, where
      // nothing of its place holds: it starts again there, and the model
      // of a walk across a reorganize allows what it then returns).
      if (next.started && next.file != file_number && next.have_anchor) {
        next.unit = 0;  // found again from the anchor below
        next.layout = kUntrusted;
      } else {
        next.unit = h.data_start();
        if (!a.Peek(DataCounterOf(h.Bytes(next.unit)), &next.layout)) return Outcome::kRetry;
      }
      next.started = true;
      next.file = file_number;
    }
    // The position is a boundary still when its unit's counter has the
    // value it had when the walk took it (a batch's view or an overlay:
    // the same state).
    Link link;
    if (next.layout != kUntrusted && next.unit >= h.data_start() && next.unit <= h.next_block) {
      const uint32_t counter = DataCounterOf(h.Bytes(next.unit));
      uint64_t now = 0;
      if (!a.Peek(counter, &now)) return Outcome::kRetry;
      if (now == next.layout) link = Link{counter, now, true};
    }
    if (next.check_origin != 0 && link.set) {
      // A remembered position stands only if the key is where it was
      // remembered (its fingerprint may be another key's).
      bool holds = false;
      Link at;
      ExtentHead e;
      o = AnchorAt(a, h, next.check_origin, next.origin_seq, next.anchor, &at, &e, &holds);
      if (o != Outcome::kDone) return o;
      if (!holds) {  // another key's entry: nothing of it holds
        next.unit = 0;
        link = Link();
        next.origin_known = false;
      }
    }
    next.check_origin = 0;
    if (!link.set) {
      // A boundary may have vanished at the position since the walk took
      // it: it is found again from the last key's origin (every key
      // between it and the position was returned already), or from an
      // earlier key's, or through the last key's bucket, or from the data
      // area's start: the step from any boundary before the position to
      // the first boundary at or after it returns nothing and ends at the
      // same unit.
      uint64_t from = h.data_start();
      uint64_t to = next.unit;
      bool refound = false;
      if (next.have_anchor && next.origin_known) {
        // First at the key's own origin, which holds only the counters of
        // the slots it reads: beside a writer that changes a small file
        // at full speed, a lookup through the bucket holds slots that
        // nearly every change writes, and its attempts would seldom end
        // before the next change.
        ExtentHead e;
        o = AnchorAt(a, h, next.origin, next.origin_seq, next.anchor, &link, &e, &refound);
        if (o != Outcome::kDone) return o;
        if (refound) {
          from = uint64_t{next.origin} + e.units;
          to = std::max<uint64_t>(to, from);
        }
      }
      if (!refound && to != 0 && same_file) {
        // Then at the latest key the walk returned before it whose origin
        // is still a boundary with the key there (the history keeps one
        // key a 4 KiB granule, so a merge in the last key's page, which
        // moves its boundary counter, sends the walk back a page, not to
        // the bucket).
        const auto &history = out->history;
        for (size_t i = history.size(); i-- > 1;) {
          const Stretch::Handed &earlier = history[i - 1];
          if (earlier.origin >= to) continue;
          ExtentHead e;
          o = AnchorAt(a, h, earlier.origin, earlier.origin_seq, earlier.key, &link, &e, &refound);
          if (o != Outcome::kDone) return o;
          if (refound) {
            from = uint64_t{earlier.origin} + e.units;
            to = std::max<uint64_t>(to, from);
            break;
          }
        }
      }
      if (next.have_anchor && !refound) {
        Found f;
        o = FindKey(a, h, next.anchor.data(), static_cast<uint32_t>(next.anchor.size()),
                    RowHash(next.anchor.data(), next.anchor.size()), &f);
        if (o != Outcome::kDone) return o;
        const uint32_t origin = f.record.moved ? f.record.origin : f.record.unit;
        // The key found again where the walk met it: the walk goes on
        // after it. Found elsewhere, it was deleted and stored again: its
        // new place says nothing of the walk's.
        if (f.found && (!next.origin_known || origin == next.origin)) {
          if (origin < h.data_start() || origin >= h.next_block)
            return a.Damage("moved record's origin outside the data area", h.Bytes(f.record.unit));
          // The origin of a live record (its slots held by the lookup)
          // is a boundary.
          ExtentHead e;
          o = ChainStep(a, h, origin, &link, &e);
          if (o != Outcome::kDone) return o;
          from = uint64_t{origin} + e.units;
          to = std::max<uint64_t>(to, from);
        } else if (to == 0) {
          // The key is gone and its place was never known: the walk ends.
          next.lost = true;
          out->end_unit = h.next_block;
          out->at_end = true;
          out->in = a.file();
          out->file = file_number;
          if (!a.Peek(DataCounterOf(h.Bytes(h.next_block)), &out->end_seq)) return Outcome::kRetry;
          return Outcome::kDone;
        }
        // Else gone, and no earlier key vouched for: from the data area's
        // start.
      }
      uint64_t u = from;
      while (u < to && u < h.next_block) {
        ExtentHead e;
        o = ChainStep(a, h, u, &link, &e);
        if (o != Outcome::kDone) return o;
        u += e.units;
      }
      next.unit = u;
    }
    // The keys from the position on, until the stretch is long enough; a
    // bounded number of extents without a key in one attempt. Each unit
    // stepped onto gives the item that ends there its position's value.
    uint64_t u = next.unit;
    auto reached = [&](uint64_t unit, uint64_t value) {
      if (!out->items.empty() && out->items.back().after == unit) out->items.back().after_seq = value;
    };
    for (uint32_t steps = 0;; ++steps) {
      if (u >= h.next_block) {
        out->at_end = true;
        break;
      }
      // The first extent is always read, so that every stretch moves on.
      if (out->items.size() >= want || out->bytes.size() >= kStretchBytes || steps >= 256 + want ||
          (steps > 0 && a.counters() >= 12))
        break;
      ExtentHead e;
      uint64_t origin_seq = kNoBoundary;
      o = ChainStep(a, h, u, &link, &e, &origin_seq);
      if (o != Outcome::kDone) return o;
      if (steps == 0) next.layout = link.value;
      reached(u, link.value);
      if (e.kind != ExtentKind::kRecord && e.kind != ExtentKind::kForward) {
        u += e.units;
        continue;
      }
      if (!a.EnterBytes(h.Bytes(u), h.unit())) return Outcome::kRetry;
      RecordRef rec;
      if (e.kind == ExtentKind::kRecord) {
        if (!DecodeRecord(a.base(), h, u, &a.damage(), &rec).ok()) return Outcome::kDamage;
        if (rec.moved) return a.Damage("record extent changed its kind", h.Bytes(u));
      } else {
        const uint32_t target = LoadU32(a.base() + h.Bytes(u) + kLinkOffset);
        if (target < h.data_start() || target >= h.next_block)
          return a.Damage("forward points outside the data area", h.Bytes(u) + kLinkOffset);
        if (!a.EnterBytes(h.Bytes(target), h.unit())) return Outcome::kRetry;
        if (!DecodeForwarded(a.base(), h, u, &a.damage(), &rec).ok()) return Outcome::kDamage;
      }
      if (!a.EnterBytes(h.Bytes(rec.unit), h.Bytes(rec.units))) return Outcome::kRetry;
      Stretch::Item item;
      item.origin = static_cast<uint32_t>(u);
      item.after = static_cast<uint32_t>(u + e.units);
      item.after_seq = kUntrusted;
      item.origin_seq = origin_seq;
      item.key_at = static_cast<uint32_t>(out->bytes.size());
      item.key_size = rec.key_size;
      out->bytes.append(rec.key, rec.key_size);
      item.data_at = static_cast<uint32_t>(out->bytes.size());
      item.data_size = with_data ? rec.data_size : 0;
      if (with_data) out->bytes.append(rec.data, rec.data_size);
      out->items.push_back(item);
      u += e.units;
    }
    // The boundary the stretch ends on (next block at the end).
    o = ChainStep(a, h, u, &link, nullptr);
    if (o != Outcome::kDone) return o;
    if (u == next.unit) next.layout = link.value;
    reached(u, link.value);
    out->end_unit = u;
    out->end_seq = link.value;
    out->in = a.file();
    out->file = file_number;
    out->unit_shift = h.unit_shift;
    out->reusable = !a.overlay();
    if (out->reusable) a.CopyCounters(&out->counters);
    return Outcome::kDone;
  }, in, view != nullptr);
  if (!st.ok()) return st;
  *state = next;
  return Status::Ok();
}

Status Reader::Take(Stretch *stretch, WalkState *state, std::string *anchor, bool with_data,
                    uint32_t max_items, const Stretch::Item **item) {
  *item = nullptr;
  // The stretch in hand serves while it stands; a batch's view, set since
  // it was read, must be read instead.
  bool fresh = false;
  bool stands = stretch->reusable && stretch->in == state->in && stretch->in != nullptr &&
                view_.load(std::memory_order_acquire) == nullptr && stretch->Stands();
  for (;;) {
    if (stands || fresh) {
      if (stretch->next < stretch->items.size()) {
        const Stretch::Item &i = stretch->items[stretch->next++];
        state->unit = i.after;
        state->origin = i.origin;
        state->origin_known = true;
        state->origin_seq = i.origin_seq;
        state->layout = i.after_seq;
        state->have_anchor = true;
        state->anchor = std::string_view(stretch->key(i), i.key_size);
        *item = &i;
        return Status::Ok();
      }
      if (stretch->at_end) return Status::Ok();
      // Read to its end without a key past it: the next stretch starts
      // where this one stopped.
      state->unit = stretch->end_unit;
      state->layout = stretch->end_seq;
    }
    KESH_RETURN_IF_ERROR(Fill(state, anchor, with_data, max_items, stretch));
    fresh = true;
    stands = false;
  }
}


void Reader::Remember(std::string_view key, uint32_t origin, const WalkState &state, uint64_t tag) {
  const uint32_t fp = KeyFingerprint(key.data(), static_cast<uint32_t>(key.size()));
  Position *group = positions_ + (tag * 0x9E3779B97F4A7C15ull >> 40) % kGroups * kWays;
  // The way that holds this key for this thread already, else the next
  // one in turn.
  uint32_t way = kWays;
  for (uint32_t w = 0; w < kWays && way == kWays; ++w)
    if (group[w].owner.load(std::memory_order_relaxed) == tag &&
        group[w].where.load(std::memory_order_relaxed) >> 32 == fp)
      way = w;
  if (way == kWays) way = static_cast<uint32_t>(group[0].turn.fetch_add(1, std::memory_order_relaxed) % kWays);
  Position &p = group[way];
  uint64_t s = p.seq.load(std::memory_order_relaxed);
  if ((s & 1) || !p.seq.compare_exchange_strong(s, s + 1, std::memory_order_acquire)) return;
  p.where.store(uint64_t{fp} << 32 | origin, std::memory_order_relaxed);
  p.after.store(uint64_t{state.file} << 32 | static_cast<uint32_t>(state.unit), std::memory_order_relaxed);
  p.layout.store(state.layout, std::memory_order_relaxed);
  p.origin_seq.store(state.origin_seq, std::memory_order_relaxed);
  p.owner.store(tag, std::memory_order_relaxed);
  p.seq.store(s + 2, std::memory_order_release);
}

bool Reader::Recall(const char *key, uint32_t key_size, WalkState *state) const {
  const uint32_t fp = KeyFingerprint(key, key_size);
  const uint64_t tag = ThreadTag();
  const Position *group = positions_ + (tag * 0x9E3779B97F4A7C15ull >> 40) % kGroups * kWays;
  uint64_t where = 0, after = 0, layout = 0, origin_seq = 0;
  bool hit = false;
  for (uint32_t w = 0; w < kWays && !hit; ++w) {
    const Position &p = group[w];
    const uint64_t s = p.seq.load(std::memory_order_acquire);
    if (s & 1) continue;
    where = p.where.load(std::memory_order_relaxed);
    after = p.after.load(std::memory_order_relaxed);
    layout = p.layout.load(std::memory_order_relaxed);
    origin_seq = p.origin_seq.load(std::memory_order_relaxed);
    const uint64_t owner = p.owner.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    hit = p.seq.load(std::memory_order_relaxed) == s && (where >> 32) == fp && owner == tag;
  }
  if (!hit) return false;
  WalkState recalled;
  recalled.started = true;
  recalled.file = static_cast<uint32_t>(after >> 32);
  recalled.unit = static_cast<uint32_t>(after);
  recalled.layout = layout;
  recalled.check_origin = static_cast<uint32_t>(where);
  recalled.origin = static_cast<uint32_t>(where);
  recalled.origin_known = true;
  recalled.origin_seq = origin_seq;
  recalled.in = Numbered(recalled.file);
  if (recalled.in == nullptr) return false;
  *state = std::move(recalled);
  return true;
}

Status Reader::NextInto(Stretch *stretch, WalkState *state, std::string *anchor, uint32_t max_items,
                        bool remember, uint64_t tag, Sink sink, void *ctx, bool *found) {
  const Stretch::Item *item = nullptr;
  KESH_RETURN_IF_ERROR(Take(stretch, state, anchor, false, max_items, &item));
  *found = item != nullptr;
  if (item == nullptr) return Status::Ok();
  // Without a slot the position is remembered at once; a slot's is
  // remembered when the slot is taken over.
  if (remember) Remember(state->anchor, state->origin, *state, tag);
  sink(ctx, stretch->key(*item), item->key_size);
  return Status::Ok();
}

// A slot about to follow a new walk (or another walk than the one it
// follows, or let go): the walk it followed leaves its last position in
// the table.
void Reader::Park(WalkSlot *slot, uint64_t tag) {
  if (slot->state.have_anchor && slot->state.origin_known)
    Remember(slot->state.anchor, slot->state.origin, slot->state, tag);
  slot->stretch.Clear();
  slot->state = WalkState();
  slot->handed = 0;
}

Status Reader::SlotNext(WalkSlot *slot, uint64_t tag, Sink sink, void *ctx, bool *found) {
  const uint32_t want = std::min(kWalkKeys, std::max<uint32_t>(1, slot->handed));
  Status st = NextInto(&slot->stretch, &slot->state, &slot->anchor, want, false, tag, sink, ctx, found);
  if (st.ok() && *found && slot->handed < kWalkKeys) ++slot->handed;
  LetGoIfWanted(slot, tag);
  return st;
}

Reader::WalkSlot *Reader::HoldSlot(uint64_t tag) {
  WalkSlot &slot = SlotOf(tag);
  uint64_t holder = slot.holder.load(std::memory_order_relaxed);
  if (holder == tag) return &slot;
  if (holder == 0 && slot.holder.compare_exchange_strong(holder, tag, std::memory_order_acquire)) return &slot;
  if (slot.wanted.load(std::memory_order_relaxed) == 0) slot.wanted.store(1, std::memory_order_relaxed);
  return nullptr;
}

void Reader::LetGoIfWanted(WalkSlot *slot, uint64_t tag) {
  if (slot->wanted.load(std::memory_order_relaxed) == 0) return;
  slot->wanted.store(0, std::memory_order_relaxed);
  Park(slot, tag);
  slot->holder.store(0, std::memory_order_release);
}

Status Reader::First(Sink sink, void *ctx, bool *found) {
  const uint64_t tag = ThreadTag();
  WalkSlot *slot = HoldSlot(tag);
  if (slot == nullptr) {
    Stretch stretch;
    WalkState state;
    std::string anchor;
    return NextInto(&stretch, &state, &anchor, 1, true, tag, sink, ctx, found);
  }
  Park(slot, tag);
  return SlotNext(slot, tag, sink, ctx, found);
}

// The position after KEY: this thread's walk that returned it last goes on
// from its stretch; otherwise it is remembered from the walk that returned
// it (and trusted while the counter of its unit has not moved), else found from
// KEY's own record. A key that is no longer stored and whose position is
// not known ends the walk.
Status Reader::Next(const char *key, uint32_t key_size, Sink sink, void *ctx, bool *found) {
  const std::string_view asked(key, key_size);
  const uint64_t tag = ThreadTag();
  WalkSlot *slot = HoldSlot(tag);
  if (slot != nullptr && slot->state.have_anchor && slot->state.anchor == asked)
    return SlotNext(slot, tag, sink, ctx, found);
  Stretch single;
  WalkState unslotted;
  std::string unslotted_anchor;
  WalkState *state = &unslotted;
  if (slot != nullptr) {
    Park(slot, tag);
    state = &slot->state;
  }
  if (!Recall(key, key_size, state)) {
    *state = WalkState();
    state->started = true;
    state->in = file();
    state->file = state->in->number;
    state->unit = 0;
    state->layout = kUntrusted;  // found from the key's record
  }
  state->have_anchor = true;
  state->anchor = asked;  // copied by the first stretch read
  if (slot == nullptr) return NextInto(&single, state, &unslotted_anchor, 1, true, tag, sink, ctx, found);
  return SlotNext(slot, tag, sink, ctx, found);
}

}  // namespace kesh::native
