// Records past the 4 GiB byte offset, in a real file: places are u32 unit
// numbers, so a byte offset that needs 33 bits must come out of 64-bit
// arithmetic everywhere (a row's record, a bin's extent, the walk's step,
// a forward's target, the copy of reorganize). About 4.1 GiB of large
// contents go first; small records, replaced (moved) and deleted, come
// after them; then the large ones go and the file is reorganized.
//
// Long: it writes more than 4 GiB, so it runs only when KESH_LARGE_FILE=1
// (make torture sets it), and skips, saying why, when the file system of
// the temporary directory has less than 6 GiB free.
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>
#include <kesh/view.h>

#include "api/handle_engine.h"
#include "native/examine.h"
#include "support/native_handle.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::D;
using kesh_test::ExpectSound;

std::string Fetch(kesh_db db, const std::string &key, bool *found) {
  datum d = kesh_fetch(db, D(key));
  *found = d.dptr != nullptr;
  std::string s = d.dptr ? std::string(d.dptr, static_cast<size_t>(d.dsize)) : "";
  std::free(d.dptr);
  return s;
}

std::map<std::string, std::string> Walked(kesh_db db, uint64_t *visits) {
  struct Seen {
    std::map<std::string, std::string> records;
    uint64_t visits = 0;
  } seen;
  auto visit = [](void *arg, datum key, datum content) -> int {
    auto *s = static_cast<Seen *>(arg);
    ++s->visits;
    // Large contents are told by their size and first byte only.
    std::string c(content.dptr, static_cast<size_t>(content.dsize < 64 ? content.dsize : 1));
    if (content.dsize >= 64) c.append(1, '/').append(std::to_string(content.dsize));
    s->records[std::string(key.dptr, static_cast<size_t>(key.dsize))] = c;
    return 0;
  };
  EXPECT_EQ(kesh_walk(db, visit, &seen), 0) << kesh_strerror(kesh_errno);
  *visits = seen.visits;
  return seen.records;
}

TEST(LargeFile, RecordsPastFourGiBAreStoredFetchedWalkedDeletedAndReorganized) {
  const char *wanted = std::getenv("KESH_LARGE_FILE");
  if (wanted == nullptr || std::string(wanted) != "1")
    GTEST_SKIP() << "writes more than 4 GiB: run with KESH_LARGE_FILE=1 (make torture does)";
  kesh_test::TempDir dir;
  struct statvfs fs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  const uint64_t free_bytes = uint64_t{fs.f_bavail} * fs.f_frsize;
  if (free_bytes < (uint64_t{6} << 30))
    GTEST_SKIP() << "needs 6 GiB free in " << dir.path() << ", has " << (free_bytes >> 20) << " MiB";

  const std::string path = dir.File("large.kesh");
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0644, nullptr);
  ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
  const uint64_t unit = 32;  // the default
  const uint64_t four_gib = uint64_t{4} << 30;

  // Large contents up to past 4 GiB: 66 of 64 MiB.
  std::map<std::string, std::string> model;  // as Walked tells them
  std::string large(64 << 20, 'L');
  int large_count = 0;
  while (unit * static_cast<uint64_t>(kesh_view_header(db)->next_block) < four_gib + (64 << 20)) {
    const std::string key = "large" + std::to_string(large_count++);
    large[0] = static_cast<char>('A' + large_count % 26);
    ASSERT_EQ(kesh_store(db, D(key), D(large), KESH_STORE_INSERT), 0) << kesh_strerror(kesh_errno);
    model[key] = std::string(1, large[0]) + "/" + std::to_string(large.size());
  }
  const uint64_t small_from = unit * static_cast<uint64_t>(kesh_view_header(db)->next_block);
  ASSERT_GT(small_from, four_gib);

  // Small records, all of them past 4 GiB; every third replaced by a
  // larger content (so moved, with a forward left in its place), every
  // fifth deleted.
  const int kSmall = 20000;
  for (int i = 0; i < kSmall; ++i) {
    const std::string key = "small" + std::to_string(i), content = "content " + std::to_string(i);
    ASSERT_EQ(kesh_store(db, D(key), D(content), KESH_STORE_INSERT), 0) << kesh_strerror(kesh_errno);
    model[key] = content;
  }
  for (int i = 0; i < kSmall; i += 3) {
    const std::string key = "small" + std::to_string(i);
    const std::string content = "replaced by a longer content " + std::to_string(i);
    ASSERT_EQ(kesh_store(db, D(key), D(content), KESH_STORE_REPLACE), 0) << kesh_strerror(kesh_errno);
    model[key] = content;
  }
  for (int i = 0; i < kSmall; i += 5) {
    const std::string key = "small" + std::to_string(i);
    ASSERT_EQ(kesh_delete(db, D(key)), 0) << kesh_strerror(kesh_errno);
    model.erase(key);
  }
  for (int i = 0; i < kSmall; i += 7) {
    const std::string key = "small" + std::to_string(i);
    bool found = false;
    const std::string got = Fetch(db, key, &found);
    ASSERT_EQ(found, model.count(key) == 1) << key;
    if (found) {
      EXPECT_EQ(got, model[key]);
    }
  }
  uint64_t visits = 0;
  EXPECT_EQ(Walked(db, &visits), model);
  EXPECT_EQ(visits, model.size()) << "a key was met twice";
  EXPECT_EQ(kesh_count(db), static_cast<long long>(model.size()));
  ExpectSound(db);
  kesh_close(db);

  // Reopened: the same. Then the large records go (but one) and a
  // reorganize copies what is past 4 GiB to the front of a small file.
  db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
  ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
  EXPECT_EQ(Walked(db, &visits), model);
  for (int i = 1; i < large_count; ++i) {
    const std::string key = "large" + std::to_string(i);
    ASSERT_EQ(kesh_delete(db, D(key)), 0) << kesh_strerror(kesh_errno);
    model.erase(key);
  }
  ASSERT_EQ(kesh_reorganize(db), 0) << kesh_strerror(kesh_errno);
  EXPECT_LT(unit * static_cast<uint64_t>(kesh_view_header(db)->next_block), uint64_t{1} << 30);
  EXPECT_EQ(Walked(db, &visits), model);
  ExpectSound(db);
  kesh_close(db);
  db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
  EXPECT_EQ(Walked(db, &visits), model);
  kesh_close(db);
}

}  // namespace
