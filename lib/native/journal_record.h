// One journal record (docs/format.md, "Journal"), 8-byte aligned in the
// ring:
//
//   u32 magic "KJN3", u32 payload length, u64 sequence number, u32 kind,
//   u32 checksum, then the payload.
//
// The checksum is CRC32C in four lanes (common/crc32c.h) of the payload,
// seeded with the CRC32C of the length, kind and sequence under the
// header's journal epoch; so no record of an earlier epoch passes for one
// of the current epoch, whatever bytes of it a cut left behind.
//
// Kind 1: the payload is the change's entries. Kind 2 (an overflow
// record, for a batch larger than the ring): the 12-byte payload names
// where the entries lie instead, in space past `next block`: u32 unit,
// u32 length in bytes, u32 checksum (CRC32C lanes of those bytes seeded
// with the record's own checksum seed, OverflowChecksum). Such a record is
// whole only when those bytes match; they stay untouched until the epoch
// ends (the writer makes a checkpoint before it uses the space again).
//
// Payload entries, each a 12-byte head and a body:
//
//   u32 unit, u16 byte offset in the unit, u16 entry kind, u32 length
//   kind 1 (after-image): length bytes, copied to the place when applied
//   kind 2 (checked bytes): u32 CRC32C lanes (seed 0) of the length bytes
//     already at the place: bytes written once, in place, before the
//     record was sealed
//
// This file owns that layout: the payload of a change as it is built,
// sealing a record, telling whether bytes of the ring are a whole record,
// reading a payload's entries. Where records go in the ring, and when, is
// the Journal's (journal.h).
#ifndef KESH_NATIVE_JOURNAL_RECORD_H
#define KESH_NATIVE_JOURNAL_RECORD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/coding.h"
#include "common/crc32c.h"

namespace kesh::native {

class ChangeCounters;

constexpr uint32_t kJournalMagic = 0x334E4A4B;  // "KJN3"
constexpr uint32_t kJournalRecordHeader = 24;
enum JournalRecordOffset : uint32_t {
  kJOffMagic = 0,
  kJOffLength = 4,
  kJOffSequence = 8,
  kJOffKind = 16,
  kJOffChecksum = 20,
};
enum JournalRecordKind : uint32_t { kRecordEntries = 1, kRecordOverflow = 2 };

constexpr uint32_t kJournalEntryHeader = 12;
enum JournalEntryKind : uint16_t { kEntryImage = 1, kEntryChecked = 2 };

// Bytes a record with a payload of this length takes in the ring, its
// alignment included.
inline uint32_t JournalRecordSpan(uint64_t payload_length) {
  return static_cast<uint32_t>((kJournalRecordHeader + payload_length + 7) & ~uint64_t{7});
}

// One entry as read from a payload.
struct JournalEntry {
  uint64_t offset;  // in bytes
  uint32_t length;
  uint16_t kind;
  const char *body;  // the after-image, or the u32 checksum
};

// The entries of one change, entry after entry, as a record's payload
// holds them. The buffer grows by doubling and never shrinks: after the
// first few changes, building one allocates nothing.
class JournalPayload {
 public:
  void SetUnitShift(uint32_t shift) { shift_ = shift; }
  void Clear() {
    used_ = 0;
    last_ = SIZE_MAX;
  }
  // Adds an after-image of length bytes at byte offset and returns where to
  // write them (valid until the next call). One that continues the last
  // after-image where it ends extends it instead (rows shifted back, fields
  // side by side), unless join is false.
  char *PutSpace(uint64_t offset, uint32_t length, bool join = true);
  // Adds an entry holding a copy of bytes.
  void Put(uint64_t offset, const void *bytes, uint32_t length);
  // Adds a checked-bytes entry.
  void PutChecked(uint64_t offset, uint32_t length, uint32_t checksum);
  // Where a pointer PutSpace returned lies, as an index into data():
  // stable while the payload grows.
  size_t IndexOf(const char *p) const { return static_cast<size_t>(p - bytes_.data()); }

  char *data() { return bytes_.data(); }
  const char *data() const { return bytes_.data(); }
  size_t size() const { return used_; }

