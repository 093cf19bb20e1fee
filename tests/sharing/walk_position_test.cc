// A walk holds a position in the file between its steps: the unit after the
// last key it returned, which it trusts only while that unit is still a
// boundary between extents. What may end a boundary is a merge of free
// extents across it (or next block coming down below it), and such a change
// raises the counter of the boundary's own slot; space freed anywhere else
// in the file must not disturb the walk.
//
// FreesElsewhere: a writer replaces records at the file's end with
// contents of changing sizes without a pause (every change frees space)
// while walks run over the rest, whose largest records take one attempt
// a millisecond to copy. Every walk must finish, without an attempt
// answering busy, with every stable key once and no key never stored.
//
// SmallFileFastWriter: a file of a few counter slots, every one of them
// written over and over by a writer that replaces the walked keys
// themselves with contents of changing sizes (most records moved, their
// forwards at the keys' first places), beside keys that come and go.
// Nearly every change moves the counter of a walk's position, so the walk
// finds its place again from its last key at almost every stretch; when
// that went through the key's bucket, whose slot nearly every change also
// writes, its attempts seldom ended before the next change and walks
// answered busy. Every walk must finish without answering busy, by the
// rule.
//
// MergeAcross: the position a walk holds, laid on a slot's first byte so
// that no byte the changes write shares its counter, is merged into a free
// extent, and a new record is cut from that free extent's end over the old
// extents' places. Trusted, the position leads the walk through the stale
// word of the free extent that began there into the new record's zeros
// (damage); the walk must find its place again and go on with the next
// stored key.
//
// ForgedOrigin: a walk whose position is lost finds its place again at the
// origin of a key it returned. Here that origin has stopped being a
// boundary (merged into a free extent) and lies inside a new record whose
// content spells, at exactly that unit, a record of the same key whose
// extent leads past the walk's old position into a record of a key never
// stored, ending on the next real boundary. Read as the walk's place, the bytes would make the walk
// return that key; the walk must return every stable key once and nothing
// never stored. Once with the walk's last key's origin forged, once with an
// earlier key's (the last key deleted: its place is found from the keys
// before it).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "common/coding.h"
#include "native/header.h"
#include "native/record.h"
#include "native/shared_area.h"
#include "support/temp_dir.h"

namespace {

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }
std::string Key(const char *prefix, int i) {
  char k[32];
  std::snprintf(k, sizeof k, "%s-%05d", prefix, i);
  return k;
}

// The header's next block and unit, read from the file.
struct Place {
  uint32_t next_block = 0;
  uint32_t unit = 0;
};
Place PlaceOf(const std::string &path) {
  Place p;
  char head[kesh::native::kOffNextBlock + 4];
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return p;
  if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
    p.next_block = kesh::DecodeU32(head + kesh::native::kOffNextBlock);
    p.unit = 1u << kesh::DecodeU32(head + kesh::native::kOffUnitShift);
  }
  ::close(fd);
  return p;
}

// Every key a walk returned, counted; and what went wrong.
struct WalkResult {
  std::map<std::string, int> seen;
  int error = 0;  // kesh_errno of a walk that failed
};

WalkResult WalkByNext(kesh_db db) {
  WalkResult r;
  datum k = kesh_firstkey(db);
  while (k.dptr != nullptr) {
    ++r.seen[std::string(k.dptr, k.dsize)];
    datum next = kesh_nextkey(db, k);
    std::free(k.dptr);
    k = next;
  }
  if (kesh_errno != KESH_ERR_NOT_FOUND) r.error = kesh_errno;
  return r;
}

WalkResult WalkByVisit(kesh_db db) {
  WalkResult r;
  auto visit = [](void *arg, datum k, datum) {
    ++static_cast<WalkResult *>(arg)->seen[std::string(k.dptr, k.dsize)];
    return 0;
  };
  if (kesh_walk(db, visit, &r) != 0) r.error = kesh_errno;
  return r;
}

// The walk's rule: every key of `stable` once, nothing outside `ever`.
std::string Broken(const WalkResult &r, const std::set<std::string> &stable, const std::set<std::string> &ever) {
  if (r.error != 0) return std::string("the walk failed: ") + kesh_strerror(r.error);
  for (const auto &[key, n] : r.seen)
    if (ever.count(key) == 0) return "the walk returned a key never stored: " + key;
  for (const std::string &key : stable) {
    auto it = r.seen.find(key);
    const int n = it == r.seen.end() ? 0 : it->second;
    if (n != 1) return key + " returned " + std::to_string(n) + " times";
  }
  return "";
}

