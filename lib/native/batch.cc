#include "native/batch.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "native/change.h"
#include "native/database.h"
#include "native/recovery.h"
#include "native/extent.h"
#include "native/free_space.h"
#include "native/header.h"

namespace kesh::native {

namespace {

using Range = Batch::Range;

// Merges the ranges of a sorted list that overlap or touch.
void MergeSorted(std::vector<Range> *ranges) {
  size_t out = 0;
  for (const Range &r : *ranges) {
    if (r.begin == r.end) continue;
    if (out > 0 && r.begin <= (*ranges)[out - 1].end) {
      (*ranges)[out - 1].end = std::max((*ranges)[out - 1].end, r.end);
      continue;
    }
    (*ranges)[out++] = r;
  }
  ranges->resize(out);
}

// Sorts ranges by their start: a radix sort of the start's low 40 bits
// (every byte offset the format can have) for long lists, where a batch's
// thousands of places would make a comparison sort its commit's largest
// cost.
void SortByBegin(std::vector<Range> *ranges) {
  const size_t n = ranges->size();
  if (n < 512) {
    std::sort(ranges->begin(), ranges->end(),
              [](const Range &a, const Range &b) { return a.begin < b.begin; });
    return;
  }
  constexpr int kBits = 10, kPasses = 4;
  std::vector<Range> other(n);
  std::vector<Range> *from = ranges, *to = &other;
  for (int pass = 0; pass < kPasses; ++pass) {
    const int shift = pass * kBits;
    size_t count[(1 << kBits) + 1] = {};
    for (const Range &r : *from) ++count[((r.begin >> shift) & ((1 << kBits) - 1)) + 1];
    for (int i = 0; i < (1 << kBits); ++i) count[i + 1] += count[i];
    for (const Range &r : *from) (*to)[count[(r.begin >> shift) & ((1 << kBits) - 1)]++] = r;
    std::swap(from, to);
  }
  if (from != ranges) ranges->swap(*from);
}

// Sorts ranges and merges those that overlap or touch.
void Merge(std::vector<Range> *ranges) {
  SortByBegin(ranges);
  MergeSorted(ranges);
}

// The parts of the sorted, disjoint `from` outside the sorted, disjoint
// `cut`.
std::vector<Range> Subtract(const std::vector<Range> &from, const std::vector<Range> &cut) {
  std::vector<Range> out;
  size_t c = 0;
  for (Range r : from) {
    while (c < cut.size() && cut[c].end <= r.begin) ++c;
    for (size_t k = c; k < cut.size() && cut[k].begin < r.end; ++k) {
      if (cut[k].begin > r.begin) out.push_back(Range{r.begin, cut[k].begin});
      r.begin = std::max(r.begin, cut[k].end);
      if (r.begin >= r.end) break;
    }
    if (r.begin < r.end) out.push_back(r);
  }
  return out;
}

// Runs longer than this are written as several entries (an entry's length
// is a u32).
constexpr uint64_t kMaxEntryRun = uint64_t{1} << 30;

// The word of an extent freed by an open batch, in its view only.
constexpr ExtentKind kHeldKind = ExtentKind::kJournalOverflow;

}  // namespace

void Batch::Open(uint32_t next_block) {
  Close();
  open_ = true;
  high_next_block_ = next_block;
}

void Batch::Close() {
  open_ = false;
  changes_ = bytes_ = 0;
  high_next_block_ = 0;
  images_.clear();
  checked_.clear();
  touched_.clear();
  freed_.clear();
  protected_.clear();
}

std::vector<std::pair<uint64_t, uint64_t>> Batch::Written(uint64_t header_end) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(images_.size() + checked_.size() + touched_.size() + 1);
  out.emplace_back(0, header_end);
  for (const std::vector<Range> *list : {&images_, &checked_, &touched_})
    for (const Range &r : *list) out.emplace_back(r.begin, r.end);
  return out;
}

namespace {

void Room(std::vector<Range> *v, size_t more) {
  if (v->capacity() - v->size() < more) v->reserve(std::max(2 * v->capacity(), v->size() + more));
}

}  // namespace

void Batch::Reserve(const JournalPayload &payload, size_t freed, size_t absorbed) {
  Room(&protected_, absorbed);
  // Every entry takes at least its head.
  const size_t entries = payload.size() / kJournalEntryHeader;
  Room(&images_, entries);
  Room(&checked_, entries);
  Room(&touched_, freed);
  if (freed_.capacity() - freed_.size() < freed)
    freed_.reserve(std::max(2 * freed_.capacity(), freed_.size() + freed));
}

