// Keys whose native hash values are chosen by the test: keys that agree in
// every bit of their hash, or in its top bits only, as an attacker would
// build them to make a bucket that splitting cannot part.
//
// The key hash (docs/format.md, "Hash") can be run backwards: Finish is a
// bijection, and for a fixed state Mix(h, w) is a bijection in the word w.
// So for any first word of a 16-byte key there is exactly one second word
// that brings Hash64 to a chosen value, and with it KeyHash32.
#ifndef KESH_TESTS_SUPPORT_HOSTILE_KEYS_H
#define KESH_TESTS_SUPPORT_HOSTILE_KEYS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kesh_test {

// A 16-byte key whose KeyHash32 is key_hash. Different salts give
// different keys (the salt is the key's first word).
std::string KeyWithHash(uint32_t key_hash, uint64_t salt);

// `count` distinct keys whose KeyHash32 values all equal key_hash in the
// top `bits` bits (32: the whole value), the bits below varying from key
// to key.
std::vector<std::string> KeysSharingTopBits(uint32_t key_hash, int bits, size_t count);

}  // namespace kesh_test

#endif  // KESH_TESTS_SUPPORT_HOSTILE_KEYS_H
