// Records in the data area (docs/format.md, "Records"): an extent of kind
// record, or of kind moved record with the u32 unit of its forward (its
// origin) after the word; then the key's size and the content's size as
// unsigned LEB128 varints of at most five bytes, the key bytes, the content
// bytes, and padding to the extent's end. A row of a bucket holds the unit
// of the record's extent.
//
// A record does not move while its key stays stored: a replace that does
// not fit its extent writes a moved record elsewhere and leaves a forward
// extent (the u32 unit of the moved record after the word) in the first
// unit of the old one, so that a walk in file order meets the key where it
// was first stored (reader.h).
#ifndef KESH_NATIVE_RECORD_H
#define KESH_NATIVE_RECORD_H

#include <cstdint>

#include "common/status.h"
#include "native/header.h"

namespace kesh::native {

constexpr uint32_t kMaxKeySize = 1u << 20;   // 1 MiB
constexpr uint32_t kMaxDataSize = 1u << 28;  // 256 MiB
// The longest head: word, origin, two five-byte varints.
constexpr uint32_t kMaxRecordHead = 4 + 4 + 5 + 5;

struct RecordRef {
  uint32_t unit = 0;   // where the record's extent starts
  uint32_t units = 0;  // its length
  bool moved = false;
  bool prev_free = false;  // the extent word's bit
  uint32_t origin = 0;     // a moved record's forward; else the record's own unit
  uint32_t key_size = 0;
  uint32_t data_size = 0;
  const char *key = nullptr;   // into the mapping
  const char *data = nullptr;  // into the mapping
};

// Bytes a record of these sizes occupies before its padding.
uint64_t RecordBytes(uint32_t key_size, uint32_t data_size, bool moved);

// Writes a record's head (word, origin when moved, varints) at dst;
// returns its length (at most kMaxRecordHead). The key and content follow.
uint32_t EncodeRecordHead(char *dst, uint32_t units, bool prev_free, bool moved, uint32_t origin,
                          uint32_t key_size, uint32_t data_size);

// Decodes the record whose extent starts at `unit`, checking the unit
// against the data area and next block, the extent word (a record or a
// moved record, inside the used file), the sizes against the format's
// limits and the extent's length.
Status DecodeRecord(const char *base, const Header &h, uint64_t unit, DamageRecord *damage,
                    RecordRef *out);

// The record a forward extent at `unit` names, checked: a moved record
// whose origin is that forward.
Status DecodeForwarded(const char *base, const Header &h, uint64_t unit, DamageRecord *damage,
                       RecordRef *out);

}  // namespace kesh::native

#endif  // KESH_NATIVE_RECORD_H
