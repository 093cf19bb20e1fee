#include "twofile/twofile_hash.h"

namespace kesh::twofile {

uint32_t Hash(const char *key, size_t size) {
  uint32_t h = 0;
  for (size_t i = 0; i < size; i++) {
    // The byte is sign-extended: 0xff adds 0xffffffff, not 0xff. Only trees
    // deeper than 8 levels show the difference, but they do show it.
    auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
    h = c + (h << 6) + (h << 16) - h;  // c + 65599 * h
  }
  return h;
}

}  // namespace kesh::twofile
