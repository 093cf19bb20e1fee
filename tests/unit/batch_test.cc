// Batches (kesh_begin, kesh_commit, kesh_abort) against an in-memory model:
// the handle sees its batch at once, the file holds none of it until the
// commit returns and all of it after, an abort or a close drops it; what a
// batch refuses; and the batch's size bound.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kesh/kesh.h>

#include "api/handle_engine.h"
#include "native/examine.h"
#include "support/file_bytes.h"
#include "support/native_handle.h"
#include "support/native_records.h"
#include "support/temp_dir.h"

namespace {

using kesh_test::D;
using kesh_test::Take;
using kesh_test::ExpectSound;

using kesh_test::Records;

// The first difference between two sets of records, or "" when equal
// (whole maps of large contents make unreadable failure messages).
std::string Diff(const Records &got, const Records &want) {
  for (const auto &[k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) return "missing " + k;
    if (it->second != v) return k + " holds " + it->second.substr(0, 40) + " for " + v.substr(0, 40);
  }
  for (const auto &[k, v] : got)
    if (!want.count(k)) return "unexpected " + k;
  return "";
}

// What the file holds now, as another process would find it after a kill
// of the writer at this instant: its bytes copied aside and opened there.
Records InFile(const std::string &path, const std::string &scratch) {
  kesh_test::WriteFile(scratch, kesh_test::ReadFile(path));
  return kesh_test::NativeRecords(scratch);
}

// Contents of many sizes: within one unit, a few units, and past the
// journal's inline limit, so that new extents, extents rewritten in
// place, moved records and forwards all occur within one batch.
std::string ContentFor(std::mt19937 &rng, int seq) {
  static const size_t kSizes[] = {0, 3, 20, 40, 100, 300, 2000, 9000};
  const size_t size = kSizes[rng() % 8];
  std::string s(size, static_cast<char>('a' + seq % 26));
  return s + std::to_string(seq);
}

// Random batches of every size (one change to thousands, the large ones
// past the journal ring), each committed, aborted or left open at a close,
// with single changes and reorganizes between them and the file reopened
// (now and then in sync mode) every round. During a batch the handle's own
// fetches, walk and count follow the batch's model while the file holds
// the committed one.
TEST(Batch, RandomBatchesAbortsAndCommitsAcrossReopens) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("model.kesh"), aside = dir.File("aside.kesh");
  std::mt19937 rng(17);
  Records committed;
  int seq = 0;
  for (int round = 0; round < 12; ++round) {
    const int flags = KESH_OPEN_CREATE | (round % 4 == 3 ? KESH_OPEN_SYNC : 0);
    kesh_db db = kesh_open(path.c_str(), 512, flags, 0664, nullptr);
    ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
    ASSERT_EQ(Diff(kesh_test::WalkRecords(db), committed), "") << "round " << round;
    for (int b = 0; b < 6; ++b) {
      static const int kBatchSizes[] = {1, 7, 60, 400, 2500};
      const int changes = kBatchSizes[rng() % 5];
      ASSERT_EQ(kesh_begin(db), 0) << kesh_strerror(kesh_errno);
      Records batch = committed;
      for (int c = 0; c < changes; ++c, ++seq) {
        const std::string key = "key" + std::to_string(rng() % 3000);
        if (rng() % 4 == 0) {
          const int r = kesh_delete(db, D(key));
          ASSERT_EQ(r == 0, batch.erase(key) == 1) << key;
        } else {
          const std::string content = ContentFor(rng, seq);
          ASSERT_EQ(kesh_store(db, D(key), D(content), KESH_STORE_REPLACE), 0)
              << kesh_strerror(kesh_errno);
          batch[key] = content;
        }
        if (c % 97 == 5) {
          const std::string probe = "key" + std::to_string(rng() % 3000);
          auto it = batch.find(probe);
          ASSERT_EQ(Take(kesh_fetch(db, D(probe))), it == batch.end() ? "<none>" : it->second);
        }
      }
      ASSERT_EQ(kesh_count(db), static_cast<long long>(batch.size())) << "round " << round << " batch " << b << " of " << changes;
      ASSERT_EQ(Diff(kesh_test::WalkRecords(db), batch), "") << "round " << round << " batch " << b;
      ASSERT_EQ(Diff(InFile(path, aside), committed), "") << "the file holds some of an open batch";
      const int end = rng() % 3;
      if (end == 0) {
        ASSERT_EQ(kesh_abort(db), 0) << kesh_strerror(kesh_errno);
      } else if (end == 1) {
        ASSERT_EQ(kesh_commit(db), 0) << kesh_strerror(kesh_errno);
        committed = batch;
      } else {
        kesh_close(db);  // without a commit: the batch is dropped
        db = kesh_open(path.c_str(), 512, flags, 0664, nullptr);
        ASSERT_NE(db, nullptr) << kesh_strerror(kesh_errno);
      }
      ASSERT_EQ(Diff(kesh_test::WalkRecords(db), committed), "") << "round " << round << " batch " << b;
      ASSERT_EQ(Diff(InFile(path, aside), committed), "") << "round " << round << " batch " << b;
      ExpectSound(db);
      // A few single changes between batches.
      for (int c = 0; c < 20; ++c, ++seq) {
        const std::string key = "key" + std::to_string(rng() % 3000);
        const std::string content = ContentFor(rng, seq);
        ASSERT_EQ(kesh_store(db, D(key), D(content), KESH_STORE_REPLACE), 0);
        committed[key] = content;
      }
    }
    if (round % 5 == 4) {
      ASSERT_EQ(kesh_reorganize(db), 0) << kesh_strerror(kesh_errno);
    }
    kesh_close(db);
    ASSERT_EQ(Diff(kesh_test::NativeRecords(path), committed), "") << "round " << round;
  }
}

