/*
 * Forwards each question about the format's sizes to kesh::examine at call time and keeps no
 * figures of its own.
 */
#include "format_limits.h"

#include "native/examine.h"

namespace keshtool {

uint32_t MaxKeySize() { return kesh::examine::FormatLimits().max_key_size; }
uint32_t MaxContentSize() { return kesh::examine::FormatLimits().max_content_size; }
uint32_t MaxBlockSize() { return kesh::examine::FormatLimits().max_block_size; }
bool IsValidBlockSize(uint32_t block_size) { return kesh::examine::IsValidBlockSize(block_size); }

}  // namespace keshtool
