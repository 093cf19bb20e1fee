// Recovery of a journal record: a record left in the ring by a kill is
// applied at the next open when its magic, sequence and checksum agree and
// the bytes it names as written in place are there, ignored when it is not
// whole, and the file refused when it is whole but cannot belong where it
// lies. The record is written by hand, as docs/format.md lays it out, so
// the test also pins the layout down.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "common/crc32c.h"
#include "native/header.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::ReadFile;
using kesh_test::WriteFile;

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

template <typename T>
void Append(std::vector<char> *b, T v) {
  const char *p = reinterpret_cast<const char *>(&v);
  b->insert(b->end(), p, p + sizeof v);
}

// An entry: u32 unit, u16 byte in the unit, u16 kind, u32 length, body.
void AppendEntry(std::vector<char> *payload, uint64_t offset, uint32_t shift, uint16_t kind,
                 uint32_t length, const void *body, size_t body_size) {
  Append(payload, static_cast<uint32_t>(offset >> shift));
  Append(payload, static_cast<uint16_t>(offset & ((1u << shift) - 1)));
  Append(payload, kind);
  Append(payload, length);
  payload->insert(payload->end(), static_cast<const char *>(body),
                  static_cast<const char *>(body) + body_size);
}

TEST(Journal, RecoveryAppliesWholeRecordsOnly) {
  constexpr uint32_t kMagic = 0x334E4A4B;  // "KJN3"
  enum Outcome { kApplied, kIgnored, kRefused };
  struct Case {
    const char *name;
    uint32_t magic;
    uint32_t epoch_off;     // added to the epoch the checksum is seeded with
    uint64_t sequence_off;  // added to the epoch's base + 1
    bool checked_matches;   // the checked-bytes entry's checksum is right
    Outcome outcome;
  } cases[] = {
      {"a whole record", kMagic, 0, 0, true, kApplied},
      {"checksummed under another epoch", kMagic, 1, 0, true, kIgnored},
      {"an unknown magic", 0x4B4A4E4Bu, 0, 0, true, kIgnored},
      // Its bytes written in place before the seal are not there: the
      // record was not whole when a kill came.
      {"bytes in place that do not match", kMagic, 0, 0, false, kIgnored},
      // Whole, but not the epoch's first: the records before it were lost.
      {"a sequence that skips", kMagic, 0, 1, true, kRefused},
  };
  const std::string before = "content-before", after = "content-after!";
  ASSERT_EQ(before.size(), after.size());
  const kesh::Crc32cFunctions crc = kesh::Crc32cPortable();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kesh_test::TempDir dir;
    const std::string path = dir.path() + "/db.kesh";
    kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(kesh_store(db, D("key"), D(before), KESH_STORE_INSERT), 0);
    kesh_close(db);

    // A record of one after-image, as a kill after sealing would leave it:
    // the content bytes rewritten; and a checked-bytes entry naming the
    // key's bytes. The ring is cleared first so that nothing else in it
    // can be replayed.
    std::vector<char> file = ReadFile(path);
    kesh::native::Header h;
    kesh::native::DecodeHeader(file.data(), &h);
    const uint64_t ring = h.Bytes(h.journal);
    const std::string image(file.begin(), file.end());
    const size_t content = image.find(before, ring + h.journal_bytes());
    ASSERT_NE(content, std::string::npos);
    const size_t key = content - 3;
    ASSERT_EQ(image.substr(key, 3), "key");
    std::memset(file.data() + ring, 0, h.journal_bytes());
    std::vector<char> payload;
    AppendEntry(&payload, content, h.unit_shift, 1, static_cast<uint32_t>(after.size()), after.data(),
                after.size());
    const uint32_t key_sum = crc.lanes(file.data() + key, 3, 0) ^ (c.checked_matches ? 0 : 1);
    AppendEntry(&payload, key, h.unit_shift, 2, 3, &key_sum, 4);
    const uint64_t seq = h.epoch_base + 1 + c.sequence_off;
    const uint32_t length = static_cast<uint32_t>(payload.size()), kind = 1;
    std::vector<char> head;  // what seeds the checksum: length, kind, sequence
    Append(&head, length);
    Append(&head, kind);
    Append(&head, seq);
    const uint32_t seed = crc.update(~(h.journal_epoch + c.epoch_off), head.data(), head.size());
    const uint32_t sum = crc.lanes(payload.data(), length, seed);
    std::vector<char> record;
    Append(&record, c.magic);
    Append(&record, length);
    Append(&record, seq);
    Append(&record, kind);
    Append(&record, sum);
    record.insert(record.end(), payload.begin(), payload.end());
    std::memcpy(file.data() + ring, record.data(), record.size());
    WriteFile(path, file);

    db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0644, nullptr);
    if (c.outcome == kRefused) {
      EXPECT_EQ(db, nullptr);
      EXPECT_EQ(kesh_errno, KESH_ERR_DAMAGED);
      EXPECT_EQ(ReadFile(path), file) << "a refused open changed the file";
      if (db != nullptr) kesh_close(db);
      continue;
    }
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    const std::string want = c.outcome == kApplied ? after : before;
    datum got = kesh_fetch(db, D("key"));
    ASSERT_NE(got.dptr, nullptr);
    EXPECT_EQ(std::string(got.dptr, got.dsize), want);
    std::free(got.dptr);
    // The next change starts a new epoch; its record must not be confused
    // with the one replayed.
    ASSERT_EQ(kesh_store(db, D("other"), D("x"), KESH_STORE_INSERT), 0);
    kesh_close(db);
    db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0644, nullptr);
    ASSERT_NE(db, nullptr);
    got = kesh_fetch(db, D("key"));
    ASSERT_NE(got.dptr, nullptr);
    EXPECT_EQ(std::string(got.dptr, got.dsize), want);
    std::free(got.dptr);
    got = kesh_fetch(db, D("other"));
    EXPECT_NE(got.dptr, nullptr);
    std::free(got.dptr);
    kesh_close(db);
  }
}

}  // namespace
