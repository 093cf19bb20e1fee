#include "native/free_space.h"

#include <bit>

#include "native/change.h"
#include "native/extent.h"
#include "native/journal.h"

namespace kesh::native {

namespace {

// In a bin of a range, at most this many extents are tried before the
// next bin up, all of whose extents fit.
constexpr int kRangeScan = 16;
// When nothing fits: the first extents of at most this many bins are
// merged with their free neighbours after them, at most this many each.
constexpr int kMergeHeads = 4;
constexpr int kMergeRun = 16;
// An extent freed at next block lowers it past at most this many free
// extents right before it.
constexpr int kLowerRun = 16;

}  // namespace

uint32_t BinOf(uint32_t units) {
  if (units <= 32) return units;
  return 28 + static_cast<uint32_t>(std::bit_width(units) - 1);
}

Status FreeSpace::ReadFree(const Change &view, uint32_t unit, uint32_t bin, FreeExtent *out) const {
  const Header &h = *header_;
  const uint64_t at = h.Bytes(unit);
  if (unit < h.data_start() || unit >= h.next_block)
    return Damaged(damage_, "free extent outside the data area", at);
  const ExtentHead e = DecodeExtentWord(view.ReadU32(at));
  if (e.kind != ExtentKind::kFree) return Damaged(damage_, "free extent is not free", at);
  if (e.units == 0 || e.units > h.next_block - unit)
    return Damaged(damage_, "free extent runs past next block", at);
  if (bin != 0 && BinOf(e.units) != bin) return Damaged(damage_, "free extent in the wrong bin", at);
  if (view.ReadU32(h.Bytes(uint64_t{unit} + e.units) - kFreeTagSize) != e.units)
    return Damaged(damage_, "free extent's boundary tag disagrees with its length", at);
  out->unit = unit;
  out->units = e.units;
  out->prev_free = e.prev_free;
  out->next = view.ReadU32(at + kFOffNext);
  out->prev = view.ReadU32(at + kFOffPrev);
  auto inside = [&](uint32_t u) { return u == 0 || (u >= h.data_start() && u < h.next_block); };
  if (!inside(out->next) || !inside(out->prev))
    return Damaged(damage_, "free extent links outside the data area", at + kFOffNext);
  if (structures_->Overlaps(unit, e.units))
    return Damaged(damage_, "free extent overlaps a live structure", at);
  return Status::Ok();
}

Status FreeSpace::CheckBins(const Change &view) const {
  for (uint32_t k = 1; k < kBins; ++k) {
    if (header_->bins[k] == 0) continue;
    FreeExtent e;
    KESH_RETURN_IF_ERROR(ReadFree(view, header_->bins[k], k, &e));
    if (e.prev != 0)
      return Damaged(damage_, "bin head has an extent before it", header_->Bytes(e.unit) + kFOffPrev);
  }
  if (const uint32_t tail = header_->bins[kTailFree]; tail != 0) {
    FreeExtent e;
    KESH_RETURN_IF_ERROR(ReadFree(view, tail, 0, &e));
    if (uint64_t{e.unit} + e.units != header_->next_block)
      return Damaged(damage_, "free extent named at next block ends elsewhere", header_->Bytes(tail));
  }
  return Status::Ok();
}

// A free extent that is only relinked (a neighbour of one unlinked, or a
// bin's head that a new extent goes before): one link in its first unit is
// rewritten. So it must be a free extent inside the data area (in `bin`,
// unless 0), over no live structure, whose link at back_offset names
// `back`. Its boundary tag, at its far end (another cache line, often
// another page: a delete that merged read two of them at random), is
// checked when the extent is itself taken or merged (ReadFree).
Status FreeSpace::CheckRelinked(const Change &view, uint32_t unit, uint32_t bin,
                                uint32_t back_offset, uint32_t back) const {
  const Header &h = *header_;
  const uint64_t at = h.Bytes(unit);
  if (unit < h.data_start() || unit >= h.next_block)
    return Damaged(damage_, "free extent outside the data area", at);
  const ExtentHead e = DecodeExtentWord(view.ReadU32(at));
  if (e.kind != ExtentKind::kFree) return Damaged(damage_, "free extent is not free", at);
  if (e.units == 0 || e.units > h.next_block - unit)
    return Damaged(damage_, "free extent runs past next block", at);
  if (bin != 0 && BinOf(e.units) != bin) return Damaged(damage_, "free extent in the wrong bin", at);
  if (view.ReadU32(at + back_offset) != back)
    return Damaged(damage_, "free list links disagree", at + back_offset);
  if (structures_->Overlaps(unit, e.units))
    return Damaged(damage_, "free extent overlaps a live structure", at);
  return Status::Ok();
}

Status FreeSpace::Unlink(Change *change, const FreeExtent &e) {
  Header &h = *header_;
  const uint32_t bin = BinOf(e.units);
  const uint64_t at = h.Bytes(e.unit);
  if (e.prev != 0) {
    KESH_RETURN_IF_ERROR(CheckRelinked(*change, e.prev, 0, kFOffNext, e.unit));
    change->PutU32(h.Bytes(e.prev) + kFOffNext, e.next);
  } else {
    if (h.bins[bin] != e.unit) return Damaged(damage_, "free extent missing from its bin", at);
    h.bins[bin] = e.next;
    if (e.next == 0) h.bin_mask &= ~(uint64_t{1} << bin);
  }
  if (e.next != 0) {
    KESH_RETURN_IF_ERROR(CheckRelinked(*change, e.next, 0, kFOffPrev, e.unit));
    change->PutU32(h.Bytes(e.next) + kFOffPrev, e.prev);
  }
  return Status::Ok();
}

Status FreeSpace::Push(Change *change, uint32_t unit, uint32_t units, bool prev_free) {
  Header &h = *header_;
  const uint32_t bin = BinOf(units);
  const uint32_t old = h.bins[bin];
  if (old != 0) {
    KESH_RETURN_IF_ERROR(CheckRelinked(*change, old, bin, kFOffPrev, 0));
    change->PutU32(h.Bytes(old) + kFOffPrev, unit);
  }
  const uint64_t at = h.Bytes(unit);
  change->PutU32(at, ExtentWord(ExtentKind::kFree, units, prev_free));
  change->PutU32(at + kFOffNext, old);
  change->PutU32(at + kFOffPrev, 0);
  change->PutU32(h.Bytes(uint64_t{unit} + units) - kFreeTagSize, units);
  h.bins[bin] = unit;
  h.bin_mask |= uint64_t{1} << bin;
  return Status::Ok();
}

void FreeSpace::SetPrevFree(Change *change, uint32_t unit, bool free) {
  const uint64_t at = header_->Bytes(unit);
  if (change->SetNewExtentPrevFree(at, free)) return;
  const uint32_t w = change->ReadU32(at);
  const uint32_t want = free ? (w | kPrevFreeBit) : (w & ~kPrevFreeBit);
  if (want != w) change->PutU32(at, want);
}

Status FreeSpace::AllocateAtEnd(Change *change, uint32_t units, Allocation *out) {
  Header &h = *header_;
  uint32_t at = h.next_block;
  bool prev_free = false;
  // Free space left at next block (Release) is taken back first, with up
  // to kMergeRun free extents right before it: the new extent starts where
  // they do. They are free extents of the committed state, so the extent
  // is journalled whole (Change::NoteMerged), and only for sizes the
  // journal takes inline; a larger one goes after them.
  if (const uint32_t tail = h.bins[kTailFree];
      tail != 0 && !append_only_ && h.Bytes(units) <= InlineRecordLimit(h.Bytes(h.journal_slot))) {
    FreeExtent t;
    KESH_RETURN_IF_ERROR(ReadFree(*change, tail, 0, &t));
    if (uint64_t{t.unit} + t.units != h.next_block)
      return Damaged(damage_, "free extent named at next block ends elsewhere", h.Bytes(tail));
    KESH_RETURN_IF_ERROR(Unlink(change, t));
    at = t.unit;
    prev_free = t.prev_free;
    for (int back = 0; prev_free && back < kMergeRun; ++back) {
      const uint32_t tag = change->ReadU32(h.Bytes(at) - kFreeTagSize);
      if (tag == 0 || tag > at - h.data_start())
        return Damaged(damage_, "boundary tag before a free extent out of range", h.Bytes(at) - kFreeTagSize);
      FreeExtent p;
      KESH_RETURN_IF_ERROR(ReadFree(*change, at - tag, 0, &p));
      if (p.units != tag)
        return Damaged(damage_, "boundary tag before a free extent out of range", h.Bytes(at) - kFreeTagSize);
      KESH_RETURN_IF_ERROR(Unlink(change, p));
      change->NoteAbsorbed(h.Bytes(at));
      at = p.unit;
      prev_free = p.prev_free;
    }
    change->NoteMerged(h.Bytes(at), h.Bytes(h.next_block));
  }
  const uint64_t end = uint64_t{at} + units;
  if (end > unit_limit_) return Status(KESH_ERR_DB_FULL);
  KESH_RETURN_IF_ERROR(change->Grow(h.Bytes(end)));
  out->unit = at;
  out->from_free = false;
  out->prev_free = prev_free;
  change->NoteNewExtent(h.Bytes(out->unit), prev_free);
  h.bins[kTailFree] = 0;
  // An extent over next block's old place ends the boundary a walk at the
  // end stands on.
  if (at < h.next_block && end > h.next_block) change->NoteBoundaryGone(h.Bytes(h.next_block));
  // Taken back, the free space at next block may be longer than the
  // extent: next block then stays where it was, and the rest becomes a
  // free extent after it.
  if (end < h.next_block) {
    KESH_RETURN_IF_ERROR(Push(change, static_cast<uint32_t>(end), static_cast<uint32_t>(h.next_block - end), false));
    h.bins[kTailFree] = static_cast<uint32_t>(end);
    return Status::Ok();
  }
  h.next_block = static_cast<uint32_t>(end);
  return Status::Ok();
}

// Cuts `units` from the end of e; the rest goes back to its bin.
Status FreeSpace::TakeFrom(Change *change, const FreeExtent &e, uint32_t units, Allocation *out) {
  KESH_RETURN_IF_ERROR(Unlink(change, e));
  const uint64_t after = uint64_t{e.unit} + e.units;
  if (after < header_->next_block) SetPrevFree(change, static_cast<uint32_t>(after), false);
  else header_->bins[kTailFree] = 0;  // the extent cut from e's end ends there now
  out->from_free = true;
  if (e.units > units) {
    KESH_RETURN_IF_ERROR(Push(change, e.unit, e.units - units, e.prev_free));
    out->unit = e.unit + (e.units - units);
    out->prev_free = true;
  } else {
    out->unit = e.unit;
    out->prev_free = e.prev_free;
  }
  change->NoteNewExtent(header_->Bytes(out->unit), out->prev_free);
  return Status::Ok();
}

// Merges into e the free extents around it: those right before it (found
// by the "before me is free" bit and the boundary tag before each), then
// those right after it (found by its length), at most kMergeRun each way
// and while the merged length fits an extent word. Each leaves its list,
// then e leaves its own (read again: unlinking its neighbours may have
// changed its links), and the merged extent goes to the head of the bin of
// its length. *e is the merged extent afterwards.
Status FreeSpace::MergeForward(Change *change, FreeExtent *e) {
  const Header &h = *header_;
  uint32_t start = e->unit;
  uint64_t length = e->units;
  bool start_prev_free = e->prev_free;
  int merged = 0;
  for (int back = 0; start_prev_free && back < kMergeRun; ++back) {
    const uint64_t at = h.Bytes(start);
    const uint32_t tag = change->ReadU32(at - kFreeTagSize);
    if (tag == 0 || tag > start - h.data_start())
      return Damaged(damage_, "boundary tag before a free extent out of range", at - kFreeTagSize);
    FreeExtent p;
    KESH_RETURN_IF_ERROR(ReadFree(*change, start - tag, 0, &p));
    if (p.units != tag)
      return Damaged(damage_, "boundary tag before a free extent out of range", at - kFreeTagSize);
    if (length + p.units > kMaxExtentUnits) break;
    KESH_RETURN_IF_ERROR(Unlink(change, p));
    change->NoteAbsorbed(at);
    start = p.unit;
    length += p.units;
    start_prev_free = p.prev_free;
    ++merged;
  }
  for (int ahead = 0; ahead < kMergeRun; ++ahead) {
    const uint64_t after = start + length;
    // An extent this change allocated and has not written yet is not
    // free, whatever its bytes still say.
    if (after >= h.next_block || change->IsNewExtent(h.Bytes(after)) ||
        DecodeExtentWord(change->ReadU32(h.Bytes(after))).kind != ExtentKind::kFree)
      break;
    FreeExtent n;
    KESH_RETURN_IF_ERROR(ReadFree(*change, static_cast<uint32_t>(after), 0, &n));
    if (length + n.units > kMaxExtentUnits) break;
    KESH_RETURN_IF_ERROR(Unlink(change, n));
    change->NoteAbsorbed(h.Bytes(n.unit));
    length += n.units;
    ++merged;
  }
  if (merged == 0) return Status::Ok();
  change->NoteMerged(h.Bytes(start), h.Bytes(start + length));
  KESH_RETURN_IF_ERROR(ReadFree(*change, e->unit, 0, e));
  KESH_RETURN_IF_ERROR(Unlink(change, *e));
  KESH_RETURN_IF_ERROR(Push(change, start, static_cast<uint32_t>(length), start_prev_free));
  if (start + length == h.next_block) header_->bins[kTailFree] = start;
  return ReadFree(*change, start, 0, e);
}

Status FreeSpace::Allocate(Change *change, uint32_t units, Allocation *out) {
  if (append_only_) return AllocateAtEnd(change, units, out);
  const Header &h = *header_;
  const uint32_t want = BinOf(units);
  // An extent cut from merged space is journalled whole
  // (Change::NoteMerged), so only sizes the journal takes inline are merged
  // for.
  const bool merge_ok = h.Bytes(units) <= InlineRecordLimit(h.Bytes(h.journal_slot));
  uint64_t mask = h.bin_mask & (~uint64_t{0} << want);
  while (mask != 0) {
    const uint32_t bin = static_cast<uint32_t>(std::countr_zero(mask));
    mask &= mask - 1;
    FreeExtent e;
    KESH_RETURN_IF_ERROR(ReadFree(*change, h.bins[bin], bin, &e));
    if (e.prev != 0)
      return Damaged(damage_, "bin head has an extent before it", h.Bytes(e.unit) + kFOffPrev);
    // Every extent of an exact bin, or of a range above the size's own,
    // fits; in the size's own range only some may.
    for (int tries = 0; e.units < units; ++tries) {
      if (e.next == 0 || tries == kRangeScan) break;
      const uint32_t prev = e.unit;
      KESH_RETURN_IF_ERROR(ReadFree(*change, e.next, bin, &e));
      if (e.prev != prev)
        return Damaged(damage_, "free list links disagree", h.Bytes(e.unit) + kFOffPrev);
    }
    if (e.units >= units) {
      // The extent taken grows by the free extents after it first, so that
      // space freed piece by piece is whole again when it is reused.
      if (merge_ok) KESH_RETURN_IF_ERROR(MergeForward(change, &e));
      return TakeFrom(change, e, units, out);
    }
  }
  // Nothing free fits as it is. Freeing never merges (so that a delete
  // touches no other free extent), so neighbours are merged now: the first
  // extent of each of the largest few bins below the size's own, with the
  // free extents after it. What is merged stays merged, fit or not.
  // (A merge moves an extent to another bin, and may empty its own: the
  // mask is read again each time.)
  uint64_t left = merge_ok ? (uint64_t{2} << want) - 2 : 0;
  for (int heads = 0; (left & h.bin_mask) != 0 && heads < kMergeHeads; ++heads) {
    const uint32_t bin = 63 - static_cast<uint32_t>(std::countl_zero(left & h.bin_mask));
    left &= ~(uint64_t{1} << bin);
    FreeExtent e;
    KESH_RETURN_IF_ERROR(ReadFree(*change, h.bins[bin], bin, &e));
    if (e.prev != 0)
      return Damaged(damage_, "bin head has an extent before it", h.Bytes(e.unit) + kFOffPrev);
    KESH_RETURN_IF_ERROR(MergeForward(change, &e));
    if (e.units >= units) return TakeFrom(change, e, units, out);
  }
  return AllocateAtEnd(change, units, out);
}

// A released extent joins its bin as it is: a free neighbour stays its
// own extent until an allocation merges them (Allocate), so a delete
// writes only the extent it frees, the word of the extent after it and the
// bin's old head (the extent freed last, usually still in the cache).
// Only an extent that ends at next block lowers next block, and takes the
// free extents right before it along.
Status FreeSpace::Release(Change *change, uint32_t unit, uint32_t units, bool prev_free) {
  Header &h = *header_;
  const uint64_t after = uint64_t{unit} + units;
  if (after < h.next_block) {
    SetPrevFree(change, static_cast<uint32_t>(after), true);
    return Push(change, unit, units, prev_free);
  }
  if (after != h.next_block) return Damaged(damage_, "freed extent runs past next block", h.Bytes(unit));
  // Freeing merges nothing, so the free extents right before may be a run
  // as long as the file (a delete of every record, in any order): only the
  // first kLowerRun of them go, so that the change stays small enough for
  // the journal, and the header names the free extent left ending at next
  // block (AllocateAtEnd, Allocate's merges and TakeFrom keep it true).
  uint32_t start = unit;
  bool before_free = prev_free;
  // Next block's old place stops being a boundary (a walk at the end may
  // stand there), and so does each place where a free extent taken along
  // ended.
  change->NoteBoundaryGone(h.Bytes(h.next_block));
  h.next_block = start;
  h.bins[kTailFree] = 0;
  for (int lowered = 0; before_free; ++lowered) {
    const uint32_t tag = change->ReadU32(h.Bytes(start) - kFreeTagSize);
    if (tag == 0 || tag > start - h.data_start())
      return Damaged(damage_, "boundary tag before a freed extent out of range",
                     h.Bytes(start) - kFreeTagSize);
    FreeExtent p;
    KESH_RETURN_IF_ERROR(ReadFree(*change, start - tag, 0, &p));
    if (p.units != tag)
      return Damaged(damage_, "boundary tag before a freed extent out of range",
                     h.Bytes(start) - kFreeTagSize);
    if (lowered == kLowerRun) {
      h.bins[kTailFree] = p.unit;
      break;
    }
    KESH_RETURN_IF_ERROR(Unlink(change, p));
    change->NoteBoundaryGone(h.Bytes(start));
    start = p.unit;
    before_free = p.prev_free;
    h.next_block = start;
  }
  return Status::Ok();
}

}  // namespace kesh::native
