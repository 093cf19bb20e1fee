// The journal (docs/format.md, "Journal"): a redo log of two slots right
// after the header block. Every change to a live structure of the file
// (header, directory, buckets, avail blocks) is first written as one
// checksummed record into the slot that does not hold the latest record,
// then (with KESH_OPEN_SYNC) flushed, and only then applied in place.
// New record bytes go to space that is free in the committed state and are
// written before the journal record, so they need no journalling.
//
// Recovery (every open): the latest whole record is applied again, after
// its predecessor when that one is whole too. Applying a record twice is
// harmless (it holds after-images), so nothing needs to know whether the
// in-place writes had finished.
//
// Why two slots: record N is only written after the flush of record N-1
// returned, and that flush made the in-place writes of N-2 durable; so at
// most the last two records can be needed, and record N must not overwrite
// N-1 until N-1's own in-place writes are durable, which the flush of N
// achieves.
//
// Guards: the bytes written outside the journal (new records, buckets,
// directories) reach the disk with the same flush as the record, in any
// order, so a power cut can keep the record and lose them. The record
// therefore carries, for each such extent, its address, length and Hash64;
// a record whose guarded extents do not match is not whole, and the slot
// before it is used instead.
//
// Slot layout: u32 magic, u32 payload length, u64 sequence, u64 checksum
// (Hash64 of the payload seeded with sequence and length), then the payload:
// entries of u32 offset, u32 length, and that many bytes; an offset with the
// top bit set is a guard: the address in its low 31 bits, the guarded
// length, and 8 bytes of Hash64(extent, length, 0).
#ifndef KESH_NATIVE_JOURNAL_H
#define KESH_NATIVE_JOURNAL_H

#include <cstdint>

#include "common/status.h"

namespace kesh::native {

constexpr uint32_t kJournalMagic = 0x4C4E4A4B;  // "KJNL"
constexpr uint32_t kJournalSlotHeader = 24;
constexpr uint32_t kJournalMinSlot = 16384;
constexpr uint32_t kJournalMaxSlot = 1u << 24;

// The slot size a file of this block and bucket size needs: the largest
// record is the header's avail table, a bucket's rows, a directory range of
// up to kJournalDirLimit bytes and a few small fields.
uint32_t JournalSlotFor(uint32_t block_size, uint32_t bucket_size);
// Directory writes larger than this are made by copying the directory.
constexpr uint32_t kJournalDirLimit = 8192;

class Journal {
 public:
  // base: the mapping; offset/slot: the journal's place; limit: the used
  // file size that entries must stay inside.
  void Attach(char *base, uint32_t offset, uint32_t slot_size);

  // Finds the latest valid record and applies it. Records that reach past
  // `limit` or into the journal itself are damage.
  Status Recover(uint64_t limit, DamageRecord *damage);

  // Starts collecting a new record.
  void Begin();
  // Adds an after-image. Returns false if the record would not fit the slot
  // (a broken invariant: slots are sized for the largest change).
  bool Put(uint32_t offset, const void *bytes, uint32_t length);
  bool PutU32(uint32_t offset, uint32_t value);
  // Adds a guard over [offset, offset + length), which must already hold
  // the bytes written there.
  bool Guard(uint32_t offset, uint32_t length);
  bool empty() const { return length_ == 0; }
  // Whether a Put or Guard since Begin did not fit; such a record must not
  // be sealed.
  bool overflowed() const { return overflowed_; }

  // Seals the record (sequence number and checksum). After Seal, the
  // record is whole in the operating system.
  void Seal();
  // Writes every after-image in place.
  void Apply();
  // Makes the sealed record invalid (after a failed flush).
  void Invalidate();

  uint64_t sequence() const { return sequence_; }

 private:
  char *SlotBase(uint64_t seq) const;
  // Whether the record in slot s is whole: its checksum and every guard.
  bool RecordWhole(const char *s, uint64_t limit, uint64_t *seq, uint32_t *length) const;

  char *base_ = nullptr;
  uint32_t offset_ = 0;
  uint32_t slot_size_ = 0;
  uint64_t sequence_ = 0;  // of the latest sealed record
  uint32_t length_ = 0;    // payload bytes of the record being built
  bool overflowed_ = false;
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_JOURNAL_H
