#include "format_limits.h"

#include "native/inspect.h"

namespace keshtool {

uint32_t MaxKeySize() { return kesh::inspect::FormatLimits().max_key_size; }
uint32_t MaxContentSize() { return kesh::inspect::FormatLimits().max_content_size; }
uint32_t MaxBlockSize() { return kesh::inspect::FormatLimits().max_block_size; }
bool IsValidBlockSize(uint32_t block_size) { return kesh::inspect::IsValidBlockSize(block_size); }

}  // namespace keshtool
