/*
 * Checks the 1024-byte page on its own, without files: pairs are put into a page in memory, and
 * the raw 16-bit numbers at its start are compared with worked values. The first number counts
 * items, two for each pair; the offsets of key and content follow, while the bytes themselves fill
 * the page from its end downwards. Later tests remove pairs, split a page in two and feed
 * hand-made headers to CheckPage, which also judges the pages that the other operations produce.
 */
#include "twofile/page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/coding.h"
#include "twofile/twofile_hash.h"

namespace kesh::twofile {
namespace {

std::vector<uint16_t> Shorts(const Page &page, int count) {
  std::vector<uint16_t> out;
  for (int i = 0; i < count; i++) out.push_back(DecodeU16(page.bytes + 2 * i));
  return out;
}

Page Empty() {
  Page p;
  ClearPage(&p);
  return p;
}

TEST(Page, LayoutOfOnePair) {
  // The key ends at the page's end, 1024 - 3 = 1021, and the content lies right below it, 1021 - 5
  // = 1016.
  Page p = Empty();
  PutPair(&p, "abc", "hello");
  EXPECT_EQ(Shorts(p, 3), (std::vector<uint16_t>{2, 1021, 1016}));
  EXPECT_EQ(std::string(p.bytes + 1016, 8), "helloabc");
  ASSERT_TRUE(CheckPage(p, nullptr, 0).ok());
  EXPECT_EQ(PairCount(p), 1);
  EXPECT_EQ(KeyAt(p, 0), "abc");
  EXPECT_EQ(ContentAt(p, 0), "hello");

  Page e = Empty();
  PutPair(&e, "", "");
  EXPECT_EQ(Shorts(e, 3), (std::vector<uint16_t>{2, 1024, 1024}));
  EXPECT_EQ(FindPair(e, ""), 0);
  EXPECT_EQ(FindPair(e, "x"), -1);
}

TEST(Page, FillsToTheLastByte) {
  Page p = Empty();
  ASSERT_TRUE(PairFits(p, 1, 1007));
  PutPair(&p, "a", std::string(1007, 'x'));
  // The first pair leaves 1024 - 6 - 1008 = 10 bytes. A second needs 4 for its offsets, so key and
  // content may take 6 together: 1 + 5 fits, 1 + 6 and 2 + 5 do not.
  EXPECT_TRUE(PairFits(p, 1, 5));
  EXPECT_FALSE(PairFits(p, 1, 6));
  EXPECT_FALSE(PairFits(p, 2, 5));
  PutPair(&p, "b", "12345");
  EXPECT_EQ(Shorts(p, 5), (std::vector<uint16_t>{4, 1023, 16, 15, 10}));
  EXPECT_TRUE(CheckPage(p, nullptr, 0).ok());
  // Even an empty pair needs 4 bytes for its two offsets.
  EXPECT_FALSE(PairFits(p, 0, 0));
}

TEST(Page, RemoveKeepsTheOthersInOrder) {
  Page p = Empty();
  const char *keys[] = {"one", "two", "", "four"};
  for (const char *k : keys) PutPair(&p, k, std::string(k) + "-content");
  RemovePair(&p, 1);
  ASSERT_TRUE(CheckPage(p, nullptr, 0).ok());
  ASSERT_EQ(PairCount(p), 3);
  EXPECT_EQ(KeyAt(p, 0), "one");
  EXPECT_EQ(KeyAt(p, 1), "");
  EXPECT_EQ(ContentAt(p, 1), "-content");
  EXPECT_EQ(KeyAt(p, 2), "four");
  EXPECT_EQ(ContentAt(p, 2), "four-content");
  RemovePair(&p, 2);  // the last pair: nothing moves
  RemovePair(&p, 0);
  ASSERT_EQ(PairCount(p), 1);
  EXPECT_EQ(ContentAt(p, 0), "-content");
  // The freed room is whole again.
  RemovePair(&p, 0);
  // An empty page keeps 2 bytes for the count; with 4 for the offsets, 1 + 1017 fills it exactly:
  // 1024.
  EXPECT_TRUE(PairFits(p, 1, 1017));
}

TEST(Page, SplitSendsPairsByHashBit) {
  Page p = Empty();
  std::vector<std::string> keys;
  for (int i = 0; i < 40; i++) keys.push_back("key" + std::to_string(i));
  for (const auto &k : keys) PutPair(&p, k, "v" + k);
  for (int bit : {0, 3, 7}) {
    Page stay, move;
    SplitPage(p, bit, &stay, &move);
    ASSERT_TRUE(CheckPage(stay, nullptr, 0).ok());
    ASSERT_TRUE(CheckPage(move, nullptr, 0).ok());
    EXPECT_EQ(PairCount(stay) + PairCount(move), 40);
    std::vector<std::string> order[2];
    for (const auto &k : keys) {
      bool moves = (Hash(k.data(), k.size()) >> bit) & 1;
      const Page &half = moves ? move : stay;
      int at = FindPair(half, k);
      ASSERT_GE(at, 0) << k;
      EXPECT_EQ(ContentAt(half, at), "v" + k);
      // The index expected is the number of earlier keys that went to the same half.
      EXPECT_EQ(at, static_cast<int>(order[moves].size())) << "old order kept";
      order[moves].push_back(k);
    }
  }
}

TEST(Page, CheckRefusesWhatTheFormCannotHold) {
  struct Case {
    const char *what;
    std::vector<uint16_t> shorts;
    bool ok;
  } cases[] = {
      {"empty", {0}, true},
      {"odd count", {1, 1000}, false},
      {"offset past the page", {2, 1030, 1020}, false},
      {"rising offsets", {2, 1000, 1010}, false},
      {"count beyond the page", {600}, false},
      {"items over the offsets", {2, 1000, 5}, false},
      {"items right at the offsets", {2, 1000, 6}, true},
      {"empty items", {4, 1024, 1024, 1024, 1020}, true},
  };
  for (const Case &c : cases) {
    Page p = Empty();
    for (size_t i = 0; i < c.shorts.size(); i++) EncodeU16(p.bytes + 2 * i, c.shorts[i]);
    DamageRecord damage;
    Status s = CheckPage(p, &damage, 4096);
    EXPECT_EQ(s.ok(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(s.code(), KESH_ERR_DAMAGED) << c.what;
      EXPECT_TRUE(damage.seen);
      // 4096 is the position given for this page, so the damage must be reported relative to the
      // file, not to the page.
      EXPECT_GE(damage.offset, 4096u);
    }
  }
}

}  // namespace
}  // namespace kesh::twofile
