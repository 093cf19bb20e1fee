// The journal (docs/format.md, "Journal"): a redo log right after the header
// block, a ring of 2 * slot bytes holding the records of the current epoch
// one after another from its start (journal_record.h has a record's
// layout).
//
// Every change to a live structure of the file (header, directory,
// buckets, avail blocks) and the bytes of every new record of ordinary size
// are first written as one checksummed record of after-images, sealed,
// flushed in sync mode (msync of the record's own pages: one flush that
// touches nothing else), and only then applied in place. So the in-place
// copies need no flush of their own: until the next checkpoint their
// records are in the ring.
//
// A change that writes bytes outside the journal (new buckets, directories,
// avail blocks, very large records) writes them first and, in sync mode,
// flushes the whole file; that flush also makes every earlier in-place copy
// durable, so its record starts a new epoch at the ring's start. The same
// checkpoint (a whole-file flush in sync mode) comes before a record that
// would not fit in the rest of the ring.
//
// Recovery (every open): the records of the epoch are applied again in
// order, from the ring's start, while each is whole and its sequence number
// is one more than the one before. Records hold after-images, so applying
// them twice is harmless. Every record of an epoch but its last was whole
// on the disk before the next was written (a kill keeps every byte; in
// sync mode each record is flushed before the next is built), so a record
// that is not whole may only be the last: when a whole record of the epoch
// with a later sequence lies after it, the one before is damage, and
// nothing is applied (applying the prefix would put older after-images
// over newer bytes). A writer's clean close ends the epoch, so a closed
// file has no record to apply.
//
// Epochs: the header's journal epoch seeds every record's checksum. A
// checkpoint (Change::Checkpoint) flushes the whole file (sync mode), then
// writes the next epoch into the header in place and flushes again; only
// then may a record of the new epoch overwrite the old ones. So a cut
// during the checkpoint leaves the old epoch whole and valid (its in-place
// copies are durable, so applying it again changes nothing), and a cut
// later can never bring back a prefix of the old epoch from bytes a torn
// new record left untouched.
#ifndef KESH_NATIVE_JOURNAL_H
#define KESH_NATIVE_JOURNAL_H

#include <cstdint>
#include <vector>

#include "common/status.h"
#include "native/journal_record.h"

namespace kesh::native {

constexpr uint32_t kJournalMinSlot = 16384;
constexpr uint32_t kJournalMaxSlot = 1u << 24;

// The slot size (half the ring) a file of this block and bucket size
// needs: the largest record is the header's avail table, a bucket's rows,
// a directory range of up to kJournalDirLimit bytes, a record of up to
// InlineRecordLimit bytes and a few small fields.
uint32_t JournalSlotFor(uint32_t block_size, uint32_t bucket_size);
// Directory writes larger than this are made by copying the directory.
constexpr uint32_t kJournalDirLimit = 8192;
// Records larger than this are written outside the journal.
inline uint32_t InlineRecordLimit(uint32_t slot_size) { return slot_size / 4; }

// What a walk of the ring under the current epoch found (Journal::Scan).
struct JournalScan {
  std::vector<uint32_t> records;  // ring offsets of the epoch's records, in order
  uint64_t last_sequence = 0;     // of the last of them (0: none)
};

class Journal {
 public:
  // base: the mapping; offset: where the ring starts; slot_size: half its
  // length; epoch: the header's journal epoch.
  void Attach(char *base, uint32_t offset, uint32_t slot_size, uint32_t epoch);

  // Finds the records of the current epoch and checks them without
  // applying anything: damage when an entry reaches past `limit` or into
  // the journal itself, or when a record that is not whole is followed by
  // a whole one of the epoch with a later sequence.
  Status Scan(uint64_t limit, JournalScan *out, DamageRecord *damage) const;

  // Applies the records of the current epoch again, all of them or, when
  // Scan finds damage, none. The next record sealed starts a new epoch, so
  // a writer in sync mode must flush the whole file after Recover, before
  // it seals one.
  Status Recover(uint64_t limit, DamageRecord *damage);

  // Whether a record of `span` bytes (JournalRecordSpan) fits the rest of
  // the ring, after the records sealed in this epoch. When it does not, the
  // caller makes a checkpoint and calls StartEpoch before Seal.
  bool HasRoomFor(uint64_t span) const { return head_ + span <= ring_; }
  // Whether a record with this payload fits the ring at all.
  bool CanHold(uint64_t payload_length) const {
    return payload_length + kJournalRecordHeader <= ring_;
  }
  // The next record goes to the ring's start, checksummed with `epoch`.
  void StartEpoch(uint32_t epoch);

  // Seals a record of the payload in the ring; after this it is whole in
  // the operating system. *offset and *length tell where it lies in the
  // file (for a flush).
  void Seal(const JournalPayload &payload, uint64_t *offset, uint64_t *length);
  // Makes the record sealed last invalid (after its flush failed).
  void Invalidate();

  // Whether no record was sealed since the epoch began: ending it would
  // change nothing.
  bool epoch_empty() const { return head_ == 0; }

 private:
  bool WholeRecordAt(uint32_t at, uint32_t *length, uint64_t *sequence) const;

  char *base_ = nullptr;
  uint32_t offset_ = 0;
  uint32_t ring_ = 0;      // bytes in the ring
  uint32_t epoch_ = 0;     // seeds every record's checksum
  uint64_t sequence_ = 0;  // of the latest sealed record
  uint32_t head_ = 0;      // where the next record goes in the ring
  uint32_t last_ = 0;      // where the latest sealed record lies
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_JOURNAL_H