// What is refused, and with which code: a batch needs a writable, sound
// handle and nothing else open on it; reorganize and a second begin wait
// for its end; commit and abort need one open. A refusal leaves the batch
// open and usable.
TEST(Batch, RefusalsLeaveTheBatchUsable) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("refuse.kesh");
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  struct Case {
    const char *what;
    int (*call)(kesh_db);
    int code;
  };
  const Case outside[] = {
      {"commit without begin", kesh_commit, KESH_ERR_NO_BATCH},
      {"abort without begin", kesh_abort, KESH_ERR_NO_BATCH},
      {"begin on no handle", [](kesh_db) { return kesh_begin(nullptr); }, KESH_ERR_BAD_ARG},
  };
  for (const Case &c : outside) {
    EXPECT_EQ(c.call(db), -1) << c.what;
    EXPECT_EQ(kesh_errno, c.code) << c.what;
  }
  ASSERT_EQ(kesh_store(db, D("a"), D("1"), KESH_STORE_REPLACE), 0);
  ASSERT_EQ(kesh_begin(db), 0);
  ASSERT_EQ(kesh_store(db, D("b"), D("2"), KESH_STORE_REPLACE), 0);
  const Case inside[] = {
      {"nested begin", kesh_begin, KESH_ERR_IN_BATCH},
      {"reorganize", kesh_reorganize, KESH_ERR_IN_BATCH},
  };
  for (const Case &c : inside) {
    EXPECT_EQ(c.call(db), -1) << c.what;
    EXPECT_EQ(kesh_errno, c.code) << c.what;
  }
  // A walk's visitor may end the batch under the walk (the walk reads
  // copies): the walk goes on in the committed file and still meets every
  // key once; the batch begun again inside it stays usable.
  struct Ends {
    kesh_db h;
    std::vector<std::string> seen;
    bool failed = false;
    static int Visit(void *arg, datum key, datum) {
      auto *self = static_cast<Ends *>(arg);
      self->seen.emplace_back(key.dptr, key.dsize);
      if (kesh_commit(self->h) != 0 || kesh_begin(self->h) != 0) self->failed = true;
      return 0;
    }
  } ends{db, {}, false};
  EXPECT_EQ(kesh_walk(db, Ends::Visit, &ends), 0);
  EXPECT_FALSE(ends.failed) << kesh_strerror(kesh_errno);
  std::sort(ends.seen.begin(), ends.seen.end());
  EXPECT_EQ(ends.seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(kesh_store(db, D("a"), D("3"), KESH_STORE_INSERT), 1);
  ASSERT_EQ(kesh_commit(db), 0) << kesh_strerror(kesh_errno);
  EXPECT_EQ(kesh_test::WalkRecords(db), (Records{{"a", "1"}, {"b", "2"}}));
  kesh_close(db);

  db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(kesh_begin(db), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_READ_ONLY);
  kesh_close(db);
  EXPECT_STREQ(kesh_strerror(KESH_ERR_IN_BATCH), "Not allowed while a batch is open");
  EXPECT_STREQ(kesh_strerror(KESH_ERR_NO_BATCH), "No batch is open");
  EXPECT_STREQ(kesh_strerror(KESH_ERR_BATCH_FULL), "Batch holds as many changes as it can");
}

