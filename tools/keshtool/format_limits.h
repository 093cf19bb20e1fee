// The native format's limits that keshtool checks before the library
// does: the -b option of load, and the fields of a dump.
#ifndef KESH_TOOLS_KESHTOOL_FORMAT_LIMITS_H
#define KESH_TOOLS_KESHTOOL_FORMAT_LIMITS_H

#include <cstdint>

namespace keshtool {

// Bytes of the longest key and the longest content the format holds.
uint32_t MaxKeySize();
uint32_t MaxContentSize();
// Block sizes are powers of two up to this many bytes.
uint32_t MaxBlockSize();
bool IsValidBlockSize(uint32_t block_size);

}  // namespace keshtool

#endif  // KESH_TOOLS_KESHTOOL_FORMAT_LIMITS_H