 private:
  char *AddEntry(uint64_t offset, uint16_t kind, uint32_t length, uint32_t body);
  void Grow();  // to at least used_ bytes

  std::vector<char> bytes_;  // the payload: its first used_ bytes
  size_t used_ = 0;
  uint32_t shift_ = 5;
  size_t last_ = SIZE_MAX;  // the last entry, when an after-image
  uint64_t last_end_ = 0;   // its end in the file
};

// Calls visit(entry) for every entry of a (checked) payload, in order.
template <typename Visit>
void ForEachJournalEntry(const char *payload, size_t length, uint32_t unit_shift, Visit visit) {
  const char *p = payload, *end = payload + length;
  while (p < end) {
    JournalEntry e;
    e.offset = (uint64_t{DecodeU32(p)} << unit_shift) + DecodeU16(p + 4);
    e.kind = DecodeU16(p + 6);
    e.length = DecodeU32(p + 8);
    e.body = p + kJournalEntryHeader;
    visit(e);
    p += kJournalEntryHeader + (e.kind == kEntryImage ? e.length : 4);
  }
}

// The 12-byte payload of an overflow record.
constexpr uint32_t kOverflowPayload = 12;
enum OverflowOffset : uint32_t { kOOffUnit = 0, kOOffLength = 4, kOOffChecksum = 8 };
// The checksum of an overflow record's entries: seeded like the record's
// own, so that entries left by another record do not pass for its.
uint32_t OverflowChecksum(const Crc32cFunctions &crc, const char *entries, uint32_t length,
                          uint64_t sequence, uint32_t epoch);

// The checksum of a record.
uint32_t JournalChecksum(const Crc32cFunctions &crc, const char *payload, uint32_t length,
                         uint64_t sequence, uint32_t kind, uint32_t epoch);

// Writes a record (head and payload) at r. The magic is written last, so
// that the bytes are a whole record only once all of them are there.
void EncodeJournalRecord(const Crc32cFunctions &crc, char *r, const char *payload,
                         uint32_t length, uint64_t sequence, uint32_t epoch,
                         uint32_t kind = kRecordEntries);

// The payload length a record's head gives (trusted only once the record
// was found whole).
inline uint32_t JournalPayloadLength(const char *r) { return DecodeU32(r + kJOffLength); }

// Whether r starts with the magic: a cheap test before a checksum.
bool HasJournalMagic(const char *r);
// Whether the bytes at r, with `room` bytes of the ring from r on, are a
// whole record of the epoch: the magic, a payload length inside the room,
// and the checksum. Then *length, *sequence and *kind tell them.
bool IsWholeJournalRecord(const Crc32cFunctions &crc, const char *r, uint64_t room, uint32_t epoch,
                          uint32_t *length, uint64_t *sequence, uint32_t *kind);

enum class PayloadProblem {
  kNone,
  kCutShort,  // an entry's head or body runs past the payload
  kOutside,   // an entry reaches past `limit`, into the header block's unused bytes, the
              // shared area or the journal
  kUnknown,   // an entry of an unknown kind
};
// Checks every entry of a payload: whole, of a known kind, and inside the
// header's fields [0, header_end) or the data area [data_begin, limit).
PayloadProblem CheckJournalPayload(const char *payload, uint32_t length, uint32_t unit_shift,
                                   uint64_t header_end, uint64_t data_begin, uint64_t limit);

// Copies every after-image of a (checked) payload to its place at base,
// inside a marked apply of the counters when they are given. An 8-byte
// after-image at an 8-byte boundary (the applied sequence) is one store.
void ApplyJournalPayload(char *base, const char *payload, size_t length, uint32_t unit_shift,
                         ChangeCounters *counters);

// Whether every checked-bytes entry of a payload matches the bytes in
// place.
bool CheckedBytesMatch(const Crc32cFunctions &crc, const char *base, const char *payload,
                       size_t length, uint32_t unit_shift, uint64_t *bad_offset);

}  // namespace kesh::native

#endif  // KESH_NATIVE_JOURNAL_RECORD_H
