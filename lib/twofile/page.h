// One 1024-byte page of NAME.pag (docs/format-twofile.md, "Pages").
//
// Layout, with s[i] the i-th little-endian 16-bit short: s[0] = n, the item
// count (keys and contents are separate items, so n is even); s[1..n] are
// item start offsets. Item j (1-based) spans [s[j], s[j-1]) with s[0] read
// as 1024 for this purpose. Odd items are keys, each followed by its
// content. Items grow down from the end of the page; the shorts grow up.
//
// Every routine but CheckPage requires a page that CheckPage accepted.
#ifndef KESH_TWOFILE_PAGE_H
#define KESH_TWOFILE_PAGE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/status.h"

namespace kesh::twofile {

constexpr size_t kPageSize = 1024;
// The largest key size + content size a store accepts. A lone pair of up to
// 1018 bytes fits an empty page, and readers accept it, but the other
// programs of the two-file form (docs/format-twofile.md) refuse anything
// over 1008, and so do we.
constexpr size_t kMaxPair = 1008;
// The most pairs a page can hold: its n <= 511 items.
constexpr int kMaxPairs = static_cast<int>((kPageSize / 2 - 1) / 2);

struct Page {
  char bytes[kPageSize];
};

// Accepts a page when n is even, the n + 1 shorts lie inside the page, the
// offsets never increase from 1024 downwards and the lowest item starts at
// or above the end of the shorts. offset is the page's place in NAME.pag,
// for the damage report.
Status CheckPage(const Page &page, DamageRecord *damage, uint64_t offset);

// Number of pairs on the page.
int PairCount(const Page &page);
std::string_view KeyAt(const Page &page, int pair);
std::string_view ContentAt(const Page &page, int pair);
// The index of the pair whose key is key, or -1.
int FindPair(const Page &page, std::string_view key);

// True when a pair of these sizes fits the page's free space.
bool PairFits(const Page &page, size_t key_size, size_t content_size);
// Puts the pair below the lowest item. Requires PairFits.
void PutPair(Page *page, std::string_view key, std::string_view content);
// Removes a pair, moving the later items up over it. The bytes freed at the
// bottom are left as they were, as the other programs of the two-file form
// leave them: they lie outside every item and mean nothing.
void RemovePair(Page *page, int pair);

// hashes[i] = the hash of pair i's key, for every pair of the page.
void HashKeys(const Page &page, uint32_t hashes[kMaxPairs]);
// True when two pairs of the page have the same key; hashes as HashKeys
// gives them. No writer puts a key on a page twice.
bool HoldsAKeyTwice(const Page &page, const uint32_t hashes[kMaxPairs]);

// Splits page by hash bit `bit`: pairs whose key hash has it clear go to
// *stay, the others to *move, both rebuilt from zeros in their old order.
void SplitPage(const Page &page, int bit, Page *stay, Page *move);

// An empty page (all zeros).
void ClearPage(Page *page);

}  // namespace kesh::twofile

#endif  // KESH_TWOFILE_PAGE_H
