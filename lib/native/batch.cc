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
  gone_.clear();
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

void Batch::Reserve(const JournalPayload &payload, size_t freed, size_t absorbed, size_t gone) {
  Room(&protected_, absorbed);
  if (gone_.capacity() - gone_.size() < gone) gone_.reserve(std::max(2 * gone_.capacity(), gone_.size() + gone));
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

namespace {

// Splits a sorted, disjoint list at `at`: the part below stays in *below,
// the part at or past it goes to *above.
void SplitAt(uint64_t at, std::vector<Range> *below, std::vector<Range> *above) {
  auto first = std::lower_bound(below->begin(), below->end(), at,
                                [](const Range &r, uint64_t x) { return r.end <= x; });
  above->assign(first, below->end());
  below->erase(first, below->end());
  if (!above->empty() && above->front().begin < at) {
    below->push_back(Range{above->front().begin, at});
    above->front().begin = at;
  }
}

// The union of two sorted, disjoint lists, merged where they touch.
std::vector<Range> Union(const std::vector<Range> &a, const std::vector<Range> &b) {
  std::vector<Range> out(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), out.begin(),
             [](const Range &x, const Range &y) { return x.begin < y.begin; });
  MergeSorted(&out);
  return out;
}

}  // namespace

void Batch::Runs(uint32_t unit_shift, uint64_t fresh, std::vector<Range> *images,
                 std::vector<Range> *checked, std::vector<Range> *fresh_runs) {
  Merge(&images_);
  Merge(&checked_);
  if (!protected_.empty()) {
    Merge(&protected_);
    // Checked bytes over protected ones become after-images (all below
    // fresh: the committed state's free extents lie below its next block).
    const std::vector<Range> over = Subtract(checked_, Subtract(checked_, protected_));
    if (!over.empty()) {
      images_.insert(images_.end(), over.begin(), over.end());
      Merge(&images_);
    }
  }
  std::vector<Range> freed;
  freed.reserve(freed_.size());
  for (const Freed &f : freed_)
    freed.push_back(Range{uint64_t{f.unit} << unit_shift, uint64_t{f.unit + f.units} << unit_shift});
  Merge(&freed);
  std::vector<Range> images_above, checked_above;
  *images = images_;
  SplitAt(fresh, images, &images_above);
  *checked = Subtract(checked_, Union(images_, freed));
  SplitAt(fresh, checked, &checked_above);
  // One run from the first to the last, less the extents the batch freed:
  // the bytes between two runs there are the unused end of an extent the
  // batch made, which nothing writes before the epoch ends but a change
  // sealed after this record (recovery checks the bytes of the last
  // record only).
  fresh_runs->clear();
  const std::vector<Range> above = Union(images_above, checked_above);
  if (!above.empty())
    *fresh_runs = Subtract({Range{above.front().begin, above.back().end}}, freed);
  // What past fresh lies in a freed extent stays an after-image.
  const std::vector<Range> kept = Subtract(images_above, *fresh_runs);
  images->insert(images->end(), kept.begin(), kept.end());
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
  batch_->Reserve(payload_, freed_.size(), absorbed_.size(), gone_.size());
  for (const uint64_t at : absorbed_) batch_->Protect(at - kFreeTagSize, at + header_->unit());
  for (const uint64_t at : gone_) batch_->NoteGone(at);
  gone_.clear();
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
// seal is the last byte of the record; then the marked apply.
//
// In sync mode a record that fits the ring holds every byte of the batch,
// so that one ranged flush of its own pages (not the pages earlier changes
// left dirty) makes the batch durable. A larger one names the bytes past
// the fresh line by their checksum, as in os mode: they lie below its
// overflow record, with nothing dirty between them but what the batch
// wrote, so one ranged flush covers both; then one of the ring record.
// Recovery finds a last record whose overflow record or checked bytes did
// not all reach the disk not whole, so the order of the two does not
// matter; and nothing is applied before both are done.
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

  const uint64_t fresh = storage_->fresh();
  std::vector<Batch::Range> images, checked, fresh_runs;
  b.Runs(header_->unit_shift, fresh, &images, &checked, &fresh_runs);
  const char *view = storage_->base();
  const bool sync = storage_->sync();
  payload_.Clear();
  auto put_image = [&](const Batch::Range &r) {
    for (uint64_t at = r.begin; at < r.end; at += kMaxEntryRun)
      payload_.Put(at, view + at, static_cast<uint32_t>(std::min(kMaxEntryRun, r.end - at)));
  };
  // Bytes [r) as they lie in the shared mapping, named by their checksum.
  auto put_checked = [&](const Batch::Range &r) {
    for (uint64_t at = r.begin; at < r.end; at += kMaxEntryRun) {
      const uint32_t n = static_cast<uint32_t>(std::min(kMaxEntryRun, r.end - at));
      payload_.PutChecked(at, n, journal_->crc().lanes(shared + at, n, 0));
      // Marked with the apply, as a single change's bodies (change.cc).
      counters_->Note(at, n);
    }
  };
  for (const Batch::Range &r : images) put_image(r);
  // Below the fresh line the view holds them: in sync mode they go into
  // the record (their pages may hold bytes earlier changes left dirty,
  // which a flush of them would write too); else they are copied in place.
  for (const Batch::Range &r : checked) {
    if (sync) {
      put_image(r);
      continue;
    }
    std::memcpy(shared + r.begin, view + r.begin, r.end - r.begin);
    put_checked(r);
  }

  // A record larger than half the ring goes outside it, as an overflow
  // record, rather than ending the epoch for it; the header fields and the
  // applied sequence are still to come.
  auto needs_overflow = [&](uint64_t payload) {
    const uint64_t need = payload + kJournalEntryHeader * 8 + kHeaderEnd;
    return !journal_->CanHold(need) ||
           (!journal_->HasRoomFor(JournalRecordSpan(need)) && need > journal_->ring_bytes() / 2);
  };
  uint64_t fresh_inline = 0;
  for (const Batch::Range &r : fresh_runs)
    fresh_inline += r.end - r.begin + kJournalEntryHeader * ((r.end - r.begin) / kMaxEntryRun + 1);
  const bool inline_fresh = sync && !needs_overflow(payload_.size() + fresh_inline);
  for (const Batch::Range &r : fresh_runs) inline_fresh ? put_image(r) : put_checked(r);
  // In sync mode a record that names bytes in place is an overflow record
  // whatever its size, so that one flush covers both.
  const bool overflow = needs_overflow(payload_.size()) || (sync && !inline_fresh && !fresh_runs.empty());
  const uint64_t need = payload_.size() + kJournalEntryHeader * 8 + kHeaderEnd;
  if (!journal_->HasRoomFor(overflow ? JournalRecordSpan(kOverflowPayload)
                                     : JournalRecordSpan(need))) {
    Status st = Checkpoint();
    if (!st.ok()) return Fail(st, false);
  }
  header_->applied_sequence = journal_->next_sequence();
  PutHeaderFields(shared);
  EncodeU64(payload_.PutSpace(kOffAppliedSequence, 8, false), header_->applied_sequence);

  uint64_t at = 0, length = 0, place = 0;
  if (overflow) {
    Status st = PlaceOverflow(payload_.size(), &place);
    if (!st.ok()) {
      Abort();
      return st;
    }
    journal_->SealOverflow(payload_, place, &at, &length);
    storage_->SharedWritten(place, payload_.size());
  } else {
    journal_->Seal(payload_, &at, &length);
  }
  if (sync) {
    // The bytes named in place and the overflow record above them, then
    // the ring record: two ranged flushes at most.
    const uint64_t low =
        inline_fresh || fresh_runs.empty() ? place : std::min(place, fresh_runs.front().begin);
    Status st = overflow ? storage_->Flush(low, place + payload_.size() - low) : Status::Ok();
    if (st.ok()) st = storage_->Flush(at, length);
    if (!st.ok()) return Fail(st, true);
  }
  // The boundaries the batch's merges and the releases above removed,
  // raised with the apply.
  if (counters_->attached())
    for (uint64_t at : b.gone()) counters_->NoteBoundaryGone(at);
  NoteGoneBoundaries();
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
// between before they reach it: right below the epoch's last overflow
// record, or at the top of the file's preallocated tail when that leaves
// room, else the file grows.
//
// The room sets how many batches an epoch holds, and every epoch ends in
// a checkpoint (in sync mode two flushes of the whole file, and a write
// fault afterwards on every page they cleaned): at least what 32 batches
// like this one take (its record and what it added past the committed
// next block), at least an eighth of the file, at most 64 MiB, and never
// less than the record itself. A file that grows for the record grows by
// that room more, so that the next epoch's first overflow record finds
// its room in the tail: in sync mode a growth costs a flush of the whole
// file too.
Status Change::PlaceOverflow(uint64_t bytes, uint64_t *place) {
  Header committed;
  DecodeHeader(storage_->shared_base(), &committed);
  const uint64_t unit = header_->unit();
  const uint64_t low = header_->Bytes(
      std::max({committed.next_block, batch_->high_next_block(), header_->next_block}));
  constexpr uint64_t kMaxRoom = uint64_t{64} << 20;
  const uint64_t footprint = bytes + (low - header_->Bytes(committed.next_block));
  const uint64_t room =
      std::max(bytes, std::min(std::max(32 * footprint, storage_->size() / 8), kMaxRoom));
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
  Status st = storage_->Grow(*place + bytes + room, &flush_failed);
  // No space for the extra room (a full disk, a file-size limit): the
  // record alone may still fit.
  if (!st.ok() && !flush_failed) st = storage_->Grow(*place + bytes, &flush_failed);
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
  YieldToCopy();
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
