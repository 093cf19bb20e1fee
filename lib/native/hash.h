// The native format's hash function (docs/format.md, "Hash"). It is part of
// the file format: every stored row carries its key's hash value, and the
// directory and bucket positions derive from it, so it never changes.
#ifndef KESH_NATIVE_HASH_H
#define KESH_NATIVE_HASH_H

#include <cstddef>
#include <cstdint>

namespace kesh::native {

// 64-bit hash of n bytes with a seed: what the key hash folds.
uint64_t Hash64(const void *data, size_t n, uint64_t seed);

// The 32-bit key hash: both halves of Hash64(key, n, 0) folded together.
uint32_t KeyHash32(const void *key, size_t n);

// The hash value a row stores: KeyHash32 with its top bit cleared, so that
// every stored value is 0..2^31-1 and 0xFFFFFFFF can mark an unused row.
uint32_t RowHash(const void *key, size_t n);

}  // namespace kesh::native

#endif  // KESH_NATIVE_HASH_H
