// The key hash of the two-file form (docs/format-twofile.md, "Hash").
#ifndef KESH_TWOFILE_TWOFILE_HASH_H
#define KESH_TWOFILE_TWOFILE_HASH_H

#include <cstddef>
#include <cstdint>

namespace kesh::twofile {

// h = c + 65599 * h (mod 2^32) over the key's bytes, each byte taken as a
// signed char. Files written by the other programs of the two-file form
// (docs/format-twofile.md) depend on every bit of it.
uint32_t Hash(const char *key, size_t size);

}  // namespace kesh::twofile

#endif  // KESH_TWOFILE_TWOFILE_HASH_H
