/*
 * Loads and replaces whole files and copies 32-bit fields at byte offsets, so that a test can read
 * a file, patch it and write it back.
 */
#include "support/file_bytes.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace kesh_test {

std::vector<char> ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  return std::vector<char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const std::vector<char> &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The files are little-endian, as the machines the tests run on.
uint32_t U32At(const std::vector<char> &bytes, size_t offset) {
  // memcpy allows an unaligned offset; the caller must keep offset + 4 within the size.
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

void PutU32At(std::vector<char> *bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes->data() + offset, &value, 4);
}

}  // namespace kesh_test
