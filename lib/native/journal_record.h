// One journal record (docs/format.md, "Journal"), 8-byte aligned in the
// ring:
//
//   u32 magic "KJN2", u32 payload length, u64 sequence number, u64
//   checksum (Sum64 of the payload, seeded with sequence, length and the
//   header's journal epoch), then the payload: entries of u32 offset, u32
//   length and that many bytes, each an after-image of the file's bytes at
//   offset.
//
// This file owns that layout: the payload of a change as it is built,
// sealing a record, telling whether bytes of the ring are a whole record,
// and reading a payload's entries. Where records go in the ring, and when,
// is the Journal's (journal.h).
#ifndef KESH_NATIVE_JOURNAL_RECORD_H
#define KESH_NATIVE_JOURNAL_RECORD_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/coding.h"
#include "native/hash.h"

namespace kesh::native {

constexpr uint32_t kJournalMagic = 0x324E4A4B;  // "KJN2"
constexpr uint32_t kJournalRecordHeader = 24;
enum JournalRecordOffset : uint32_t {
  kJOffMagic = 0,
  kJOffLength = 4,
  kJOffSequence = 8,
  kJOffChecksum = 16,
};
constexpr uint32_t kJournalEntryHeader = 8;  // u32 offset, u32 length

// Bytes a record with a payload of this length takes in the ring, its
// alignment included.
inline uint32_t JournalRecordSpan(uint64_t payload_length) {
  return static_cast<uint32_t>((kJournalRecordHeader + payload_length + 7) & ~uint64_t{7});
}

// The after-images of one change, entry after entry, as a record's payload
// holds them. The buffer grows by doubling and never shrinks: after the
// first few changes, building one allocates nothing.
class JournalPayload {
 public:
  void Clear() { used_ = 0; }
  // Adds an entry of length bytes at offset and returns where to write
  // them (valid until the next call).
  char *PutSpace(uint32_t offset, uint32_t length) {
    const size_t at = used_;
    used_ += kJournalEntryHeader + static_cast<size_t>(length);
    if (used_ > bytes_.size()) Grow();
    char *p = bytes_.data() + at;
    EncodeU32(p, offset);
    EncodeU32(p + 4, length);
    return p + kJournalEntryHeader;
  }
  // Adds an entry holding a copy of bytes.
  void Put(uint32_t offset, const void *bytes, uint32_t length);

  const char *data() const { return bytes_.data(); }
  size_t size() const { return used_; }

 private:
  void Grow();  // to at least used_ bytes

  std::vector<char> bytes_;  // the payload: its first used_ bytes
  size_t used_ = 0;
};

// The checksum of a record's payload. The epoch is in the seed, so a
// record of an earlier epoch never passes for one of the current epoch,
// whatever bytes of it a cut left behind.
inline uint64_t JournalChecksum(const char *payload, uint32_t length, uint64_t sequence,
                                uint32_t epoch) {
  const uint64_t seed = sequence * 0x9E3779B97F4A7C15ull ^ length ^ (uint64_t{epoch} << 32);
  return Sum64(payload, length, seed);
}

// Writes a record (head and payload) at r. The magic is written last, so
// that the bytes are a whole record only once all of them are there.
inline void EncodeJournalRecord(char *r, const char *payload, uint32_t length, uint64_t sequence,
                                uint32_t epoch) {
  std::memcpy(r + kJournalRecordHeader, payload, length);
  EncodeU32(r + kJOffLength, length);
  EncodeU64(r + kJOffSequence, sequence);
  EncodeU64(r + kJOffChecksum, JournalChecksum(r + kJournalRecordHeader, length, sequence, epoch));
  EncodeU32(r + kJOffMagic, kJournalMagic);
}

// The payload length a record's head gives (trusted only once the record
// was found whole).
inline uint32_t JournalPayloadLength(const char *r) { return DecodeU32(r + kJOffLength); }

// Whether r starts with the magic: a cheap test before a checksum.
bool HasJournalMagic(const char *r);
// Whether the bytes at r, with `room` bytes of the ring from r on, are a
// whole record of the epoch: the magic, a payload length inside the room,
// and the checksum. Then *length and *sequence tell its payload length and
// sequence number.
bool IsWholeJournalRecord(const char *r, uint64_t room, uint32_t epoch, uint32_t *length,
                          uint64_t *sequence);

enum class PayloadProblem {
  kNone,
  kCutShort,  // an entry's head runs past the payload
  kOutside,   // an entry's bytes run past the payload, past `limit` or into the journal
};
// Checks every entry of a payload: whole, and its after-image inside
// [0, limit) and outside the journal [journal_begin, journal_end).
PayloadProblem CheckJournalPayload(const char *payload, uint32_t length, uint64_t limit,
                                   uint64_t journal_begin, uint64_t journal_end);

// Copies every after-image of a (checked) payload to its place at base.
void ApplyJournalPayload(char *base, const char *payload, size_t length);

}  // namespace kesh::native

#endif  // KESH_NATIVE_JOURNAL_RECORD_H
