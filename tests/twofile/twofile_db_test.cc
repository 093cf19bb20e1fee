#include "twofile/twofile_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "common/coding.h"
#include "support/temp_dir.h"
#include "twofile/twofile_hash.h"

namespace kesh::twofile {
namespace {

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class TwofileDbTest : public ::testing::Test {
 protected:
  std::string Name() const { return dir_.File("db"); }
  std::string Pag() const { return Name() + ".pag"; }
  std::string Dir() const { return Name() + ".dir"; }

  void Open(int flags = O_RDWR | O_CREAT) { ASSERT_TRUE(db_.Open(Name(), flags, 0644).ok()); }

  Status Put(const std::string &k, const std::string &v) {
    bool existed;
    return db_.Store(k, v, StoreMode::kReplace, &existed);
  }
  // The content, "<absent>", or "<code N>" after a failure.
  std::string Get(const std::string &k) {
    std::string v;
    bool found;
    Status s = db_.Fetch(k, &v, &found);
    if (!s.ok()) return "<code " + std::to_string(s.code()) + ">";
    return found ? v : "<absent>";
  }
  // Every key the walk yields, in order; a failure ends it with "<code N>".
  std::vector<std::string> Walk() {
    std::vector<std::string> keys;
    std::string k;
    bool found;
    for (Status s = db_.First(&k, &found);; s = db_.Next(&k, &found)) {
      if (!s.ok()) {
        keys.push_back("<code " + std::to_string(s.code()) + ">");
        break;
      }
      if (!found) break;
      keys.push_back(k);
    }
    return keys;
  }

  kesh_test::TempDir dir_;
  TwofileDb db_;
};

TEST_F(TwofileDbTest, UnsplittableStoreIsRefusedWithoutAnyWrite) {
  Open();
  const std::string a = "a", zero_a("\0a", 2);  // same hash: 97
  ASSERT_TRUE(Put(a, std::string(700, 'x')).ok());
  const std::string pag = ReadAll(Pag()), dir = ReadAll(Dir());
  Status s = Put(zero_a, std::string(700, 'y'));
  EXPECT_EQ(s.code(), KESH_ERR_HASH_CLUSTER);
  EXPECT_EQ(ReadAll(Pag()), pag);
  EXPECT_EQ(ReadAll(Dir()), dir);
  EXPECT_EQ(Get(a), std::string(700, 'x'));
  EXPECT_EQ(Get(zero_a), "<absent>");
}

// A flood of keys that truly collide under the form's hash (leading zero
// bytes change nothing): every store succeeds or is refused at once as
// unsplittable, the files stay small, and every stored key stays readable.
TEST_F(TwofileDbTest, CollidingKeysAreBoundedNotFatal) {
  Open();
  std::vector<std::string> stored;
  int refused = 0;
  for (int zeros = 0; zeros < 1000; ++zeros) {
    std::string key = std::string(static_cast<size_t>(zeros), '\0') + "a";
    Status s = Put(key, "v");
    if (s.ok()) {
      stored.push_back(key);
    } else {
      EXPECT_EQ(s.code(), KESH_ERR_HASH_CLUSTER);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(stored.empty());
  for (const std::string &k : stored) EXPECT_EQ(Get(k), "v");
  EXPECT_LT(ReadAll(Pag()).size(), 1u << 20);
  EXPECT_LT(ReadAll(Dir()).size(), 1u << 20);
}

TEST_F(TwofileDbTest, RefusedReplaceKeepsTheOldContent) {
  Open();
  const std::string a = "a", zero_a("\0a", 2);
  ASSERT_TRUE(Put(a, std::string(400, 'x')).ok());
  ASSERT_TRUE(Put(zero_a, std::string(400, 'y')).ok());
  // Fits only without the other pair, which shares every hash bit.
  EXPECT_EQ(Put(a, std::string(700, 'z')).code(), KESH_ERR_HASH_CLUSTER);
  EXPECT_EQ(Get(a), std::string(400, 'x'));
  EXPECT_EQ(Put(a, std::string(kMaxPair, 'z')).code(), KESH_ERR_DATA_SIZE);
  EXPECT_EQ(Get(a), std::string(400, 'x'));
  // A replacement that fits once the old pair is gone is no split at all.
  ASSERT_TRUE(Put(a, std::string(500, 'w')).ok());
  EXPECT_EQ(Get(a), std::string(500, 'w'));
  EXPECT_EQ(Walk().size(), 2u);
}

TEST_F(TwofileDbTest, InsertModeLeavesAStoredKeyAlone) {
  Open();
  bool existed;
  ASSERT_TRUE(db_.Store("k", "1", StoreMode::kInsert, &existed).ok());
  EXPECT_FALSE(existed);
  ASSERT_TRUE(db_.Store("k", "2", StoreMode::kInsert, &existed).ok());
  EXPECT_TRUE(existed);
  EXPECT_EQ(Get("k"), "1");
}

TEST_F(TwofileDbTest, WalkVisitsEachPairOnceAndSurvivesDeletingTheCurrentKey) {
  Open();
  std::set<std::string> stored;
  for (int i = 0; i < 3000; i++) {
    std::string k = "key" + std::to_string(i);
    ASSERT_TRUE(Put(k, std::string(i % 50, 'c')).ok());
    stored.insert(k);
  }
  std::vector<std::string> walked = Walk();
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), stored);
  EXPECT_EQ(walked.size(), stored.size());

  // Delete every other key as the walk yields it.
  std::set<std::string> seen, kept;
  std::string k;
  bool found;
  int n = 0;
  for (Status s = db_.First(&k, &found); found; s = db_.Next(&k, &found)) {
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(seen.insert(k).second) << k << " twice";
    bool deleted;
    if (n++ % 2 == 0) {
      ASSERT_TRUE(db_.Delete(k, &deleted).ok());
      EXPECT_TRUE(deleted);
    } else {
      kept.insert(k);
    }
  }
  EXPECT_EQ(seen, stored);
  walked = Walk();
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), kept);
}

