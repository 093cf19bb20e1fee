#include "twofile/page.h"

#include <algorithm>
#include <cstring>

#include "common/coding.h"
#include "twofile/twofile_hash.h"

namespace kesh::twofile {

namespace {

inline uint16_t Short(const Page &page, int i) { return DecodeU16(page.bytes + 2 * i); }
inline void SetShort(Page *page, int i, uint16_t v) { EncodeU16(page->bytes + 2 * i, v); }

// End (exclusive) of item j, 1-based: the start of item j - 1, or the page
// end for the first item.
inline size_t ItemEnd(const Page &page, int j) {
  return j == 1 ? kPageSize : Short(page, j - 1);
}

inline std::string_view Item(const Page &page, int j) {
  size_t start = Short(page, j);
  return std::string_view(page.bytes + start, ItemEnd(page, j) - start);
}

// Lowest item start: where free space ends.
inline size_t Low(const Page &page) {
  int n = Short(page, 0);
  return n == 0 ? kPageSize : Short(page, n);
}

}  // namespace

Status CheckPage(const Page &page, DamageRecord *damage, uint64_t offset) {
  int n = Short(page, 0);
  if (n % 2 != 0) return Damaged(damage, "page item count is odd", offset);
  if (2 * (static_cast<size_t>(n) + 1) > kPageSize)
    return Damaged(damage, "page item count exceeds the page", offset);
  size_t previous = kPageSize;
  for (int j = 1; j <= n; j++) {
    size_t start = Short(page, j);
    if (start > previous)
      return Damaged(damage, "page item offsets out of order", offset + 2 * j);
    previous = start;
  }
  if (previous < 2 * (static_cast<size_t>(n) + 1))
    return Damaged(damage, "page items overlap the offset table", offset + 2 * n);
  return Status::Ok();
}

int PairCount(const Page &page) { return Short(page, 0) / 2; }

std::string_view KeyAt(const Page &page, int pair) { return Item(page, 2 * pair + 1); }
std::string_view ContentAt(const Page &page, int pair) { return Item(page, 2 * pair + 2); }

int FindPair(const Page &page, std::string_view key) {
  int pairs = PairCount(page);
  for (int i = 0; i < pairs; i++)
    if (KeyAt(page, i) == key) return i;
  return -1;
}

bool PairFits(const Page &page, size_t key_size, size_t content_size) {
  size_t n = Short(page, 0);
  size_t header_end = 2 * (n + 1);
  // Two more shorts, for the pair's two offsets.
  return key_size + content_size + 4 <= Low(page) - header_end;
}

void PutPair(Page *page, std::string_view key, std::string_view content) {
  int n = Short(*page, 0);
  size_t low = Low(*page);
  size_t key_start = low - key.size();
  size_t content_start = key_start - content.size();
  if (!key.empty()) std::memcpy(page->bytes + key_start, key.data(), key.size());
  if (!content.empty()) std::memcpy(page->bytes + content_start, content.data(), content.size());
  SetShort(page, n + 1, static_cast<uint16_t>(key_start));
  SetShort(page, n + 2, static_cast<uint16_t>(content_start));
  SetShort(page, 0, static_cast<uint16_t>(n + 2));
}

void RemovePair(Page *page, int pair) {
  int n = Short(*page, 0);
  int key_item = 2 * pair + 1;
  size_t top = ItemEnd(*page, key_item);
  size_t bottom = Short(*page, key_item + 1);
  size_t gap = top - bottom;
  if (key_item + 2 <= n) {
    // Move the later items' bytes [low, bottom) up by gap, then their
    // offsets two places down, each grown by gap.
    size_t low = Short(*page, n);
    std::memmove(page->bytes + low + gap, page->bytes + low, bottom - low);
    for (int j = key_item + 2; j <= n; j++)
      SetShort(page, j - 2, static_cast<uint16_t>(Short(*page, j) + gap));
  }
  SetShort(page, 0, static_cast<uint16_t>(n - 2));
}

void HashKeys(const Page &page, uint32_t hashes[kMaxPairs]) {
  const int pairs = PairCount(page);
  for (int i = 0; i < pairs; i++) {
    std::string_view key = KeyAt(page, i);
    hashes[i] = Hash(key.data(), key.size());
  }
}

bool HoldsAKeyTwice(const Page &page, const uint32_t hashes[kMaxPairs]) {
  const int pairs = PairCount(page);
  // Most pages hold a few pairs: comparing every two hashes costs less
  // than ordering them.
  if (pairs <= 16) {
    for (int i = 0; i < pairs; i++)
      for (int j = i + 1; j < pairs; j++)
        if (hashes[i] == hashes[j] && KeyAt(page, i) == KeyAt(page, j)) return true;
    return false;
  }
  // Pair numbers in hash order (hash in the high half): only keys of one
  // hash can be equal, so only runs of one hash are compared byte by byte.
  uint64_t order[kMaxPairs];
  for (int i = 0; i < pairs; i++) order[i] = (uint64_t{hashes[i]} << 32) | static_cast<uint32_t>(i);
  std::sort(order, order + pairs);
  for (int run = 0; run < pairs;) {
    int end = run + 1;
    while (end < pairs && (order[end] >> 32) == (order[run] >> 32)) end++;
    for (int i = run; i < end; i++)
      for (int j = i + 1; j < end; j++)
        if (KeyAt(page, static_cast<int>(order[i] & 0xffffffff)) ==
            KeyAt(page, static_cast<int>(order[j] & 0xffffffff)))
          return true;
    run = end;
  }
  return false;
}

void SplitPage(const Page &page, int bit, Page *stay, Page *move) {
  ClearPage(stay);
  ClearPage(move);
  int pairs = PairCount(page);
  for (int i = 0; i < pairs; i++) {
    std::string_view key = KeyAt(page, i);
    bool moves = ((static_cast<uint64_t>(Hash(key.data(), key.size())) >> bit) & 1) != 0;
    // Every pair came from one page, so each half has room for its share.
    PutPair(moves ? move : stay, key, ContentAt(page, i));
  }
}

void ClearPage(Page *page) { std::memset(page->bytes, 0, kPageSize); }

}  // namespace kesh::twofile
