// Batch: the changes made through one writer handle between kesh_begin and
// kesh_commit, committed as one journal record (docs/format.md, "Journal").
//
// While a batch is open the handle works on a private view of the file
// (storage.h): every change of the batch is built as usual and applied to
// the view at once, so the handle's own reads see it, while the shared
// mapping that other handles read, and the journal, stay as they were.
// The batch keeps what the commit needs:
//
//   - the places of the view's changed bytes past the header: after-images
//     (published bytes: rows, bucket heads, extent words, free-space links)
//     and checked bytes (a new extent's body, written where the committed
//     state has free space or nothing);
//   - the extents its changes freed: they are the committed state's until
//     the batch commits, so no change of the batch may reuse them, and
//     free space gets them only at commit (as one last change of the batch);
//   - the highest `next block` the batch reached, below which its new
//     extents lie.
//
// At commit the places are sorted and merged, and the record holds, for
// each, the view's final bytes: one after-image per changed run however
// often the batch changed it, and the header fields that differ from the
// committed header. Checked bytes covered by an after-image, or lying in an
// extent the batch freed (their content no longer matters, and a later
// change may reuse the space before the next epoch), are dropped from the
// checked set; the rest are copied into the shared mapping before the
// record is sealed, and the record names them with their CRC32C. Past the
// fresh line (storage.h) the batch wrote the shared mapping itself, so
// there the record names one span of final bytes by its CRC32C, after-
// images and checked bytes alike (Runs).
//
// Size: at most kMaxChanges changes or kMaxBytes of keys and contents,
// whichever comes first (a delete counts its key); past that a change is
// refused with KESH_ERR_BATCH_FULL and the batch is as before it.
#ifndef KESH_NATIVE_BATCH_H
#define KESH_NATIVE_BATCH_H

#include <cstdint>
#include <utility>
#include <vector>

#include "common/crc32c.h"
#include "native/journal_record.h"

namespace kesh::native {

class Batch {
 public:
  static constexpr uint64_t kMaxChanges = 1000000;
  static constexpr uint64_t kMaxBytes = uint64_t{256} << 20;

  struct Range {
    uint64_t begin, end;  // bytes
  };
  struct Freed {
    uint32_t unit, units;
    bool prev_from_word;  // else the extent before it is known not free
  };

  bool open() const { return open_; }
  void Open(uint32_t next_block);
  // Forgets everything: the batch is closed.
  void Close();

  // Whether one more change of `bytes` of key and content fits the bound;
  // Count adds it once made.
  bool Admits(uint64_t bytes) const {
    return changes_ < kMaxChanges && bytes <= kMaxBytes - bytes_;
  }
  void Count(uint64_t bytes) {
    ++changes_;
    bytes_ += bytes;
  }
  uint64_t changes() const { return changes_; }

  // Room for one more change of `payload`, `freed` extents and `absorbed`
  // merged ones, so that Absorb, Defer, Touch and Protect of that many
  // allocate nothing (they come after
  // the change reached the view, where an allocation that failed would
  // leave the batch without part of it).
  void Reserve(const JournalPayload &payload, size_t freed, size_t absorbed = 0, size_t gone = 0);
  // A change of the batch, applied to the view: the places of its entries
  // past the header (header_end), and where next block is after it.
  void Absorb(const JournalPayload &payload, uint32_t unit_shift, uint64_t header_end,
              uint32_t next_block);
  void Defer(const Freed &f) { freed_.push_back(f); }
  // Bytes written to the view outside the changes' entries: a new
  // extent's body written in place (by a change that may still fail), the
  // word of an extent the batch holds.
  void Touch(uint64_t offset, uint64_t length) { touched_.push_back(Range{offset, offset + length}); }
  // Every byte range the batch may have written to the view (the header's
  // fields included).
  std::vector<std::pair<uint64_t, uint64_t>> Written(uint64_t header_end) const;
  const std::vector<Freed> &freed() const { return freed_; }
  // Bytes of the committed state inside free space that a change of the
  // batch merged into a larger free extent (each absorbed extent's first
  // unit and the boundary tag before it): the committed state reads them
  // until the batch is applied, so a new extent's body over them goes into
  // the record as an after-image, copied in the marked apply, and never in
  // place before the seal (where a reader, or the file after a kill, would
  // find free extents of the committed state overwritten).
  void Protect(uint64_t begin, uint64_t end) { protected_.push_back(Range{begin, end}); }
  // A boundary between extents that a change of the batch removed (byte
  // offset of its unit): its counter is raised with the commit's apply
  // (Change::NoteBoundaryGone).
  void NoteGone(uint64_t at) { gone_.push_back(at); }
  const std::vector<uint64_t> &gone() const { return gone_; }
  uint32_t high_next_block() const { return high_next_block_; }

  // The batch's final runs, each list sorted and disjoint, split at
  // `fresh` (Storage::fresh: the committed next block rounded up to a
  // page, past which every write of the batch went to the shared mapping):
  //   - images: the merged after-images below fresh (with the checked
  //     bytes over protected ones), and those past it inside extents the
  //     batch freed (their words and links);
  //   - checked: below fresh, the checked bytes outside the after-images
  //     and outside the extents the batch freed (units of 1 << unit_shift);
  //   - fresh_runs: past fresh, from the first after-image or checked
  //     byte to the last, outside the extents the batch freed. Nothing
  //     the committed state reads lies there, so these bytes are final in
  //     place before the seal and the record need only name them with
  //     their checksum: the batch's new records and buckets, their words
  //     and unused ends included, as a few long runs rather than two
  //     entries a record.
  // Sorts and merges the batch's own lists as it goes.
  void Runs(uint32_t unit_shift, uint64_t fresh, std::vector<Range> *images,
            std::vector<Range> *checked, std::vector<Range> *fresh_runs);

 private:
  bool open_ = false;
  uint64_t changes_ = 0;
  uint64_t bytes_ = 0;
  uint32_t high_next_block_ = 0;
  std::vector<Range> images_;
  std::vector<Range> checked_;
  std::vector<Range> touched_;
  std::vector<Freed> freed_;
  std::vector<Range> protected_;
  std::vector<uint64_t> gone_;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_BATCH_H
