#include "format_limits.h"

#include "native/header.h"
#include "native/record.h"

namespace keshtool {

uint32_t MaxKeySize() { return kesh::native::kMaxKeySize; }
uint32_t MaxContentSize() { return kesh::native::kMaxDataSize; }
uint32_t MaxBlockSize() { return kesh::native::kMaxBlockSize; }
bool IsValidBlockSize(uint32_t block_size) { return kesh::native::IsValidBlockSize(block_size); }

}  // namespace keshtool
