// Whole files as bytes, and little-endian fields within them: for tests
// that damage a database file or write a structure into it by hand.
#ifndef KESH_TESTS_SUPPORT_FILE_BYTES_H
#define KESH_TESTS_SUPPORT_FILE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kesh_test {

std::vector<char> ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::vector<char> &bytes);
uint32_t U32At(const std::vector<char> &bytes, size_t offset);
void PutU32At(std::vector<char> *bytes, size_t offset, uint32_t value);

}  // namespace kesh_test

#endif  // KESH_TESTS_SUPPORT_FILE_BYTES_H