TEST_F(TwofileDbTest, NextAfterGivenKeys) {
  Open();
  for (std::string k : {"a", "b", "", "c"}) ASSERT_TRUE(Put(k, "v" + k).ok());
  std::vector<std::string> order = Walk();
  ASSERT_EQ(order.size(), 4u);
  std::string next;
  bool found;
  for (size_t i = 0; i + 1 < order.size(); i++) {
    ASSERT_TRUE(db_.NextAfter(order[i], &next, &found).ok());
    ASSERT_TRUE(found) << "after '" << order[i] << "'";
    EXPECT_EQ(next, order[i + 1]);
  }
  ASSERT_TRUE(db_.NextAfter(order.back(), &next, &found).ok());
  EXPECT_FALSE(found);
  ASSERT_TRUE(db_.NextAfter("absent", &next, &found).ok());
  EXPECT_FALSE(found);
  bool deleted;
  ASSERT_TRUE(db_.Delete(order[1], &deleted).ok());
  ASSERT_TRUE(db_.NextAfter(order[1], &next, &found).ok());
  EXPECT_FALSE(found) << "a deleted key has no successor";
}

// The handle keeps a copy of the page in hand, the walk's cursor on it and
// the data extents ahead of the walk: a converter's loop, a keyed walk
// that fetches each key, must see the changes it makes as it goes. First
// deletes rewrite the page the walk holds, under the walk's position; then
// stores split pages, some into holes ahead of the walk.
TEST_F(TwofileDbTest, AKeyedWalkSeesItsOwnChanges) {
  Open();
  std::map<std::string, std::string> stored;
  for (int i = 0; i < 2000; i++) {
    std::string k = "key" + std::to_string(i);
    stored[k] = std::string(40 + i % 60, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(Put(k, stored[k]).ok());
  }
  // Walks `after` each key as the converter does, checking its content.
  auto keyed_walk = [&](const std::function<void(const std::string &)> &change) {
    std::vector<std::string> seen;
    std::string k, content;
    bool more, found;
    for (Status s = db_.First(&k, &more); more; s = db_.NextAfter(std::string(k), &k, &more)) {
      EXPECT_TRUE(s.ok());
      if (!s.ok()) break;
      EXPECT_TRUE(db_.Fetch(k, &content, &found).ok());
      EXPECT_TRUE(found && content == stored[k]) << k;
      seen.push_back(k);
      change(k);
    }
    return seen;
  };

  std::string previous, next;
  bool found, deleted;
  int n = 0;
  const std::map<std::string, std::string> before = stored;
  std::vector<std::string> seen = keyed_walk([&](const std::string &k) {
    if (n++ % 3 == 2) {
      // The key before, usually on this page: the pairs after it move up.
      ASSERT_TRUE(db_.Delete(previous, &deleted).ok() && deleted) << previous;
      stored.erase(previous);
      ASSERT_TRUE(db_.NextAfter(previous, &next, &found).ok());
      EXPECT_FALSE(found) << "a deleted key has no successor";
    }
    previous = k;
  });
  EXPECT_EQ(seen.size(), before.size());
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), before.size());

  n = 0;
  keyed_walk([&](const std::string &) {
    if (n++ % 4 != 0) return;
    for (int j = 0; j < 3; j++) {
      std::string extra = "new" + std::to_string(n) + "-" + std::to_string(j);
      stored[extra] = std::string(90, 'n');
      ASSERT_TRUE(Put(extra, stored[extra]).ok());
    }
  });
  std::vector<std::string> walked = Walk();
  std::set<std::string> expected;
  for (const auto &[key, value] : stored) expected.insert(key);
  EXPECT_EQ(walked.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), expected);
  for (const auto &[key, value] : stored) EXPECT_EQ(Get(key), value) << key;
  // Reopened, the files say the same.
  ASSERT_TRUE(db_.Close().ok());
  Open();
  for (const auto &[key, value] : stored) EXPECT_EQ(Get(key), value) << key;
}