// Walks by kesh_walk and kesh_nextkey in turn for at least `ms` and four
// walks (at most 1,000), stopping at the first broken one; returns how many
// ran and, in *problems, what broke.
int WalkInTurn(kesh_db reader, int ms, const std::set<std::string> &stable, const std::set<std::string> &ever,
               std::vector<std::string> *problems) {
  int walks = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while ((std::chrono::steady_clock::now() < until || walks < 4) && problems->empty() && walks < 1000) {
    const WalkResult r = walks % 2 == 0 ? WalkByVisit(reader) : WalkByNext(reader);
    const std::string broken = Broken(r, stable, ever);
    if (!broken.empty()) problems->push_back((walks % 2 == 0 ? "kesh_walk: " : "kesh_nextkey: ") + broken);
    ++walks;
  }
  return walks;
}

TEST(WalkPosition, FreesElsewhereDoNotHoldAWalkBack) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("frees.kesh");
  kesh_db writer = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(writer, nullptr) << kesh_strerror(kesh_errno);
  std::set<std::string> stable, ever;
  // Small records with two of 8 MiB among them (one attempt each), then
  // the records the writer replaces. A reorganize lays every bucket before
  // the records, in walk order: one before the replaced records are added
  // and one after, so that these lie apart from the stable ones (at the
  // end, or in space split buckets left at the start). Each large record
  // has a thousand small ones (more than a slot) on either side, so that
  // no bucket row and no replaced record shares a counter with it.
  for (int i = 0; i < 3000; ++i) {
    const std::string key = Key("key", i);
    const std::string content = i == 1000 || i == 2000 ? std::string(8 << 20, 'b') : std::string(40, 'k');
    ASSERT_EQ(kesh_store(writer, D(key), D(content), KESH_STORE_INSERT), 0);
    stable.insert(key);
  }
  ASSERT_EQ(kesh_reorganize(writer), 0) << kesh_strerror(kesh_errno);
  constexpr int kChurn = 400;
  for (int i = 0; i < kChurn; ++i) {
    ASSERT_EQ(kesh_store(writer, D(Key("churn", i)), D(std::string(30, 'c')), KESH_STORE_INSERT), 0);
    ever.insert(Key("churn", i));
  }
  ever.insert(stable.begin(), stable.end());
  ASSERT_EQ(kesh_reorganize(writer), 0) << kesh_strerror(kesh_errno);
  kesh_db reader = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(reader, nullptr) << kesh_strerror(kesh_errno);

  std::atomic<bool> stop{false};
  std::atomic<long> changes{0};
  std::string writer_problem;
  std::thread churn([&] {
    for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
      // Sizes that change at every replace: each frees the record's old
      // extent or its tail.
      const std::string content(10 + (n * 37) % 300, static_cast<char>('a' + n % 26));
      if (kesh_store(writer, D(Key("churn", static_cast<int>(n % kChurn))), D(content), KESH_STORE_REPLACE) != 0) {
        writer_problem = kesh_strerror(kesh_errno);
        return;
      }
      changes.fetch_add(1, std::memory_order_relaxed);
    }
  });
  while (changes.load() < 1000 && writer_problem.empty()) std::this_thread::yield();
  std::vector<std::string> problems;
  const int walks = WalkInTurn(reader, 1500, stable, ever, &problems);
  stop.store(true);
  churn.join();
  EXPECT_EQ(writer_problem, "");
  for (const std::string &p : problems) ADD_FAILURE() << p << " (walk " << walks << ")";
  EXPECT_GT(changes.load(), 1000);
  std::printf("%d walks beside %ld replaces\n", walks, changes.load());
  kesh_close(reader);
  kesh_close(writer);
}