void Batch::Absorb(const JournalPayload &payload, uint32_t unit_shift, uint64_t header_end,
                   uint32_t next_block) {
  ForEachJournalEntry(payload.data(), payload.size(), unit_shift, [&](const JournalEntry &e) {
    if (e.offset < header_end) return;
    (e.kind == kEntryImage ? images_ : checked_).push_back(Range{e.offset, e.offset + e.length});
  });
  high_next_block_ = std::max(high_next_block_, next_block);
}

void Batch::Runs(uint32_t unit_shift, std::vector<Range> *images, std::vector<Range> *checked) {
  Merge(&images_);
  Merge(&checked_);
  if (!protected_.empty()) {
    Merge(&protected_);
    // Checked bytes over protected ones become after-images.
    const std::vector<Range> over = Subtract(checked_, Subtract(checked_, protected_));
    if (!over.empty()) {
      images_.insert(images_.end(), over.begin(), over.end());
      Merge(&images_);
    }
  }
  *images = images_;
  if (freed_.empty()) {
    *checked = Subtract(checked_, images_);
    return;
  }
  std::vector<Range> freed;
  freed.reserve(freed_.size());
  for (const Freed &f : freed_)
    freed.push_back(Range{uint64_t{f.unit} << unit_shift, uint64_t{f.unit + f.units} << unit_shift});
  Merge(&freed);
  std::vector<Range> cut(images_.size() + freed.size());
  std::merge(images_.begin(), images_.end(), freed.begin(), freed.end(), cut.begin(),
             [](const Range &x, const Range &y) { return x.begin < y.begin; });
  MergeSorted(&cut);
  *checked = Subtract(checked_, cut);
}

// ---------------------------------------------------------------- Change

// A change of an open batch: applied to the private view at once, its
// places kept by the batch, its freed extents deferred to the commit.
//
// A freed extent keeps its bytes until the commit releases it, so in the
// view its word is made that of an extent held by the batch (the kind the
// format reserves and the committed file never holds in the data area), of
// the freed length: the walk passes over it (a deleted key is not met
// again) and steps over the rest of a record cut short, and free space
// does not merge with it. The release at commit writes it over.
Status Change::CommitToBatch() {
  PutBucketHead();
  batch_->Reserve(payload_, freed_.size(), absorbed_.size());
  for (const uint64_t at : absorbed_) batch_->Protect(at - kFreeTagSize, at + header_->unit());
  std::vector<Freed> freed;
  freed.swap(freed_);
  ApplyToView();
  for (const Freed &f : freed) {
    batch_->Defer(Batch::Freed{f.unit, f.units, f.prev == Prev::kFromWord});
    const uint64_t at = header_->Bytes(f.unit);
    const bool prev_free =
        f.prev == Prev::kFromWord && (DecodeU32(storage_->base() + at) & kPrevFreeBit) != 0;
    EncodeU32(storage_->WriteBase(at) + at, ExtentWord(kHeldKind, f.units, prev_free));
    batch_->Touch(at, 4);
  }
  return Status::Ok();
}

void Change::ApplyToView() {
  ForEachJournalEntry(payload_.data(), payload_.size(), header_->unit_shift,
                      [&](const JournalEntry &e) {
                        if (e.kind == kEntryImage) storage_->Write(e.offset, e.body, e.length);
                      });
  // The view's header is the in-memory one (whose applied sequence is the
  // file's until the commit); the record takes the fields that differ
  // from the file's at commit.
  EncodeHeader(*header_, storage_->base());
  batch_->Absorb(payload_, header_->unit_shift, kHeaderEnd, header_->next_block);
  payload_.Clear();
  staged_.clear();
  new_extents_.clear();
  bucket_edited_ = false;
  structures_->Commit();
}

