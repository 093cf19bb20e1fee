// The header words a change journals (ChangedHeaderWords) against the
// header's encoding: a field whose change they miss would be lost at the
// next open after a kill, since only those words reach the journal.
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/coding.h"
#include "native/header.h"

namespace kesh::native {
namespace {

// Magic and version keep the values a new Header gives them; the other fields are set here. The
// tests change a copy, so each new value in a case has to differ from the one here.
Header Sample() {
  Header h;
  h.block_size = 4096;
  h.unit_shift = 5;
  h.dir = 200;
  h.dir_bits = 7;
  h.bucket_size = 128;
  h.bucket_elems = 500;
  h.shared = 128;
  h.journal = 4352;
  h.journal_slot = 2048;
  h.next_block = 90000;
  h.record_count = 12345;
  h.journal_epoch = 77;
  h.applied_sequence = 0x0102030405060708ull;
  h.epoch_base = 0x1111222233334444ull;
  h.bin_mask = 0x8000000000000001ull;
  // No two bins hold the same count, so a word taken from the wrong bin shows up in the
  // comparison.
  for (uint32_t k = 0; k < kBins; ++k) h.bins[k] = k * 3;
  return h;
}

// The buffer starts as zeros, so a byte EncodeHeader does not write is the same in every image and
// cannot make two of them differ.
std::vector<char> Encoded(const Header &h) {
  std::vector<char> b(kHeaderEnd);
  EncodeHeader(h, b.data());
  return b;
}

// `now` with the changed words written over it, as the journal's apply
// writes them.
std::vector<char> Applied(const Header &h, std::vector<char> now) {
  // One slot for each 32-bit word of the header, enough even if all of them change.
  HeaderWord words[kHeaderEnd / 4];
  // The comparison is between h and the encoded bytes, so it has to finish before the loop below
  // starts to patch `now`.
  const uint32_t n = ChangedHeaderWords(h, now.data(), words);
  for (uint32_t i = 0; i < n; ++i) {
    // The strict comparison also rejects the same offset named twice.
    EXPECT_TRUE(i == 0 || words[i - 1].offset < words[i].offset) << "not in offset order";
    EXPECT_FALSE(words[i].offset >= kOffAppliedSequence && words[i].offset < kOffAppliedSequence + 8)
        << "the applied sequence is journalled apart";
    EncodeU32(now.data() + words[i].offset, words[i].value);
  }
  return now;
}

// What the file must hold after the change: h's encoding with the applied
// sequence as it was.
std::vector<char> Expected(const Header &h, const Header &before) {
  Header e = h;
  // The changed words leave this field out, so the patched image still holds the old value.
  e.applied_sequence = before.applied_sequence;
  return Encoded(e);
}

TEST(Header, EveryFieldChangedIsAmongTheChangedWords) {
  const Header base = Sample();
  // Each change must give a value other than Sample's, or the case would pass with no word
  // reported. The 64-bit fields are changed once in each half, since each half is a word of its
  // own: adding 1 << 40 to epoch_base alters only the high one.
  struct Case {
    const char *field;
    std::function<void(Header &)> change;
  } cases[] = {
      {"magic", [](Header &h) { h.magic ^= 1; }},
      {"version", [](Header &h) { h.version += 1; }},
      {"block_size", [](Header &h) { h.block_size = 8192; }},
      {"unit_shift", [](Header &h) { h.unit_shift = 6; }},
      {"dir", [](Header &h) { h.dir = 4000; }},
      {"dir_bits", [](Header &h) { h.dir_bits = 8; }},
      {"bucket_size", [](Header &h) { h.bucket_size = 256; }},
      {"bucket_elems", [](Header &h) { h.bucket_elems = 1000; }},
      {"shared", [](Header &h) { h.shared = 64; }},
      {"journal", [](Header &h) { h.journal = 9000; }},
      {"journal_slot", [](Header &h) { h.journal_slot = 4096; }},
      {"next_block", [](Header &h) { h.next_block += 32; }},
      {"record_count", [](Header &h) { h.record_count -= 1; }},
      {"journal_epoch", [](Header &h) { h.journal_epoch += 1; }},
      {"epoch_base (low word)", [](Header &h) { h.epoch_base += 1; }},
      {"epoch_base (high word)", [](Header &h) { h.epoch_base += 1ull << 40; }},
      {"bin_mask (low word)", [](Header &h) { h.bin_mask ^= 2; }},
      {"bin_mask (high word)", [](Header &h) { h.bin_mask ^= 1ull << 62; }},
      {"bins[0]", [](Header &h) { h.bins[0] = 9; }},
      {"bins[17] and bins[18]", [](Header &h) { h.bins[17] = 1, h.bins[18] = 2; }},
      {"bins[63]", [](Header &h) { h.bins[kBins - 1] = 5; }},
      {"next_block, record_count and bins[40]",
       [](Header &h) { h.next_block += 4, h.record_count += 1, h.bins[40] = 0; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    Header h = base;
    c.change(h);
    // Whole images are compared, so a missed word fails as stale bytes and a wrong offset or value
    // fails where it was written. For bins[63], the word holding 189 must become 5.
    EXPECT_EQ(Applied(h, Encoded(base)), Expected(h, base));
  }
  // Nothing changed, or the applied sequence alone: no word.
  HeaderWord words[kHeaderEnd / 4];
  EXPECT_EQ(ChangedHeaderWords(base, Encoded(base).data(), words), 0u);
  Header seq = base;
  seq.applied_sequence += 1;
  EXPECT_EQ(ChangedHeaderWords(seq, Encoded(base).data(), words), 0u);
}

TEST(Header, RandomHeadersAgainstRandomFiles) {
  // The seed is fixed, so each run draws the same headers and a failing round can be repeated.
  std::mt19937_64 rng(20261225);
  auto random_header = [&] {
    Header h;
    uint32_t *root[] = {&h.magic,       &h.version, &h.block_size, &h.unit_shift, &h.dir,         &h.dir_bits,
                        &h.bucket_size, &h.bucket_elems, &h.shared, &h.journal,   &h.journal_slot};
    for (uint32_t *f : root) *f = static_cast<uint32_t>(rng());
    h.next_block = static_cast<uint32_t>(rng());
    h.record_count = static_cast<uint32_t>(rng());
    h.journal_epoch = static_cast<uint32_t>(rng());
    h.applied_sequence = rng();
    h.epoch_base = rng();
    h.bin_mask = rng();
    for (uint32_t &b : h.bins) b = static_cast<uint32_t>(rng());
    return h;
  };
  for (int round = 0; round < 200; ++round) {
    const Header before = random_header();
    Header h = before;
    // Some rounds change a few fields, some nearly all.
    const Header other = random_header();
    // A field takes its new value with chance (4 - keep) / 4: always when keep is 0, one time in
    // four when it is 3.
    const int keep = static_cast<int>(rng() % 4);
    auto pick = [&](auto &field, const auto &value) {
      if (static_cast<int>(rng() % 4) >= keep) field = value;
    };
    // Fields not picked here, the applied sequence among them, stay as in `before`.
    pick(h.version, other.version);
    pick(h.dir, other.dir);
    pick(h.next_block, other.next_block);
    pick(h.record_count, other.record_count);
    pick(h.journal_epoch, other.journal_epoch);
    pick(h.epoch_base, other.epoch_base);
    pick(h.bin_mask, other.bin_mask);
    for (uint32_t k = 0; k < kBins; ++k) pick(h.bins[k], other.bins[k]);
    SCOPED_TRACE(round);
    EXPECT_EQ(Applied(h, Encoded(before)), Expected(h, before));
  }
}

}  // namespace
}  // namespace kesh::native