TEST(WalkPosition, SmallFileFastWriterDoesNotStarveTheWalk) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("small.kesh");
  kesh_db writer = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(writer, nullptr) << kesh_strerror(kesh_errno);
  constexpr int kKeys = 3000, kComing = kKeys / 10;
  auto content = [](long n, int i) {
    return std::string(20 + (n * 7 + i * 13) % 120, static_cast<char>('a' + i % 26));
  };
  std::set<std::string> stable, ever;
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_EQ(kesh_store(writer, D(Key("key", i)), D(content(0, i)), KESH_STORE_INSERT), 0);
    stable.insert(Key("key", i));
  }
  ever = stable;
  for (int i = 0; i < kComing; ++i) ever.insert(Key("gone", i));
  const Place place = PlaceOf(path);
  const uint64_t slots = (uint64_t{place.next_block} * place.unit) >> kesh::native::kCounterSlotShift;
  ASSERT_LE(slots, 32u) << "the file is not small: its slots are not all hot";
  kesh_db reader = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(reader, nullptr) << kesh_strerror(kesh_errno);

  std::atomic<bool> stop{false};
  std::atomic<long> changes{0};
  std::string writer_problem;
  std::thread churn([&] {
    for (long n = 1; !stop.load(std::memory_order_relaxed); ++n) {
      const int i = static_cast<int>(n % kKeys);
      int rc = kesh_store(writer, D(Key("key", i)), D(content(n / kKeys + 1, i)), KESH_STORE_REPLACE);
      if (rc == 0 && i % 10 == 0)
        rc = kesh_store(writer, D(Key("gone", i / 10)), D(content(n, i)), KESH_STORE_REPLACE);
      if (rc == 0 && i % 10 == 5 && kesh_delete(writer, D(Key("gone", i / 10))) != 0 &&
          kesh_errno != KESH_ERR_NOT_FOUND)
        rc = -1;
      if (rc != 0) {
        writer_problem = kesh_strerror(kesh_errno);
        return;
      }
      changes.fetch_add(1, std::memory_order_relaxed);
      // A pause of the timer's slack every 64 changes: some 400,000
      // changes a second here, many times a Python writer's pace. (At
      // full speed, with nothing between changes, a walk can still meet a
      // run of moved records after the last forward that no attempt gets
      // across before the next change to one of its slots.)
      if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
  });
  while (changes.load() < 1000 && writer_problem.empty()) std::this_thread::yield();
  std::vector<std::string> problems;
  const int walks = WalkInTurn(reader, 3000, stable, ever, &problems);
  stop.store(true);
  churn.join();
  EXPECT_EQ(writer_problem, "");
  for (const std::string &p : problems) ADD_FAILURE() << p << " (walk " << walks << ")";
  EXPECT_GT(changes.load(), 1000);
  std::printf("%d walks beside %ld changes in %llu slots\n", walks, changes.load(),
              static_cast<unsigned long long>(slots));
  kesh_close(reader);
  kesh_close(writer);
}

TEST(WalkPosition, MergeAcrossTheHeldPositionIsNoticed) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("merge.kesh");
  kesh_db writer = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(writer, nullptr) << kesh_strerror(kesh_errno);
  std::set<std::string> ever;
  auto store = [&](const std::string &key, const std::string &content) {
    ever.insert(key);
    return kesh_store(writer, D(key), D(content), KESH_STORE_INSERT);
  };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(store(Key("k", i), std::string(50, 'a')), 0);
  // A filler sized so that k4, of 80,000 bytes, ends on a slot's first
  // byte: the walk's position after it is then alone in its counter with
  // the first bytes of k5, which no change below writes.
  const Place before = PlaceOf(path);
  ASSERT_GT(before.unit, 0u);
  const uint32_t per_slot = (1u << kesh::native::kCounterSlotShift) / before.unit;
  auto units_of = [&](const std::string &key, uint64_t content) {
    return static_cast<uint32_t>((kesh::native::RecordBytes(static_cast<uint32_t>(key.size()),
                                                           static_cast<uint32_t>(content), false) +
                                  before.unit - 1) / before.unit);
  };
  const uint32_t k4_units = units_of(Key("k", 4), 80000);
  const uint32_t filler_units = per_slot + (per_slot - (before.next_block + k4_units) % per_slot) % per_slot;
  uint64_t filler = uint64_t{filler_units} * before.unit;
  while (filler > 0 && units_of("filler", filler) > filler_units) --filler;
  ASSERT_EQ(store("filler", std::string(filler, 'f')), 0);
  ASSERT_EQ(store(Key("k", 4), std::string(80000, '4')), 0);
  const uint32_t held = PlaceOf(path).next_block;  // the unit after k4
  ASSERT_EQ(uint64_t{held} * before.unit % (1u << kesh::native::kCounterSlotShift), 0u)
      << "k4 does not end on a slot's first byte";
  ASSERT_EQ(store(Key("k", 5), std::string(150000, '5')), 0);
  ASSERT_EQ(store(Key("k", 6), std::string(70000, '6')), 0);
  for (int i = 7; i < 10; ++i) ASSERT_EQ(store(Key("k", i), std::string(50, 'a')), 0);

  // k5 goes before the walk: a free extent right after the position.
  ASSERT_EQ(kesh_delete(writer, D(Key("k", 5))), 0);
  kesh_db reader = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(reader, nullptr) << kesh_strerror(kesh_errno);
  WalkResult r;
  datum k = kesh_firstkey(reader);
  while (k.dptr != nullptr && std::string(k.dptr, k.dsize) != Key("k", 4)) {
    ++r.seen[std::string(k.dptr, k.dsize)];
    datum next = kesh_nextkey(reader, k);
    std::free(k.dptr);
    k = next;
  }
  ASSERT_NE(k.dptr, nullptr) << "the walk did not meet k4: " << kesh_strerror(kesh_errno);
  ++r.seen[Key("k", 4)];
  // k4 (its successor's word, which says the extent before it is free,
  // lies in the position's slot: k5 went first), merged into the free
  // extent after it; then k6, merged into the same; then a record of
  // zeros cut from that free extent's end, over k5's old end.
  ASSERT_EQ(kesh_delete(writer, D(Key("k", 4))), 0);
  ASSERT_EQ(kesh_delete(writer, D(Key("k", 6))), 0);
  ASSERT_EQ(store("zeros", std::string(100000, '\0')), 0);
  for (;;) {
    datum next = kesh_nextkey(reader, k);
    std::free(k.dptr);
    k = next;
    if (k.dptr == nullptr) break;
    ++r.seen[std::string(k.dptr, k.dsize)];
  }
  if (kesh_errno != KESH_ERR_NOT_FOUND) r.error = kesh_errno;
  std::set<std::string> stable = {"filler"};
  for (int i : {0, 1, 2, 3, 7, 8, 9}) stable.insert(Key("k", i));
  EXPECT_EQ(Broken(r, stable, ever), "");
  EXPECT_EQ(r.seen.count(Key("k", 5)), 0u) << "a key deleted before the walk began";
  kesh_close(reader);
  kesh_close(writer);
}