// The order matters for a kill or a power cut at any instant: nothing the
// committed state reads is written before the seal (the checked bytes go
// to space free in it, an overflow record past both next blocks), and the
// seal is the last byte of the record; in sync mode the record holds the
// bodies too, and a ranged flush of the overflow record and one of the
// ring record make it durable (recovery finds a last record whose bytes
// are not all there not whole); then the marked apply.
Status Change::CommitBatch() {
  Batch &b = *batch_;
  char *shared = storage_->shared_base();
  // The extents the batch freed go to free space, as its last change.
  Begin();
  for (const Batch::Freed &f : b.freed()) {
    const bool prev_free =
        f.prev_from_word && (ReadU32(header_->Bytes(f.unit)) & kPrevFreeBit) != 0;
    Status st = free_->Release(this, f.unit, f.units, prev_free);
    if (!st.ok()) {
      Abort();
      return st;
    }
  }
  PutBucketHead();
  batch_->Reserve(payload_, 0);
  ApplyToView();

  std::vector<Batch::Range> images, checked;
  b.Runs(header_->unit_shift, &images, &checked);
  const char *view = storage_->base();
  payload_.Clear();
  for (const Batch::Range &r : images)
    for (uint64_t at = r.begin; at < r.end; at += kMaxEntryRun) {
      const uint32_t n = static_cast<uint32_t>(std::min(kMaxEntryRun, r.end - at));
      payload_.Put(at, view + at, n);
    }
  // In sync mode the bodies go into the record too, so that flushing the
  // record (and nothing else: not the pages earlier changes left dirty)
  // makes the batch durable; else they are copied in place now and named
  // by their checksum.
  const bool inline_bodies = storage_->sync();
  for (const Batch::Range &r : checked)
    for (uint64_t at = r.begin; at < r.end; at += kMaxEntryRun) {
      const uint32_t n = static_cast<uint32_t>(std::min(kMaxEntryRun, r.end - at));
      if (inline_bodies) {
        payload_.Put(at, view + at, n);
        continue;
      }
      // Past the fresh line they were written there already.
      if (at < storage_->fresh()) std::memcpy(shared + at, view + at, std::min<uint64_t>(n, storage_->fresh() - at));
      payload_.PutChecked(at, n, journal_->crc().lanes(shared + at, n, 0));
    }

  // A record larger than half the ring goes outside it, as an overflow
  // record, rather than ending the epoch for it; the header fields and the
  // applied sequence are still to come.
  const uint64_t need = payload_.size() + kJournalEntryHeader * 8 + kHeaderEnd;
  const bool overflow = !journal_->CanHold(need) ||
                        (!journal_->HasRoomFor(JournalRecordSpan(need)) &&
                         need > journal_->ring_bytes() / 2);
  if (!journal_->HasRoomFor(overflow ? JournalRecordSpan(kOverflowPayload)
                                     : JournalRecordSpan(need))) {
    Status st = Checkpoint();
    if (!st.ok()) return Fail(st, false);
  }
  header_->applied_sequence = journal_->next_sequence();
  PutHeaderFields(shared);
  EncodeU64(payload_.PutSpace(kOffAppliedSequence, 8, false), header_->applied_sequence);

  uint64_t at = 0, length = 0, place_flushed = 0;
  if (overflow) {
    uint64_t place = 0;
    Status st = PlaceOverflow(payload_.size(), &place);
    if (!st.ok()) {
      Abort();
      return st;
    }
    journal_->SealOverflow(payload_, place, &at, &length);
    storage_->SharedWritten(place, payload_.size());
    place_flushed = place;
  } else {
    journal_->Seal(payload_, &at, &length);
  }
  if (storage_->sync()) {
    // The overflow record's pages, then the ring record's: two ranged
    // flushes at most. Their order does not matter: a ring record whose
    // overflow did not reach the disk is not whole.
    Status st = overflow ? storage_->Flush(place_flushed, payload_.size()) : Status::Ok();
    if (st.ok()) st = storage_->Flush(at, length);
    if (!st.ok()) return Fail(st, true);
  }
  // Space the batch freed may bring next block down, and its allocations
  // may have merged free neighbours: an extent boundary a walk stands on
  // may vanish (reader.h).
  if (!b.freed().empty() || b.merged()) counters_->NoteLayout();
  ApplyJournalPayload(shared, payload_.data(), payload_.size(), header_->unit_shift,
                      counters_->attached() ? counters_ : nullptr);
  payload_.Clear();
  staged_.clear();
  ++committed_;
  return Status::Ok();
}