// Another process that ignores the lock cuts a file short under an open
// handle. Pages still in the file keep working; the next touch of a lost
// page raises SIGBUS, as with every mapped database: the library neither
// guards its reads nor installs a handler (docs/promises.md). Each case
// runs in a child whose SIGBUS is at its default action, whatever a
// sanitizer's runtime installed.
TEST_F(TwofileDbTest, ACutUnderAnOpenHandleRaisesSigbusAtTheLostBytes) {
  Open();
  for (int i = 0; i < 400; i++) ASSERT_TRUE(Put("key" + std::to_string(i), std::string(60, 'v')).ok());
  ASSERT_TRUE(db_.Close().ok());
  Open(O_RDONLY);
  // Whole 4096-byte memory pages beyond the cut are gone.
  const uint64_t cut = 4096;
  std::string lost, kept;
  {
    SplitMap map;
    File f;
    ASSERT_TRUE(File::Open(Dir(), O_RDONLY, 0, &f).ok());
    map.Reset(&f, ReadAll(Dir()).size());
    for (int i = 0; i < 400; i++) {
      std::string k = "key" + std::to_string(i);
      Location w;
      ASSERT_TRUE(map.Find(Hash(k.data(), k.size()), &w).ok());
      if (w.page * kPageSize >= cut && lost.empty()) lost = k;
      if (w.page * kPageSize < cut && kept.empty()) kept = k;
    }
  }
  ASSERT_FALSE(lost.empty());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(Get(lost), std::string(60, 'v'));  // mapped now, and not in hand below
  ASSERT_EQ(::truncate(Pag().c_str(), cut), 0);
  EXPECT_EQ(Get(kept), std::string(60, 'v'));
  EXPECT_EXIT(
      {
        std::signal(SIGBUS, SIG_DFL);
        (void)Get(lost);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
  // The split bitmap emptied under the handle: the next lookup reads it.
  ASSERT_EQ(::truncate(Dir().c_str(), 0), 0);
  EXPECT_EXIT(
      {
        std::signal(SIGBUS, SIG_DFL);
        (void)Get(kept);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

// Damage that a change would turn into lost or resurrected data: the change
// fails as damage and writes nothing, and what a fetch found stays.
TEST_F(TwofileDbTest, ChangesRefuseDamageTheyWouldSpread) {
  Page twice;
  ClearPage(&twice);
  PutPair(&twice, "a", "1");
  PutPair(&twice, "a", "2");
  const std::string twice_page(twice.bytes, kPageSize);
  const std::string big(888, 'x');
  Page root;
  ClearPage(&root);
  PutPair(&root, "k0", big);
  const std::string root_page(root.bytes, kPageSize);
  struct Case {
    const char *what;
    std::string pag, dir;
    std::function<void()> setup;  // changes that succeed first
    std::function<Status()> change;
    std::string key, content;     // what a fetch finds before and after
  };
  const Case cases[] = {
      // Bit 1 set under the unsplit root: the split of the root would bring
      // it to life and send half the keys to a page it never wrote.
      {"stray bit below the split", root_page, std::string(1, '\x02'), [] {},
       [&] { return Put("k1", big); }, "k0", big},
      {"delete of a key held twice", twice_page, "", [] {},
       [&] {
         bool found;
         return db_.Delete("a", &found);
       },
       "a", "1"},
      {"replace of a key held twice", twice_page, "", [] {}, [&] { return Put("a", "3"); }, "a",
       "1"},
  };
  const std::string damaged = "<code " + std::to_string(KESH_ERR_DAMAGED) + ">";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db_.Close().ok());
    WriteAll(Pag(), c.pag);
    WriteAll(Dir(), c.dir);
    Open(O_RDWR);
    c.setup();
    const std::string pag = ReadAll(Pag()), dir = ReadAll(Dir());
    EXPECT_EQ(Get(c.key), c.content);
    EXPECT_EQ(c.change().code(), KESH_ERR_DAMAGED);
    EXPECT_EQ(ReadAll(Pag()), pag);
    EXPECT_EQ(ReadAll(Dir()), dir);
    EXPECT_EQ(Get(c.key), c.content);
    EXPECT_NE(Get("k1"), damaged);
  }
}

// The states a kill can leave in the middle of a split (docs: "Crash
// safety"): page 0 holds "b" (hash bit 0 clear) and "a" (bit 0 set).
TEST_F(TwofileDbTest, KillLeftoversOfASplitStayInvisible) {
  const std::string a = "a", b = "b";  // hashes 97 (odd) and 98 (even)
  ASSERT_EQ(Hash(b.data(), 1) & 1, 0u);
  Page both, moved;
  ClearPage(&both);
  ClearPage(&moved);
  PutPair(&both, b, "B");
  PutPair(&both, a, "A");
  PutPair(&moved, a, "A");  // the half with hash bit 0 set
  std::string page0(both.bytes, kPageSize), page1(moved.bytes, kPageSize);

  // 1. The new page is written, the bit is not: page 1 is unreachable.
  WriteAll(Pag(), page0 + page1);
  WriteAll(Dir(), "");
  Open();
  EXPECT_EQ(Walk(), (std::vector<std::string>{b, a}));
  EXPECT_FALSE(db_.walk_met_damage());
  EXPECT_EQ(Get(a), "A");
  // Deleted from page 0 later, "a" is still on page 1, which no lookup
  // reaches: the walk cannot tell that from a lost bit and must not call
  // it damage.
  bool gone;
  ASSERT_TRUE(db_.Delete(a, &gone).ok());
  EXPECT_EQ(Walk(), (std::vector<std::string>{b}));
  EXPECT_FALSE(db_.walk_met_damage());
  ASSERT_TRUE(db_.Close().ok());
  WriteAll(Pag(), page0 + page1);

  // 2. The bit is written too: page 0 still has a stale copy of "a".
  WriteAll(Dir(), std::string(1, '\x01') + std::string(4095, '\0'));
  Open();
  EXPECT_EQ(Walk(), (std::vector<std::string>{b, a}));
  EXPECT_FALSE(db_.walk_met_damage());
  EXPECT_EQ(Get(a), "A");
  bool deleted;
  ASSERT_TRUE(db_.Delete(a, &deleted).ok());
  EXPECT_TRUE(deleted);
  EXPECT_EQ(Walk(), (std::vector<std::string>{b})) << "the stale copy is no key";
  EXPECT_FALSE(db_.walk_met_damage());
  EXPECT_EQ(Get(a), "<absent>");
}

// Damage of every kind the files can carry: the operation that meets it
// fails with KESH_ERR_DAMAGED (code 8), nothing crashes or reads outside
// a page, and operations elsewhere go on. A walk passes over the damaged
// page and says so.
TEST_F(TwofileDbTest, DamagedFiles) {
  // A database of several pages whose keys we know the pages of.
  Open();
  std::map<std::string, uint64_t> page_of;
  for (int i = 0; i < 200; i++) ASSERT_TRUE(Put("key" + std::to_string(i), std::string(30, 'v')).ok());
  ASSERT_TRUE(db_.Close().ok());
  const std::string pag = ReadAll(Pag()), dir = ReadAll(Dir());
  ASSERT_GE(pag.size(), 4 * kPageSize);
  {
    SplitMap map;
    File f;
    ASSERT_TRUE(File::Open(Dir(), O_RDONLY, 0, &f).ok());
    map.Reset(&f, dir.size());
    for (int i = 0; i < 200; i++) {
      std::string k = "key" + std::to_string(i);
      Location w;
      ASSERT_TRUE(map.Find(Hash(k.data(), k.size()), &w).ok());
      page_of[k] = w.page;
    }
  }
  // A key on the last page, and one on another page.
  const uint64_t last = pag.size() / kPageSize - 1;
  std::string on_last, elsewhere;
  for (auto &[k, p] : page_of) {
    if (p == last) on_last = k;
    else elsewhere = k;
  }
  ASSERT_FALSE(on_last.empty());
  auto set_short = [&](std::string &bytes, uint64_t page, int i, uint16_t v) {
    EncodeU16(&bytes[page * kPageSize + 2 * i], v);
  };
  const std::string damaged = "<code " + std::to_string(KESH_ERR_DAMAGED) + ">";

  struct Case {
    const char *what;
    std::function<void(std::string &pag, std::string &dir)> damage;
    bool walk_meets_it = true;
  } cases[] = {
      {"odd item count", [&](std::string &p, std::string &) { set_short(p, last, 0, 3); }},
      {"item count beyond the page", [&](std::string &p, std::string &) { set_short(p, last, 0, 700); }},
      {"offset past the page", [&](std::string &p, std::string &) { set_short(p, last, 1, 1100); }},
      {"offsets rising", [&](std::string &p, std::string &) { set_short(p, last, 2, 1023); }},
      {"items over the offsets", [&](std::string &p, std::string &) {
         uint16_t n = DecodeU16(&p[last * kPageSize]);
         set_short(p, last, n, 3);
       }},
      {".pag cut inside its last page", [&](std::string &p, std::string &) { p.resize(p.size() - 100); }},
      // The walk covers the pages the .pag has, so it never comes near.
      {".pag missing its last page", [&](std::string &p, std::string &) { p.resize(p.size() - kPageSize); },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = pag, d = dir;
    c.damage(p, d);
    WriteAll(Pag(), p);
    WriteAll(Dir(), d);
    Open();
    EXPECT_EQ(Get(on_last), damaged);
    EXPECT_EQ(Put(on_last, "new").code(), KESH_ERR_DAMAGED);
    bool deleted;
    EXPECT_EQ(db_.Delete(on_last, &deleted).code(), KESH_ERR_DAMAGED);
    std::vector<std::string> walked = Walk();
    EXPECT_TRUE(walked.empty() || walked.back() != damaged);
    EXPECT_EQ(db_.walk_met_damage(), c.walk_meets_it);
    EXPECT_NE(std::find(walked.begin(), walked.end(), elsewhere), walked.end());
    EXPECT_EQ(Get(elsewhere), std::string(30, 'v'));
    EXPECT_TRUE(db_.damage().seen);
    ASSERT_TRUE(db_.Close().ok());
    EXPECT_EQ(ReadAll(Pag()), p) << "a damaged page is never rewritten";
  }
}

// A walk that meets damage loses the damaged page's pairs and nothing
// else: it goes on with the pages after it, yields every key that a fetch
// still finds (each once), and says that it passed over damage. Bitmaps
// that lost bits hide pages from every lookup; the walk finds the pairs
// there and says so too.
TEST_F(TwofileDbTest, TheWalkPassesOverDamageAndSaysSo) {
  Open();
  // Some 100 pages, 7 levels deep: a bitmap cut to its first byte (3
  // levels) hides more than the pages a stopped split could leave.
  std::map<std::string, std::string> stored;
  for (int i = 0; i < 2000; i++) {
    stored["key" + std::to_string(i)] = std::string(30, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(Put("key" + std::to_string(i), stored["key" + std::to_string(i)]).ok());
  }
  ASSERT_TRUE(db_.Close().ok());
  const std::string pag = ReadAll(Pag()), dir = ReadAll(Dir());
  std::map<std::string, uint64_t> page_of;
  {
    SplitMap map;
    File f;
    ASSERT_TRUE(File::Open(Dir(), O_RDONLY, 0, &f).ok());
    map.Reset(&f, dir.size());
    for (const auto &[k, v] : stored) {
      Location w;
      ASSERT_TRUE(map.Find(Hash(k.data(), k.size()), &w).ok());
      page_of[k] = w.page;
    }
  }
  // A damaged page with data pages after it.
  std::set<uint64_t> used;
  for (const auto &[k, p] : page_of) used.insert(p);
  ASSERT_GE(used.size(), 4u);
  const uint64_t middle = *std::next(used.begin(), 1);
  std::vector<std::string> on_middle;
  for (const auto &[k, p] : page_of)
    if (p == middle) on_middle.push_back(k);
  ASSERT_GE(on_middle.size(), 2u);
  auto set_short = [&](std::string &bytes, int i, uint16_t v) {
    EncodeU16(&bytes[middle * kPageSize + 2 * i], v);
  };

  struct Case {
    const char *what;
    std::function<void(std::string &pag, std::string &dir)> damage;
    bool loses_the_middle_page;  // else: loses what fetches no longer find
  } cases[] = {
      {"odd item count", [&](std::string &p, std::string &) { set_short(p, 0, 3); }, true},
      {"offsets rising", [&](std::string &p, std::string &) { set_short(p, 2, 1023); }, true},
      {"a key held twice",
       [&](std::string &p, std::string &) {
         // Fetches find the first copy; the walk cannot yield both.
         Page twice;
         ClearPage(&twice);
         PutPair(&twice, on_middle[0], stored[on_middle[0]]);
         PutPair(&twice, on_middle[1], stored[on_middle[1]]);
         PutPair(&twice, on_middle[0], "another content");
         p.replace(middle * kPageSize, kPageSize, twice.bytes, kPageSize);
       },
       true},
      {".dir emptied", [](std::string &, std::string &d) { d.clear(); }, false},
      {".dir cut to one byte", [](std::string &, std::string &d) { d.resize(1); }, false},
      {"every bit of the .dir set",
       [](std::string &, std::string &d) { d.assign(kDirBlockSize, '\xff'); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = pag, d = dir;
    c.damage(p, d);
    WriteAll(Pag(), p);
    WriteAll(Dir(), d);
    Open(O_RDONLY);
    std::set<std::string> expected;
    for (const auto &[k, v] : stored)
      if (c.loses_the_middle_page ? page_of[k] != middle : Get(k) == v) expected.insert(k);
    std::vector<std::string> walked = Walk();
    EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), expected);
    EXPECT_EQ(walked.size(), expected.size()) << "a key twice, or an error";
    EXPECT_TRUE(db_.walk_met_damage());
    if (c.loses_the_middle_page) {
      bool after_it = false;
      for (const std::string &k : walked) after_it |= page_of[k] > middle;
      EXPECT_TRUE(after_it) << "the walk stopped at the damaged page";
    }
    ASSERT_TRUE(db_.Close().ok());
  }
  // Sound files again: a new walk starts without the mark.
  WriteAll(Pag(), pag);
  WriteAll(Dir(), dir);
  Open(O_RDONLY);
  EXPECT_EQ(Walk().size(), stored.size());
  EXPECT_FALSE(db_.walk_met_damage());
}

// A key whose hash is `want`: a short prefix and four bytes chosen to land
// there. With signed bytes c1..c4 after a prefix of hash h, the hash is
// 65599^4 h + 65599^3 c1 + 65599^2 c2 + 65599 c3 + c4 (mod 2^32): for each
// c1, c2 the rest is solved for c3, c4 when they fit in a byte.
std::string KeyWithHash(uint32_t want) {
  const uint32_t m = 65599;
  for (int attempt = 0;; attempt++) {
    const std::string prefix = "k" + std::to_string(attempt);
    const uint32_t h = Hash(prefix.data(), prefix.size());
    for (int c1 = -128; c1 < 128; c1++) {
      for (int c2 = -128; c2 < 128; c2++) {
        const uint32_t done = m * m * m * m * h + m * m * m * static_cast<uint32_t>(c1) +
                              m * m * static_cast<uint32_t>(c2);
        const int64_t rest = static_cast<int32_t>(want - done);  // m * c3 + c4
        const int64_t x = rest + 128;
        const int64_t c3 = x >= 0 ? x / m : -((-x + m - 1) / m);
        const int64_t c4 = rest - m * c3;  // >= -128
        if (c3 < -128 || c3 > 127 || c4 > 127) continue;
        std::string key = prefix;
        for (int64_t c : {int64_t{c1}, int64_t{c2}, c3, c4}) key.push_back(static_cast<char>(c));
        if (Hash(key.data(), key.size()) == want) return key;
      }
    }
  }
}

// Two pairs that cannot share a page, of keys whose hashes agree up to a
// given bit: a store splits the page until that bit parts them, as deep as
// the form allows (leaves 31 hash bits deep, pages below 2^31: the other
// reader reaches no further), or is refused and writes nothing.
TEST_F(TwofileDbTest, AStoreSplitsAsDeepAsTheFormAllows) {
  const uint32_t base = 0x2b3c5d7e;
  struct Case {
    const char *what;
    uint32_t first, second;
    bool stored;
  } cases[] = {
      {"parted by bit 12: 13 splits", base & 0xfff, (base & 0xfff) | 1u << 12, true},
      {"parted by bit 31 under the all-zero path: page 2^31", 0, 1u << 31, false},
      {"parted by bit 31 elsewhere: past the bitmap", 1, 1 | 1u << 31, false},
      {"one hash", base, base, false},
      // Last: its NAME.pag is 1.7 TiB apparent (some 100 KiB on disk).
      {"parted by bit 30: 31 splits", base & 0x3fffffff, (base & 0x3fffffff) | 1u << 30, true},
  };
  const std::string big1(700, '1'), big2(700, '2');
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = Name() + std::to_string(n++);
    const std::string first = KeyWithHash(c.first);
    std::string second = KeyWithHash(c.second);
    if (second == first) second.insert(0, 1, '\0');  // leading zeros keep the hash
    TwofileDb db;
    ASSERT_TRUE(db.Open(name, O_RDWR | O_CREAT, 0644).ok());
    bool existed;
    ASSERT_TRUE(db.Store(first, big1, StoreMode::kReplace, &existed).ok());
    const std::string pag = ReadAll(name + ".pag"), dir = ReadAll(name + ".dir");
    Status s = db.Store(second, big2, StoreMode::kReplace, &existed);
    if (!c.stored) {
      EXPECT_EQ(s.code(), KESH_ERR_HASH_CLUSTER);
      EXPECT_TRUE(ReadAll(name + ".pag") == pag && ReadAll(name + ".dir") == dir)
          << "a refused store wrote";
    } else {
      if (s.code() == KESH_ERR_FILE_SIZE) GTEST_SKIP() << "no file this large here: " << c.what;
      EXPECT_TRUE(s.ok()) << s.code();
    }
    // What the files hold, read afresh: both pairs or the first alone.
    ASSERT_TRUE(db.Close().ok());
    ASSERT_TRUE(db.Open(name, O_RDONLY, 0).ok());
    std::string content, key;
    bool found;
    ASSERT_TRUE(db.Fetch(first, &content, &found).ok());
    EXPECT_TRUE(found && content == big1);
    ASSERT_TRUE(db.Fetch(second, &content, &found).ok());
    EXPECT_EQ(found, c.stored);
    if (found) {
      EXPECT_EQ(content, big2);
    }
    int walked = 0;
    for (Status w = db.First(&key, &found); found; w = db.Next(&key, &found)) {
      ASSERT_TRUE(w.ok());
      walked++;
    }
    EXPECT_EQ(walked, c.stored ? 2 : 1);
    EXPECT_FALSE(db.walk_met_damage());
    ASSERT_TRUE(db.Close().ok());
    ::unlink((name + ".pag").c_str());
    ::unlink((name + ".dir").c_str());
  }
}

TEST_F(TwofileDbTest, SplitBitmapReachingPastThePagesIsDamage) {
  Open();
  ASSERT_TRUE(Put("x", "1").ok());
  ASSERT_TRUE(db_.Close().ok());
  // Bit 0 set: the root is split, but page 1 was never written.
  WriteAll(Dir(), std::string(1, '\x01'));
  Open();
  const std::string x = "x";  // hash 120: bit 0 clear, page 0
  EXPECT_EQ(Get(x), "1");
  const std::string y = "y";  // hash 121: page 1, past the end
  EXPECT_EQ(Get(y), "<code " + std::to_string(KESH_ERR_DAMAGED) + ">");
  EXPECT_EQ(Put(y, "2").code(), KESH_ERR_DAMAGED);
}

TEST_F(TwofileDbTest, ShortSplitBitmapHidesDeeperPagesButBreaksNothing) {
  Open();
  for (int i = 0; i < 300; i++) ASSERT_TRUE(Put("key" + std::to_string(i), "v").ok());
  ASSERT_TRUE(db_.Close().ok());
  WriteAll(Dir(), "");  // as if the .dir were lost
  Open();
  std::vector<std::string> walked = Walk();
  EXPECT_LT(walked.size(), 300u);
  for (const std::string &k : walked) EXPECT_EQ(Get(k), "v");
  // Stores go on, into page 0 and the splits it needs.
  for (int i = 0; i < 300; i++) ASSERT_TRUE(Put("new" + std::to_string(i), "w").ok());
  for (int i = 0; i < 300; i++) EXPECT_EQ(Get("new" + std::to_string(i)), "w");
}

TEST_F(TwofileDbTest, RandomPagesNeverCrash) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; round++) {
    std::string p(3 * kPageSize, '\0'), d(16, '\0');
    for (char &c : p) c = static_cast<char>(rng());
    // Small counts and plausible offsets make deeper code run, not just
    // the count check.
    for (int page = 0; page < 3; page++) {
      p[page * kPageSize] = static_cast<char>(2 * (rng() % 4));
      p[page * kPageSize + 1] = 0;
      for (int i = 1; i <= 8; i++) EncodeU16(&p[page * kPageSize + 2 * i], 1024 - 20 * i + rng() % 30);
    }
    for (char &c : d) c = static_cast<char>(rng() & rng());
    WriteAll(Pag(), p);
    WriteAll(Dir(), d);
    Open();
    for (int i = 0; i < 20; i++) {
      std::string k = "k" + std::to_string(rng() % 50);
      std::string got = Get(k);
      (void)Put(k, std::string(rng() % 300, 'z'));
      bool deleted;
      (void)db_.Delete(k, &deleted);
      (void)got;
    }
    std::vector<std::string> w = Walk();
    EXPECT_LE(w.size(), 3 * kPageSize);
    ASSERT_TRUE(db_.Close().ok());
  }
}

}  // namespace
}  // namespace kesh::twofile