// The bytes of a record of `key` and `content` in an extent of `units`
// units, as the library lays one out (padding left to the caller).
std::string RecordImage(const std::string &key, const std::string &content, uint32_t units) {
  char head[kesh::native::kMaxRecordHead];
  const uint32_t n = kesh::native::EncodeRecordHead(head, units, false, false, 0, static_cast<uint32_t>(key.size()),
                                                    static_cast<uint32_t>(content.size()));
  return std::string(head, n) + key + content;
}

struct Forgery {
  const char *name;
  // The walk's last key's origin is forged; else that of the key before
  // it (the last key is deleted with it).
  bool last_key;
};

class ForgedOrigin : public ::testing::TestWithParam<Forgery> {};

TEST_P(ForgedOrigin, IsNotTakenForTheWalksPlace) {
  const Forgery &forgery = GetParam();
  kesh_test::TempDir dir;
  const std::string path = dir.File("forged.kesh");
  kesh_db writer = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(writer, nullptr) << kesh_strerror(kesh_errno);
  std::set<std::string> ever;
  const uint32_t unit = PlaceOf(path).unit;
  ASSERT_GT(unit, 0u);
  auto units_of = [&](const std::string &key, uint64_t content) {
    return static_cast<uint32_t>(
        (kesh::native::RecordBytes(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(content), false) + unit -
         1) / unit);
  };
  // Each record laid at next block, in the order stored: k0..k3, p, x, y,
  // q, t0..t3; the walk goes in that order.
  std::map<std::string, std::pair<uint32_t, uint32_t>> at;  // origin, units
  auto store = [&](const std::string &key, const std::string &content) {
    const uint32_t origin = PlaceOf(path).next_block;
    ever.insert(key);
    ASSERT_EQ(kesh_store(writer, D(key), D(content), KESH_STORE_INSERT), 0) << kesh_strerror(kesh_errno);
    ASSERT_EQ(PlaceOf(path).next_block, origin + units_of(key, content.size())) << key << " not laid at the end";
    at[key] = {origin, units_of(key, content.size())};
  };
  for (int i = 0; i < 4; ++i) store(Key("k", i), std::string(50, 'k'));
  // A filler sized so that x ends on a 4 KiB page's first byte: y's origin
  // then lies in a page of its own, and x is the latest key of the page
  // before (a walk keeps one key a page to find its place from).
  const uint32_t page = 4096 / unit;
  const uint32_t body = 2 * units_of(Key("x", 0), 300);
  uint32_t filler_units = (page - (PlaceOf(path).next_block + body) % page) % page;
  if (filler_units < units_of("filler", 0)) filler_units += page;
  uint64_t filler = uint64_t{filler_units} * unit;
  while (units_of("filler", filler) > filler_units) --filler;
  store("filler", std::string(filler, 'f'));
  for (const char *name : {"p", "x", "y"}) store(Key(name, 0), std::string(300, name[0]));
  if (HasFatalFailure()) return;
  ASSERT_EQ(uint64_t{at[Key("y", 0)].first} * unit % 4096, 0u) << "x does not end on a page's first byte";
  store(Key("q", 0), std::string(300, 'q'));
  for (int i = 0; i < 4; ++i) store(Key("t", i), std::string(50, 't'));
  if (HasFatalFailure()) return;

  // The walk stops after y, its position on q's origin. Then every
  // extent from `first` to q's end is freed and merged into one when the
  // cover, exactly their length, is stored over them: the forged key's
  // origin is a unit of its content. There the content spells a record of
  // the forged key whose extent ends a unit past q's origin (past the
  // walk's old position), and there a record of a key never stored that
  // ends at q's end (a real boundary: a walk led there goes on undamaged).
  const std::string last = Key("y", 0);
  const std::string forged = forgery.last_key ? last : Key("x", 0);
  const std::string first = forgery.last_key ? Key("x", 0) : Key("p", 0);
  const std::string never = Key("never", 0);
  ever.insert("cover");

  kesh_db reader = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(reader, nullptr) << kesh_strerror(kesh_errno);
  WalkResult r;
  datum k = kesh_firstkey(reader);
  while (k.dptr != nullptr) {
    ++r.seen[std::string(k.dptr, k.dsize)];
    if (std::string(k.dptr, k.dsize) == last) break;
    datum next = kesh_nextkey(reader, k);
    std::free(k.dptr);
    k = next;
  }
  ASSERT_NE(k.dptr, nullptr) << "the walk did not meet " << last << ": " << kesh_strerror(kesh_errno);

  const uint32_t cover_at = at[first].first;
  const uint32_t q_at = at[Key("q", 0)].first, q_end = q_at + at[Key("q", 0)].second;
  const uint32_t cover_units = q_end - cover_at;
  const uint32_t origin = at[forged].first;
  uint64_t cover_bytes = uint64_t{cover_units} * unit;
  while (units_of("cover", cover_bytes) > cover_units) --cover_bytes;
  ASSERT_EQ(units_of("cover", cover_bytes), cover_units);
  std::string content(cover_bytes, 'c');
  const uint64_t head = RecordImage("cover", content, cover_units).size() - content.size();  // word, sizes, key
  const std::string fake = RecordImage(forged, "f", q_at + 1 - origin);
  const std::string fake_never = RecordImage(never, "n", q_end - (q_at + 1));
  ASSERT_LE(units_of(never, 1), q_end - (q_at + 1));
  content.replace(uint64_t{origin - cover_at} * unit - head, fake.size(), fake);
  content.replace(uint64_t{q_at + 1 - cover_at} * unit - head, fake_never.size(), fake_never);
  for (const char *name : {"p", "x", "y", "q"})
    if (at[Key(name, 0)].first >= cover_at) {
      ASSERT_EQ(kesh_delete(writer, D(Key(name, 0))), 0);
    }
  ASSERT_EQ(kesh_store(writer, D("cover"), D(content), KESH_STORE_INSERT), 0) << kesh_strerror(kesh_errno);
  {
    // The cover lies over the freed extents, from the first one's origin.
    const std::string image = RecordImage("cover", content, cover_units);
    std::string bytes(image.size(), '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(uint64_t{cover_at} * unit));
    ::close(fd);
    ASSERT_EQ(n, static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(bytes == image) << "the cover was not laid from " << first << " to q's end";
  }

  for (;;) {
    datum next = kesh_nextkey(reader, k);
    std::free(k.dptr);
    k = next;
    if (k.dptr == nullptr) break;
    ++r.seen[std::string(k.dptr, k.dsize)];
  }
  if (kesh_errno != KESH_ERR_NOT_FOUND) r.error = kesh_errno;
  std::set<std::string> stable = {"filler"};
  for (int i = 0; i < 4; ++i) stable.insert({Key("k", i), Key("t", i)});
  if (forgery.last_key) stable.insert(Key("p", 0));
  EXPECT_EQ(Broken(r, stable, ever), "");
  EXPECT_EQ(r.seen.count(never), 0u);
  kesh_close(reader);
  kesh_close(writer);
}

INSTANTIATE_TEST_SUITE_P(WalkPosition, ForgedOrigin,
                         ::testing::Values(Forgery{"LastKey", true}, Forgery{"EarlierKey", false}),
                         [](const ::testing::TestParamInfo<Forgery> &i) { return std::string(i.param.name); });

}  // namespace