// Where an overflow record of `bytes` goes: past every next block the
// committed state and the batch have had (the batch's new extents lie
// below them), clear of the epoch's earlier overflow records, and far
// enough above next block that the changes after it fill the space
// between before they reach it (and force a checkpoint: in sync mode two
// flushes of the whole file): right below the epoch's last overflow
// record, or at the top of the file's preallocated tail when that leaves
// room, else the file grows by that room.
Status Change::PlaceOverflow(uint64_t bytes, uint64_t *place) {
  Header committed;
  DecodeHeader(storage_->shared_base(), &committed);
  const uint64_t unit = header_->unit();
  const uint64_t low = header_->Bytes(
      std::max({committed.next_block, batch_->high_next_block(), header_->next_block}));
  // The room below: an eighth of the file, at most 64 MiB, and at least
  // the record's own size.
  const uint64_t room = std::max(bytes, std::min(storage_->size() / 8, uint64_t{64} << 20));
  const bool live = journal_->overflow_begin() != journal_->overflow_end();
  if (live && journal_->overflow_begin() >= low + bytes) {
    *place = (journal_->overflow_begin() - bytes) & ~(unit - 1);
    return Status::Ok();
  }
  if (!live && storage_->size() >= low + room + bytes) {
    *place = (storage_->size() - bytes) & ~(unit - 1);
    return Status::Ok();
  }
  *place = (std::max(low + room, live ? journal_->overflow_end() : 0) + unit - 1) & ~(unit - 1);
  bool flush_failed = false;
  Status st = storage_->Grow(*place + bytes, &flush_failed);
  if (flush_failed) failed_ = true;
  return st;
}

// ---------------------------------------------------------------- Database

Status Database::BeginBatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  KESH_RETURN_IF_ERROR(CheckWritable());
  if (batch_.open()) return Status(KESH_ERR_IN_BATCH);
  if (batch_view_ == nullptr) {
    batch_view_ = MakeReadFile(true);
    batch_view_->number = 0;  // never a published file's (Reader::Numbered)
    batch_view_->batch_view = true;
  } else {
    // The file may have been replaced by a reorganize since the last
    // batch. No thread reads these fields now: the view is not set.
    FillReadFile(batch_view_.get(), true);
  }
  KESH_RETURN_IF_ERROR(storage_.BeginPrivateView(header_.Bytes(header_.next_block)));
  batch_.Open(header_.next_block);
  change_.SetBatch(&batch_);
  UpdateBatchView();
  reader_.SetView(batch_view_.get());
  return Status::Ok();
}

void Database::UpdateBatchView() {
  ReadFile &v = *batch_view_;
  v.overlay_size.store(std::min(storage_.size(), storage_.reserved()), std::memory_order_relaxed);
  v.overlay_epoch.fetch_add(1, std::memory_order_relaxed);
  v.overlay_generation.store(v.generation(), std::memory_order_relaxed);
  v.overlay.store(storage_.base(), std::memory_order_release);
}

// A failed handle refuses the commit as it refuses every change (whether
// a batch is open or not): a flush failed, so none could be trusted.
Status Database::CommitBatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (change_.failed()) {
    if (batch_.open()) DropBatch();
    return Status(KESH_ERR_FAILED);
  }
  if (!batch_.open()) return Status(KESH_ERR_NO_BATCH);
  committing_ = true;
  Status st = change_.CommitBatch();
  committing_ = false;
  if (!st.ok()) {
    DropBatch();
    return st;
  }
  // The file now holds what the view showed (but for the applied
  // sequence): the in-memory state stays, and so do the view's copies
  // (unless there is no memory to list them: the batch is in all the same).
  // The handle's reads go back to the shared mapping first.
  reader_.SetView(nullptr);
  try {
    storage_.EndPrivateView(batch_.Written(kHeaderEnd), true);
    storage_.RefreshPrivateCopies(0, kHeaderEnd);
  } catch (const std::bad_alloc &) {
    storage_.EndPrivateViewDroppingAll();
  }
  change_.SetBatch(nullptr);
  batch_.Close();
  return Status::Ok();
}

Status Database::AbortBatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!batch_.open()) return Status(KESH_ERR_NO_BATCH);
  DropBatch();
  return Status::Ok();
}

// Under mutex_ (or in the destructor, when no other thread uses the handle).
void Database::DropBatch() noexcept {
  committing_ = false;
  reader_.SetView(nullptr);
  change_.Abort();
  change_.SetBatch(nullptr);
  try {
    storage_.EndPrivateView(batch_.Written(kHeaderEnd), false);
  } catch (const std::bad_alloc &) {
    storage_.EndPrivateViewDroppingAll();
  }
  batch_.Close();
  DecodeHeader(storage_.base(), &header_);
  lookup_.Reset();
  // The committed state's structures were indexed before the batch; they
  // can only fail to index again if the file changed under the lock.
  if (!IndexStructures(storage_.base(), header_, &structures_, &damage_).ok())
    change_.MarkFailed();
}

}  // namespace kesh::native
