#include "native/free_space.h"

#include <bit>

#include "native/change.h"
#include "native/extent.h"

namespace kesh::native {

namespace {

// In a bin of a range, at most this many extents are tried before the
// next bin up, all of whose extents fit.
constexpr int kRangeScan = 16;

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
  const uint64_t end = uint64_t{h.next_block} + units;
  if (end > unit_limit_) return Status(KESH_ERR_DB_FULL);
  KESH_RETURN_IF_ERROR(change->Grow(h.Bytes(end)));
  out->unit = h.next_block;
  out->from_free = false;
  // The extent before next block is never free: freeing it lowers next
  // block.
  out->prev_free = false;
  change->NoteNewExtent(h.Bytes(out->unit), false);
  h.next_block = static_cast<uint32_t>(end);
  return Status::Ok();
}

// Cuts `units` from the end of e; the rest goes back to its bin.
Status FreeSpace::TakeFrom(Change *change, const FreeExtent &e, uint32_t units, Allocation *out) {
  KESH_RETURN_IF_ERROR(Unlink(change, e));
  const uint64_t after = uint64_t{e.unit} + e.units;
  if (after < header_->next_block) SetPrevFree(change, static_cast<uint32_t>(after), false);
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

Status FreeSpace::Allocate(Change *change, uint32_t units, Allocation *out) {
  if (append_only_) return AllocateAtEnd(change, units, out);
  const Header &h = *header_;
  const uint32_t want = BinOf(units);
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
    if (e.units >= units) return TakeFrom(change, e, units, out);
  }
  return AllocateAtEnd(change, units, out);
}

Status FreeSpace::Release(Change *change, uint32_t unit, uint32_t units, bool prev_free) {
  Header &h = *header_;
  uint32_t start = unit;
  uint64_t length = units;
  bool before_free = prev_free;
  // The extent before, when free: its boundary tag gives its start.
  FreeExtent before;
  bool merged_before = false;
  if (before_free) {
    const uint64_t at = h.Bytes(start);
    const uint32_t tag = change->ReadU32(at - kFreeTagSize);
    if (tag == 0 || tag > start - h.data_start())
      return Damaged(damage_, "boundary tag before a freed extent out of range", at - kFreeTagSize);
    KESH_RETURN_IF_ERROR(ReadFree(*change, start - tag, 0, &before));
    if (before.units != tag)
      return Damaged(damage_, "boundary tag before a freed extent out of range", at - kFreeTagSize);
    if (length + before.units <= kMaxExtentUnits) {
      merged_before = true;
      change->NoteBoundaryGone(start);
      start = before.unit;
      length += before.units;
      before_free = before.prev_free;
    }
  }
  // The extent after, when free.
  uint64_t after = start + length;
  if (after < h.next_block) {
    const ExtentHead next = DecodeExtentWord(change->ReadU32(h.Bytes(after)));
    if (next.kind == ExtentKind::kFree) {
      FreeExtent n;
      KESH_RETURN_IF_ERROR(ReadFree(*change, static_cast<uint32_t>(after), 0, &n));
      if (length + n.units <= kMaxExtentUnits) {
        KESH_RETURN_IF_ERROR(Unlink(change, n));
        change->NoteBoundaryGone(static_cast<uint32_t>(after));
        length += n.units;
        after = start + length;
      }
    }
  }
  // The extent before, merged, keeps its place in its list when the merged
  // length stays in its bin: only its word and the new boundary tag change,
  // and no other free extent is touched (a delete beside free space would
  // otherwise relink two or three extents anywhere in the file). Else it
  // leaves its list, read again: unlinking the extent after may have
  // changed its links.
  if (merged_before && after != h.next_block && BinOf(static_cast<uint32_t>(length)) == BinOf(before.units)) {
    change->PutU32(h.Bytes(start), ExtentWord(ExtentKind::kFree, static_cast<uint32_t>(length), before_free));
    change->PutU32(h.Bytes(after) - kFreeTagSize, static_cast<uint32_t>(length));
    SetPrevFree(change, static_cast<uint32_t>(after), true);
    return Status::Ok();
  }
  if (merged_before) {
    KESH_RETURN_IF_ERROR(ReadFree(*change, before.unit, 0, &before));
    KESH_RETURN_IF_ERROR(Unlink(change, before));
  }
  if (after == h.next_block) {
    // The free space at the end goes back to next block, with a free
    // extent before it that was too long to merge. Next block's old place
    // stops being a boundary (a walk may stand there), and so does each
    // place where a free extent before it ended.
    change->NoteBoundaryGone(h.next_block);
    h.next_block = start;
    while (before_free) {
      const uint32_t tag = change->ReadU32(h.Bytes(start) - kFreeTagSize);
      if (tag == 0 || tag > start - h.data_start())
        return Damaged(damage_, "boundary tag before a freed extent out of range",
                       h.Bytes(start) - kFreeTagSize);
      FreeExtent p;
      KESH_RETURN_IF_ERROR(ReadFree(*change, start - tag, 0, &p));
      KESH_RETURN_IF_ERROR(Unlink(change, p));
      change->NoteBoundaryGone(start);
      start = p.unit;
      before_free = p.prev_free;
      h.next_block = start;
    }
    return Status::Ok();
  }
  SetPrevFree(change, static_cast<uint32_t>(after), true);
  return Push(change, start, static_cast<uint32_t>(length), before_free);
}

}  // namespace kesh::native