// The bound in changes: the millionth change is taken, the next one is
// refused with KESH_ERR_BATCH_FULL (a store and a delete alike) and changes
// nothing, and the batch still commits whole.
TEST(Batch, MillionChangesThenFullThenCommitsWhole) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("million.kesh");
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(kesh_store(db, D("before"), D("x"), KESH_STORE_REPLACE), 0);
  ASSERT_EQ(kesh_begin(db), 0);
  char key[16];
  for (int i = 0; i < 1000000; ++i) {
    const int n = std::snprintf(key, sizeof key, "%d", i);
    ASSERT_EQ(kesh_store(db, datum{key, n}, datum{key, n}, KESH_STORE_INSERT), 0)
        << i << ": " << kesh_strerror(kesh_errno);
  }
  EXPECT_EQ(kesh_store(db, D("over"), D("x"), KESH_STORE_INSERT), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_BATCH_FULL);
  EXPECT_EQ(kesh_delete(db, D("before")), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_BATCH_FULL);
  EXPECT_EQ(kesh_count(db), 1000001);
  ASSERT_EQ(kesh_commit(db), 0) << kesh_strerror(kesh_errno);
  kesh_close(db);
  db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(kesh_count(db), 1000001);
  EXPECT_EQ(Take(kesh_fetch(db, D("999999"))), "999999");
  EXPECT_EQ(Take(kesh_fetch(db, D("over"))), "<none>");
  ExpectSound(db);
  kesh_close(db);
}

// The bound in bytes: 256 MiB of keys and contents are taken, one byte
// more is refused, and the batch, far larger than the journal ring, is
// whole after the commit and a reopen.
TEST(Batch, QuarterGibibyteThenFullThenCommitsWhole) {
  kesh_test::TempDir dir;
  const std::string path = dir.File("bytes.kesh");
  kesh_db db = kesh_open(path.c_str(), 0, KESH_OPEN_NEW, 0664, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(kesh_begin(db), 0);
  const uint32_t kMiB = 1u << 20;
  std::string content(kMiB - 4, 'c');
  for (int i = 0; i < 256; ++i) {
    const std::string key = "k" + std::to_string(1000 + i);  // 5 bytes: 1 MiB a record
    content[0] = static_cast<char>('A' + i % 26);
    std::string c = content.substr(0, kMiB - key.size());
    ASSERT_EQ(kesh_store(db, D(key), D(c), KESH_STORE_INSERT), 0)
        << i << ": " << kesh_strerror(kesh_errno);
  }
  EXPECT_EQ(kesh_store(db, D("x"), D(""), KESH_STORE_INSERT), -1);
  EXPECT_EQ(kesh_errno, KESH_ERR_BATCH_FULL);
  // Nothing of the batch is in the file yet.
  kesh_test::TempDir other;
  EXPECT_TRUE(InFile(path, other.File("aside.kesh")).empty());
  ASSERT_EQ(kesh_commit(db), 0) << kesh_strerror(kesh_errno);
  kesh_close(db);
  db = kesh_open(path.c_str(), 0, KESH_OPEN_READ, 0, nullptr);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(kesh_count(db), 256);
  const std::string last = Take(kesh_fetch(db, D("k1255")));
  EXPECT_EQ(last.size(), kMiB - 5);
  EXPECT_EQ(last[0], static_cast<char>('A' + 255 % 26));
  ExpectSound(db);
  kesh_close(db);
}

}  // namespace
