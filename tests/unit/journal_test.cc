// Recovery of a journal record: a record left in the ring by a kill is
// applied at the next open when its magic and checksum agree, and ignored
// otherwise. The record is written by hand, as docs/format.md lays
// it out, so the test also pins the layout down.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "native/hash.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::ReadFile;
using kesh_test::U32At;
using kesh_test::WriteFile;

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

template <typename T>
void Append(std::vector<char> *b, T v) {
  const char *p = reinterpret_cast<const char *>(&v);
  b->insert(b->end(), p, p + sizeof v);
}

enum class Sum { kSum64, kHash64 };

TEST(Journal, RecoveryAppliesWholeRecordsOnly) {
  constexpr uint32_t kMagic = 0x324E4A4B;  // "KJN2"
  struct Case {
    const char *name;
    uint32_t magic;
    Sum sum;
    bool applied;
  } cases[] = {
      {"KJN2 with Sum64", kMagic, Sum::kSum64, true},
      {"KJN2 with another checksum", kMagic, Sum::kHash64, false},
      {"unknown magic", 0x4B4A4E4Bu, Sum::kSum64, false},
  };
  const std::string before = "content-before", after = "content-after!";
  ASSERT_EQ(before.size(), after.size());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kesh_test::TempDir dir;
    const std::string path = dir.path() + "/db.kesh";
    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(kesh_store(db, D("key"), D(before), KESH_STORE_INSERT), 0);
    kesh_close(db);

    // A record of one after-image, as a kill after sealing would leave it:
    // the content bytes rewritten. The ring is cleared first so that
    // nothing else in it can be replayed.
    std::vector<char> file = ReadFile(path);
    const uint32_t ring = U32At(file, 36), slot = U32At(file, 40), epoch = U32At(file, 60);
    const std::string image(file.begin(), file.end());
    const size_t content = image.find(before, ring + 2ull * slot);  // past the ring's copy
    ASSERT_NE(content, std::string::npos);
    std::memset(file.data() + ring, 0, 2ull * slot);
    std::vector<char> payload;
    Append(&payload, static_cast<uint32_t>(content));
    Append(&payload, static_cast<uint32_t>(after.size()));
    payload.insert(payload.end(), after.begin(), after.end());
    const uint64_t seq = 1000;
    const uint32_t length = static_cast<uint32_t>(payload.size());
    const uint64_t seed = seq * 0x9E3779B97F4A7C15ull ^ length ^ (uint64_t{epoch} << 32);
    const uint64_t sum = c.sum == Sum::kSum64 ? kesh::native::Sum64(payload.data(), length, seed)
                                              : kesh::native::Hash64(payload.data(), length, seed);
    std::vector<char> record;
    Append(&record, c.magic);
    Append(&record, length);
    Append(&record, seq);
    Append(&record, sum);
    record.insert(record.end(), payload.begin(), payload.end());
    std::memcpy(file.data() + ring, record.data(), record.size());
    WriteFile(path, file);

    db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    datum got = kesh_fetch(db, D("key"));
    ASSERT_NE(got.dptr, nullptr);
    EXPECT_EQ(std::string(got.dptr, got.dsize), c.applied ? after : before);
    std::free(got.dptr);
    // The next change starts a new epoch; its record must not be confused
    // with the one replayed.
    ASSERT_EQ(kesh_store(db, D("other"), D("x"), KESH_STORE_INSERT), 0);
    kesh_close(db);
    db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    got = kesh_fetch(db, D("key"));
    ASSERT_NE(got.dptr, nullptr);
    EXPECT_EQ(std::string(got.dptr, got.dsize), c.applied ? after : before);
    std::free(got.dptr);
    got = kesh_fetch(db, D("other"));
    EXPECT_NE(got.dptr, nullptr);
    std::free(got.dptr);
    kesh_close(db);
  }
}

}  // namespace
