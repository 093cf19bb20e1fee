// Damage to the journal ring: a bit flipped at every byte of every record,
// and every record torn at every byte (cut short, or its first bytes lost),
// in a file its writer closed and in one a kill left behind. Each damaged
// file is opened and checked: it is refused as damaged, or it opens with
// every acknowledged change; an earlier change's after-image is never put
// back over a later one.
//
// The writer's session is six changes of one journal record each: one key
// stored four times with contents of one size (so each replace writes over
// the record through the journal), a delete, an insert.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "api/handle_engine.h"
#include "native/examine.h"
#include "native/header.h"
#include "native/journal_record.h"
#include "support/file_bytes.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::ReadFile;
using kesh_test::Records;
using kesh_test::U32At;
using kesh_test::WriteFile;
using Bytes = std::vector<char>;

datum D(const std::string &s) { return datum{const_cast<char *>(s.data()), static_cast<int>(s.size())}; }

constexpr size_t kEpoch = kesh::native::kOffJournalEpoch;

struct Change {
  const char *key;
  const char *content;  // null: delete
};
const Change kSession[] = {
    {"k", "AAAA"}, {"k", "BBBB"}, {"k", "CCCC"}, {"k", "DDDD"}, {"base3", nullptr}, {"fresh", "value"},
};
constexpr int kChanges = sizeof kSession / sizeof kSession[0];

struct Extent {
  size_t start;   // in the file
  size_t length;  // header and payload, without the alignment padding
};

class JournalDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("db.kesh");
    trial_ = dir_.File("trial.kesh");
    kesh_db db = kesh_open(path_.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
    ASSERT_NE(db, nullptr);
    Records model;
    for (int i = 0; i < 10; ++i) {
      const std::string k = "base" + std::to_string(i), v = "content of " + k;
      ASSERT_EQ(kesh_store(db, D(k), D(v), KESH_STORE_INSERT), 0);
      model[k] = v;
    }
    kesh_close(db);

    // The session. After each change the file is copied as a kill would
    // leave it: every byte the writer stored into its mapping is there.
    db = kesh_open(path_.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
    ASSERT_NE(db, nullptr);
    killed_.push_back(ReadFile(path_));
    models_.push_back(model);
    for (const Change &c : kSession) {
      if (c.content != nullptr) {
        ASSERT_EQ(kesh_store(db, D(c.key), D(c.content), KESH_STORE_REPLACE), 0);
        model[c.key] = c.content;
      } else {
        ASSERT_EQ(kesh_delete(db, D(c.key)), 0);
        model.erase(c.key);
      }
      killed_.push_back(ReadFile(path_));
      models_.push_back(model);
    }
    kesh_close(db);
    closed_ = ReadFile(path_);

    // The session's records lie one after another from the ring's start.
    const Bytes &last = killed_.back();
    kesh::native::Header h;
    kesh::native::DecodeHeader(last.data(), &h);
    ring_ = h.Bytes(h.journal);
    ring_size_ = h.journal_bytes();
    size_t at = ring_;
    for (int i = 0; i < kChanges; ++i) {
      ASSERT_EQ(U32At(last, at), kesh::native::kJournalMagic)
          << "record " << i << " is not where it should be";
      const size_t length = kesh::native::kJournalRecordHeader + U32At(last, at + 4);
      records_.push_back(Extent{at, length});
      at += (length + 7) & ~size_t{7};
    }
  }

  // `base` with record k (0-based) torn: its bytes from `cut` on (cut
  // short) or before `cut` (first bytes lost) as they were before the
  // record was written.
  Bytes Torn(const Bytes &base, size_t k, size_t cut, bool cut_short) const {
    Bytes image = base;
    const Bytes &before = killed_[k];
    const Extent &r = records_[k];
    for (size_t i = 0; i < r.length; ++i) {
      const bool lost = cut_short ? i >= cut : i < cut;
      if (lost) image[r.start + i] = before[r.start + i];
    }
    return image;
  }

  // The file a kill leaves while record k is being written: its change not
  // yet applied in place, the record torn as above.
  Bytes KilledWhileSealing(size_t k, size_t cut, bool cut_short) const {
    Bytes image = killed_[k];
    const Bytes &after = killed_[k + 1];
    const Extent &r = records_[k];
    for (size_t i = 0; i < r.length; ++i) {
      const bool written = cut_short ? i < cut : i >= cut;
      if (written) image[r.start + i] = after[r.start + i];
    }
    return image;
  }

  struct Outcome {
    bool opened = false;
    int error = 0;
    Records records;
    std::vector<std::string> problems;
    kesh::DamageRecord where;  // when refused as damaged
  };

  Outcome Open(const Bytes &image) {
    Outcome out;
    WriteFile(trial_, image);
    kesh_db db = kesh_open(trial_.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    if (db == nullptr) {
      out.error = kesh_errno;
      std::unique_ptr<kesh::examine::Examiner> inspected;
      (void)kesh::examine::OpenExaminer(trial_, &inspected, &out.where);
      return out;
    }
    out.opened = true;
    out.records = kesh_test::WalkRecords(db);
    kesh::examine::CheckStructure(kesh::api::HandleEngine(db), &out.problems);
    kesh_close(db);
    return out;
  }

  // Refused as damaged, at a place inside the ring, and a writer's open is
  // refused too without changing the file; or opened, sound, with `want`.
  void ExpectRefusedOrWhole(const Bytes &image, const Records &want) {
    Outcome o = Open(image);
    if (o.opened) {
      EXPECT_TRUE(o.problems.empty()) << o.problems.front();
      EXPECT_EQ(o.records, want) << "opened without an acknowledged change";
      return;
    }
    ++refused_;
    ASSERT_EQ(o.error, KESH_ERR_DAMAGED) << kesh_strerror(o.error);
    EXPECT_TRUE(o.where.seen);
    EXPECT_GE(o.where.offset, ring_);
    EXPECT_LT(o.where.offset, ring_ + ring_size_);
    kesh_db writer = kesh_open(trial_.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
    EXPECT_EQ(writer, nullptr) << "a writer's open took a file the reader refused";
    if (writer != nullptr) kesh_close(writer);
    EXPECT_EQ(ReadFile(trial_), image) << "a refused open changed the file";
  }

  static Bytes Flip(Bytes image, size_t at) {
    image[at] = static_cast<char>(image[at] ^ (1 << (at % 8)));
    return image;
  }

  kesh_test::TempDir dir_;
  std::string path_, trial_;
  std::vector<Bytes> killed_;    // killed_[i]: after i changes of the session
  std::vector<Records> models_;  // models_[i]: the records then
  Bytes closed_;
  std::vector<Extent> records_;
  size_t ring_ = 0, ring_size_ = 0;
  int refused_ = 0;
};

// A clean close ends the journal's epoch: no record is left to apply.
TEST_F(JournalDamage, ACleanCloseLeavesNoRecordToApply) {
  WriteFile(trial_, closed_);
  kesh_db db = kesh_open(trial_.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr);
  size_t records = 1;
  ASSERT_TRUE(kesh::examine::JournalRecords(kesh::api::HandleEngine(db), &records).ok());
  EXPECT_EQ(records, 0u);
  kesh_close(db);
  // The killed file has them all, and they are applied.
  WriteFile(trial_, killed_.back());
  db = kesh_open(trial_.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(kesh::examine::JournalRecords(kesh::api::HandleEngine(db), &records).ok());
  EXPECT_EQ(records, static_cast<size_t>(kChanges));
  EXPECT_EQ(kesh_test::WalkRecords(db), models_.back());
  kesh_close(db);
}

// A closed file needs nothing from its ring, so no damage there can cost
// a change (before, a flip in the third record brought back "BBBB").
TEST_F(JournalDamage, ClosedFileKeepsEveryChange) {
  const Records &all = models_.back();
  for (size_t k = 0; k < records_.size(); ++k) {
    SCOPED_TRACE("record " + std::to_string(k + 1));
    const Extent &r = records_[k];
    for (size_t i = 0; i < r.length; ++i) {
      SCOPED_TRACE("byte " + std::to_string(i));
      ExpectRefusedOrWhole(Flip(closed_, r.start + i), all);
      ExpectRefusedOrWhole(Torn(closed_, k, i, true), all);
      ExpectRefusedOrWhole(Torn(closed_, k, i, false), all);
    }
  }
  for (size_t bit = 0; bit < 32; ++bit) {
    SCOPED_TRACE("journal epoch bit " + std::to_string(bit));
    Bytes image = closed_;
    image[kEpoch + bit / 8] = static_cast<char>(image[kEpoch + bit / 8] ^ (1 << (bit % 8)));
    ExpectRefusedOrWhole(image, all);
  }
  EXPECT_EQ(refused_, 0) << "a closed file's ring was consulted";
}

// A killed file needs its records. One damaged while a later one is whole
// is refused, never applied in part (before, the records ahead of it were
// applied over newer bytes: a replace undone, a deleted key back).
TEST_F(JournalDamage, KilledFileIsRefusedOrKeepsEveryChange) {
  const Records &all = models_.back();
  for (size_t k = 0; k + 1 < records_.size(); ++k) {
    SCOPED_TRACE("record " + std::to_string(k + 1));
    const Extent &r = records_[k];
    for (size_t i = 0; i < r.length; ++i) {
      SCOPED_TRACE("byte " + std::to_string(i));
      ExpectRefusedOrWhole(Flip(killed_.back(), r.start + i), all);
      ExpectRefusedOrWhole(Torn(killed_.back(), k, i, true), all);
      ExpectRefusedOrWhole(Torn(killed_.back(), k, i, false), all);
    }
  }
  EXPECT_GT(refused_, 0);
  for (size_t bit = 0; bit < 32; ++bit) {
    SCOPED_TRACE("journal epoch bit " + std::to_string(bit));
    Bytes image = killed_.back();
    image[kEpoch + bit / 8] = static_cast<char>(image[kEpoch + bit / 8] ^ (1 << (bit % 8)));
    ExpectRefusedOrWhole(image, all);
  }
}

// The last record torn as a kill leaves it (its change not yet applied in
// place): the file opens without that change and with every one before.
// Damage to the last record after its change was applied is told from
// such a tear by the header's applied sequence, which names that record:
// the file is refused (before, such a flip was taken for a tear, and the
// records before it put back the bytes the last change had written).
TEST_F(JournalDamage, KilledFileLastRecord) {
  const size_t k = records_.size() - 1;
  const Records &before = models_[k], &after = models_[k + 1];
  const Extent &r = records_[k];
  for (size_t i = 0; i < r.length; ++i) {
    SCOPED_TRACE("byte " + std::to_string(i));
    for (bool cut_short : {true, false}) {
      Outcome o = Open(KilledWhileSealing(k, i, cut_short));
      ASSERT_TRUE(o.opened) << kesh_strerror(o.error);
      EXPECT_TRUE(o.problems.empty()) << o.problems.front();
      EXPECT_TRUE(o.records == before || o.records == after);
    }
    const int refused = refused_;
    ExpectRefusedOrWhole(Flip(killed_.back(), r.start + i), after);
    EXPECT_EQ(refused_, refused + 1) << "a damaged record whose change was applied was taken for a tear";
    ExpectRefusedOrWhole(Torn(killed_.back(), k, i, true), after);
    ExpectRefusedOrWhole(Torn(killed_.back(), k, i, false), after);
  }
}

// A batch too large for the ring is sealed as an overflow record: a ring
// record naming its entries past next block. Torn as a kill during the
// commit leaves it (any part of its entries or of the ring record not yet
// written, nothing applied in place), the file opens without the batch;
// whole, with all of it. Damaged after it was applied, whether it is the
// last record or a later one follows, the file is refused.
TEST(JournalDamageBatch, OverflowRecordTornOrDamaged) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("batch.kesh"), trial = dir.File("trial.kesh");
  // 512-byte blocks: a ring of 32 KiB.
  kesh_db db = kesh_open(path.c_str(), 512, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  Records model;
  // The batch's new records and buckets lie past the old next block and
  // are named in place; what makes its record too large for the ring is
  // what it changes in the records and buckets already there.
  for (int i = 0; i < 4000; ++i) {
    const std::string k = "base" + std::to_string(i);
    ASSERT_EQ(kesh_store(db, D(k), D("old"), KESH_STORE_INSERT), 0);
    model[k] = "old";
  }
  kesh_close(db);
  db = kesh_open(path.c_str(), 0, KESH_OPEN_CREATE, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  std::vector<Bytes> killed{ReadFile(path)};
  std::vector<Records> models{model};
  ASSERT_EQ(kesh_begin(db), 0);
  for (int i = 0; i < 2000; ++i) {
    const std::string k = "base" + std::to_string(2 * i);
    ASSERT_EQ(kesh_store(db, D(k), D("replaced"), KESH_STORE_REPLACE), 0);
    model[k] = "replaced";
  }
  for (int i = 0; i < 200; ++i) {
    const std::string k = "b" + std::to_string(i);
    ASSERT_EQ(kesh_store(db, D(k), D("new"), KESH_STORE_INSERT), 0);
    model[k] = "new";
  }
  ASSERT_EQ(kesh_delete(db, D("base3")), 0);
  model.erase("base3");
  ASSERT_EQ(kesh_commit(db), 0) << kesh_strerror(kesh_errno);
  killed.push_back(ReadFile(path));
  models.push_back(model);
  ASSERT_EQ(kesh_store(db, D("after"), D("x"), KESH_STORE_INSERT), 0);
  model["after"] = "x";
  killed.push_back(ReadFile(path));
  models.push_back(model);
  kesh_close(db);

  // The overflow record is the ring's first (the open began an epoch).
  kesh::native::Header h;
  kesh::native::DecodeHeader(killed[1].data(), &h);
  const size_t ring = h.Bytes(h.journal);
  ASSERT_EQ(U32At(killed[1], ring), kesh::native::kJournalMagic);
  ASSERT_EQ(U32At(killed[1], ring + kesh::native::kJOffKind), kesh::native::kRecordOverflow);
  const size_t named = ring + kesh::native::kJournalRecordHeader;
  const size_t over = h.Bytes(U32At(killed[1], named + kesh::native::kOOffUnit));
  const size_t over_length = U32At(killed[1], named + kesh::native::kOOffLength);
  const size_t ring_length = kesh::native::kJournalRecordHeader + kesh::native::kOverflowPayload;
  ASSERT_GE(over, h.Bytes(h.next_block));
  ASSERT_LE(over + over_length, killed[1].size());

  auto open = [&](const Bytes &image, Records *got) {
    WriteFile(trial, image);
    kesh_db r = kesh_open(trial.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
    if (r == nullptr) return kesh_errno;
    *got = kesh_test::WalkRecords(r);
    std::vector<std::string> problems;
    EXPECT_TRUE(kesh::examine::CheckStructure(kesh::api::HandleEngine(r), &problems));
    kesh_close(r);
    return 0;
  };
  // What the commit writes before its change is applied, in its order:
  // new extents' bodies (here all past the old next block: nothing was
  // free before the batch), the overflow entries, the ring record. A kill
  // leaves `cut` of those bytes written, from the first or from the last.
  kesh::native::Header h0;
  kesh::native::DecodeHeader(killed[0].data(), &h0);
  std::vector<size_t> places;
  for (size_t i = h0.Bytes(h0.next_block); i < killed[1].size(); ++i)
    if (i < over || i >= over + over_length) places.push_back(i);
  for (size_t i = 0; i < over_length; ++i) places.push_back(over + i);
  for (size_t i = 0; i < ring_length; ++i) places.push_back(ring + i);
  auto sealing = [&](size_t cut, bool from_start) {
    Bytes image = killed[0];
    if (image.size() < killed[1].size()) image.resize(killed[1].size(), '\0');
    for (size_t n = 0; n < places.size(); ++n) {
      const bool written = from_start ? n < cut : n >= places.size() - cut;
      if (written) image[places[n]] = killed[1][places[n]];
    }
    return image;
  };
  const size_t total = places.size(), step = std::max<size_t>(1, total / 150);
  // Every cut of the first and the last 64 bytes, and about 150 between.
  std::vector<size_t> cuts;
  for (size_t cut = 0; cut <= total; cut += cut < 64 || total - cut <= 64 ? 1 : step) {
    if (cut > 64 && total - cut < 64 && cuts.back() < total - 64) cut = total - 64;
    cuts.push_back(cut);
  }
  for (size_t cut : cuts) {
    SCOPED_TRACE("written " + std::to_string(cut) + " of " + std::to_string(total));
    for (bool from_start : {true, false}) {
      Records got;
      ASSERT_EQ(open(sealing(cut, from_start), &got), 0) << kesh_strerror(kesh_errno);
      // Without the whole record the batch is absent; with it, absent when
      // a body it names is missing (bytes its after-images cover are put
      // back by the replay), else whole.
      const size_t record_bytes = over_length + ring_length;
      const bool record_whole = from_start ? cut == total : cut >= record_bytes;
      if (!record_whole || cut == total)
        EXPECT_EQ(got, models[cut == total ? 1 : 0]) << "a batch opened in part";
      else
        EXPECT_TRUE(got == models[0] || got == models[1]) << "a batch opened in part";
    }
  }
  for (size_t k : {size_t{1}, size_t{2}}) {
    for (size_t i = 0; i < over_length; i += i < 64 ? 1 : 89) {
      SCOPED_TRACE("record " + std::to_string(k) + " entry byte " + std::to_string(i));
      Bytes image = killed[k];
      image[over + i] = static_cast<char>(image[over + i] ^ 0x10);
      Records got;
      EXPECT_EQ(open(image, &got), KESH_ERR_DAMAGED);
    }
    Records got;
    ASSERT_EQ(open(killed[k], &got), 0);
    EXPECT_EQ(got, models[k]);
  }
}

}  // namespace
