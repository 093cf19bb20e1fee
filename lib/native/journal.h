// The journal (docs/format.md, "Journal"): a redo log after the shared
// area, a ring of 2 * slot bytes holding the records of the current epoch
// one after another from its start (journal_record.h has a record's
// layout).
//
// Every change to a published byte of the file (header fields, directory,
// buckets, the first unit of every extent, free-space links) is first
// written as one checksummed record of after-images, sealed, flushed in
// sync mode (msync of the record's own pages: one flush that touches
// nothing else), and only then applied in place. So the in-place copies
// need no flush of their own: until the next checkpoint their records are
// in the ring. Bytes that no reader looks at yet (a new extent's body, cut
// from free space) may instead be written in place before the seal and
// only named, with their checksum, by a checked-bytes entry; in sync mode
// such a change makes a checkpoint first, which flushes them.
//
// Sequences: each record is numbered one more than the record before it,
// across epochs; the header keeps the epoch's base (the number of the last
// record before it) and the applied sequence (that of the last record
// whose after-images reached their place: every record's last entry sets
// it). So recovery tells a record that a kill cut short, whose change never
// reached its place (the applied sequence is below its number), from a
// record damaged after its change was applied (the applied sequence names
// a record the ring cannot show whole): the second is damage.
//
// Recovery applies the epoch's records again, each byte taking the value
// of the last record that wrote it: bytes a later record names as checked
// are not overwritten by an earlier record's after-image of the same place
// (that place was freed and used again within the epoch).
#ifndef KESH_NATIVE_JOURNAL_H
#define KESH_NATIVE_JOURNAL_H

#include <cstdint>
#include <vector>

#include "common/crc32c.h"
#include "common/status.h"
#include "native/journal_record.h"
#include "native/shared_area.h"

namespace kesh::native {

constexpr uint32_t kJournalMinSlot = 16384;    // bytes
constexpr uint32_t kJournalMaxSlot = 1u << 24;  // bytes

// The slot size (half the ring) in bytes that a file of this block and
// bucket size needs: the largest record is a delete shifting a bucket's
// rows back, a split's directory run of up to kJournalDirLimit bytes and
// free-space edits, or an inline record of up to InlineRecordLimit bytes.
uint32_t JournalSlotFor(uint32_t block_size, uint64_t bucket_bytes);
// Directory writes larger than this are made by writing a new directory.
constexpr uint32_t kJournalDirLimit = 8192;
// In sync mode, records up to this size are journalled whole; a replace
// writes over its record in place only when the new one is this small.
inline uint64_t InlineRecordLimit(uint64_t slot_bytes) { return slot_bytes / 4; }

// Where the journal lies and how its records are checked.
struct JournalPlace {
  uint64_t offset = 0;      // byte offset of the ring
  uint64_t ring_bytes = 0;  // two slots
  uint32_t unit_shift = 0;
  uint64_t header_end = 0;  // after-images below this are header fields
  uint64_t data_begin = 0;  // byte offset of the data area
};

// What a walk of the ring under the current epoch found (Journal::Scan).
struct JournalScan {
  struct Record {
    uint32_t ring_at;  // ring offset of the record
    uint64_t entries;  // file offset of its entries: in the ring, or an overflow's
    uint32_t length;   // of its entries in bytes
  };
  std::vector<Record> records;  // the epoch's records, in order
  uint64_t last_sequence = 0;   // of the last of them (the epoch base: none)
};

class Journal {
 public:
  // base: the mapping; epoch and epoch_base: the header's.
  void Attach(char *base, const JournalPlace &place, uint32_t epoch, uint64_t epoch_base,
              Crc32cFunctions crc);

  // Finds the records of the current epoch and checks them without
  // applying anything: damage when an entry reaches outside the header's
  // fields and the data area (or past `limit`), when a record that is not
  // whole is followed by a whole one of the epoch with a later sequence,
  // and when `applied` (the header's applied sequence as it lies in place)
  // names a record the ring does not hold whole. The last record's checked
  // bytes are compared with their checksum: when they differ, the record
  // counts as not whole.
  Status Scan(uint64_t limit, uint64_t applied, JournalScan *out, DamageRecord *damage) const;

  // Applies the records of the current epoch again, all of them or, when
  // Scan finds damage, none. A writer in sync mode must flush the whole
  // file after Recover, before it seals a record (a checkpoint does).
  // When there is something to apply and `marking` is given, its
  // BeginRecovery runs first (readers may be reading the file) and
  // *marked is set.
  Status Recover(uint64_t limit, uint64_t applied, DamageRecord *damage,
                 ChangeCounters *marking = nullptr, bool *marked = nullptr);

  // Whether a record of `span` bytes (JournalRecordSpan) fits the rest of
  // the ring, after the records sealed in this epoch. When it does not, the
  // caller makes a checkpoint and calls StartEpoch before Seal.
  bool HasRoomFor(uint64_t span) const { return head_ + span <= place_.ring_bytes; }
  // Whether a record with this payload fits the ring at all.
  bool CanHold(uint64_t payload_length) const {
    return payload_length + kJournalRecordHeader <= place_.ring_bytes;
  }
  // The next record goes to the ring's start, checksummed with `epoch`;
  // the epoch's base is the last sequence sealed.
  void StartEpoch(uint32_t epoch) {
    epoch_ = epoch;
    epoch_base_ = sequence_;
    head_ = 0;
    overflow_begin_ = overflow_end_ = last_overflow_begin_ = last_overflow_end_ = 0;
  }
  uint64_t sequence() const { return sequence_; }
  uint64_t ring_bytes() const { return place_.ring_bytes; }
  uint64_t next_sequence() const { return sequence_ + 1; }

  // Seals a record of the payload in the ring; after this it is whole in
  // the operating system. *offset and *length tell where it lies in the
  // file (for a flush).
  void Seal(const JournalPayload &payload, uint64_t *offset, uint64_t *length);
  // Seals a record too large for the ring as an overflow record: its
  // entries are written at byte offset `place` (a unit boundary past
  // `next block`, inside the file), then the ring record that names them.
  // The caller flushes (the entries and the ring record both) and keeps
  // the space unused until the epoch ends (overflow_end).
  void SealOverflow(const JournalPayload &payload, uint64_t place, uint64_t *offset,
                    uint64_t *length);
  // Where the current epoch's overflow records lie, in bytes: none when
  // begin == end. Space there must not be written before a checkpoint.
  uint64_t overflow_begin() const { return overflow_begin_; }
  uint64_t overflow_end() const { return overflow_end_; }
  // Makes the record sealed last invalid (after its flush failed).
  void Invalidate();

  // Whether no record was sealed since the epoch began: ending it would
  // change nothing.
  bool epoch_empty() const { return head_ == 0; }
  const Crc32cFunctions &crc() const { return crc_; }

 private:
  bool WholeRecordAt(uint64_t at, uint32_t *length, uint64_t *sequence, uint32_t *kind) const;
  void Replay(const JournalScan &scan);

  char *base_ = nullptr;
  JournalPlace place_;
  Crc32cFunctions crc_{};
  uint32_t epoch_ = 0;
  uint64_t epoch_base_ = 0;
  uint64_t sequence_ = 0;  // of the latest sealed record
  uint64_t head_ = 0;      // where the next record goes in the ring
  uint64_t last_ = 0;      // where the latest sealed record lies
  uint64_t overflow_begin_ = 0, overflow_end_ = 0;  // the epoch's overflow records
  uint64_t last_overflow_begin_ = 0, last_overflow_end_ = 0;  // before the latest record
};

}  // namespace kesh::native

#endif  // KESH_NATIVE_JOURNAL_H
