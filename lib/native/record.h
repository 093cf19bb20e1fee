// A record in the data area (docs/format.md, "Records"): the key's size and
// the content's size as unsigned LEB128 varints, then the key bytes, then
// the content bytes. A row of a bucket points at the first varint.
#ifndef KESH_NATIVE_RECORD_H
#define KESH_NATIVE_RECORD_H

#include <cstdint>

#include "common/status.h"

namespace kesh::native {

constexpr uint32_t kMaxKeySize = 1u << 20;   // 1 MiB
constexpr uint32_t kMaxDataSize = 1u << 28;  // 256 MiB

struct RecordRef {
  uint32_t key_size = 0;
  uint32_t data_size = 0;
  const char *key = nullptr;   // into the mapping
  const char *data = nullptr;  // into the mapping
  uint32_t total = 0;          // bytes the record occupies
};

// Bytes a record of these sizes occupies.
uint32_t RecordSize(uint32_t key_size, uint32_t data_size);

// Writes the record at dst (RecordSize bytes).
void EncodeRecord(char *dst, const char *key, uint32_t key_size, const char *data,
                  uint32_t data_size);

// Decodes the record at address addr of a file whose records lie in
// [data_start, limit) (after the header and the journal, before the end of
// the used file), checking the address and every size against those bounds
// and the format's largest key and content.
Status DecodeRecord(const char *base, uint64_t addr, uint64_t data_start, uint64_t limit,
                    DamageRecord *damage, RecordRef *out);

}  // namespace kesh::native

#endif  // KESH_NATIVE_RECORD_H
